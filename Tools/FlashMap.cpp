// A picture of the flash as plain SVG: one cell per 4 KB block, 256 blocks
// (1 MB) to a row, coloured by region and ME partition; protected ranges
// hatched; for an update, the cells show how often each block was erased
// and a band under each row tells who wrote it (the caller or the module).
// Every run of equal cells carries a tooltip with its range and counts.
#include "Cli.h"

#include <Library/SpsUpdateLib.h>

#include <sstream>

namespace quorvel {

namespace {

constexpr int kPerRow = 256;
constexpr int kCellW = 4;
constexpr int kCellH = 16;
constexpr int kBandH = 4;
constexpr int kRowGap = 6;
constexpr int kLeft = 96;
constexpr int kTop = 64;

struct Hsl {
  int H, S, L;
};

Hsl RegionColour(int Index) {
  switch (Index) {
  case 0:
    return {0, 0, 55};  // descriptor
  case 1:
    return {212, 60, 50};  // BIOS
  case 2:
    return {140, 45, 42};  // ME
  case 3:
    return {30, 80, 50};  // GbE
  case 4:
    return {280, 40, 50};  // platform data
  case 11:
    return {180, 60, 38};  // 10GbE
  case -1:
    return {0, 0, 97};  // no region
  default:
    return {55, 60, 45};
  }
}

std::string Css(Hsl C) {
  return "hsl(" + std::to_string(C.H) + "," + std::to_string(C.S) + "%," + std::to_string(C.L) + "%)";
}

std::string Escape(const std::string &Text) {
  std::string Out;
  for (char C : Text) {
    switch (C) {
    case '&':
      Out += "&amp;";
      break;
    case '<':
      Out += "&lt;";
      break;
    case '>':
      Out += "&gt;";
      break;
    case '"':
      Out += "&quot;";
      break;
    default:
      Out.push_back(C);
    }
  }
  return Out;
}

struct Cell {
  int Region = -1;
  int Partition = -1;  ///< index into the partition list
  uint32_t Erases = 0, Programs = 0;
  uint32_t ModuleErases = 0, ModulePrograms = 0;
  bool Protected = false;
  uint8_t Mark = 0;

  bool operator==(const Cell &O) const {
    return Region == O.Region && Partition == O.Partition && Erases == O.Erases && Programs == O.Programs &&
           ModuleErases == O.ModuleErases && ModulePrograms == O.ModulePrograms && Protected == O.Protected &&
           Mark == O.Mark;
  }
};

} // namespace

std::string FlashMapSvg(const FlashMapInput &In) {
  const size_t Blocks = static_cast<size_t>((In.FlashSize + 0xFFF) / 0x1000);
  std::vector<Cell> Cells(Blocks);
  for (const auto &R : In.Regions)
    for (uint64_t B = R.Base / 0x1000; B <= R.Limit / 0x1000 && B < Blocks; ++B) Cells[B].Region = int(R.Index);
  for (size_t K = 0; K < In.Partitions.size(); ++K) {
    const sim::PartitionView &P = In.Partitions[K];
    if (P.Size == 0) continue;
    uint64_t First = (In.MeBase + P.Offset) / 0x1000, Last = (In.MeBase + P.Offset + P.Size - 1) / 0x1000;
    for (uint64_t B = First; B <= Last && B < Blocks; ++B) Cells[B].Partition = int(K);
  }
  for (const auto &E : In.ProtectMap) {
    const uint64_t Base = E.Base, Limit = E.Limit;  // copies: the entries are byte-packed
    if (Limit < In.RomBase || Base > Limit) continue;
    uint64_t First = (std::max(Base, In.RomBase) - In.RomBase) / 0x1000, Last = (Limit - In.RomBase) / 0x1000;
    for (uint64_t B = First; B <= Last && B < Blocks; ++B) Cells[B].Protected = true;
  }
  for (size_t B = 0; B < Blocks && B < In.Marks.size(); ++B)
    if (In.Marks[B] <= In.MarkKinds.size()) Cells[B].Mark = In.Marks[B];
  const sim::SessionReport *U = In.Update;
  if (U != nullptr) {
    for (size_t B = 0; B < Blocks && B < U->CallerErases.size(); ++B) {
      Cells[B].Erases = U->CallerErases[B] + U->ModuleErases[B];
      Cells[B].Programs = U->CallerPrograms[B] + U->ModulePrograms[B];
      Cells[B].ModuleErases = U->ModuleErases[B];
      Cells[B].ModulePrograms = U->ModulePrograms[B];
    }
  }

  auto PartitionName = [&](int K) { return K < 0 ? std::string() : sim::image::NameText(In.Partitions[K].Name); };
  auto Fill = [&](const Cell &C) {
    Hsl H = RegionColour(C.Region);
    if (C.Partition >= 0) {
      // Partitions of the ME region in alternating shades.
      H = {C.Partition % 2 ? 160 : 120, 45, C.Partition == 0 ? 30 : 40 + 6 * (C.Partition % 3)};
    }
    if (U != nullptr && C.Region != -1) {
      // How often the block was erased: pale when never, darker with each erase.
      static const int Light[] = {88, 58, 40, 26};
      H.L = Light[std::min<uint32_t>(C.Erases, 3)];
      if (C.Erases == 0 && C.Programs > 0) H.L = 70;
    }
    return Css(H);
  };
  auto Title = [&](const Cell &C, uint64_t First, uint64_t Last) {
    std::string T = Hex(In.RomBase + First) + "-" + Hex(In.RomBase + Last) + " (offset " + Hex(First) + ", " +
                    SizeText(Last - First + 1) + ") " + (C.Region < 0 ? "no region" : sim::RegionName(C.Region));
    if (C.Partition >= 0) T += " / " + PartitionName(C.Partition);
    if (C.Protected) T += ", protected";
    if (C.Mark != 0) T += ": " + In.MarkKinds[C.Mark - 1].Text;
    if (U != nullptr) {
      T += ": erased " + std::to_string(C.Erases) + "x, programmed " + std::to_string(C.Programs) + "x per block";
      if (C.ModuleErases + C.ModulePrograms > 0)
        T += " (module " + std::to_string(C.ModuleErases) + "/" + std::to_string(C.ModulePrograms) + ")";
    }
    return T;
  };

  const size_t Rows = (Blocks + kPerRow - 1) / kPerRow;
  const int RowH = kCellH + (U != nullptr ? kBandH + 1 : 0) + kRowGap;
  const int GridBottom = kTop + int(Rows) * RowH;
  const size_t LegendLines =
      In.Regions.size() + In.Partitions.size() + std::max<size_t>(1, In.ProtectMap.size()) + (U ? 8 : 0) + 1 +
      In.MarkKinds.size();
  const int Width = kLeft + kPerRow * kCellW + 24;
  const int Height = GridBottom + 24 + 18 + int(LegendLines) * 16 + 8;

  std::ostringstream S;
  S << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    << "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" << Width << "\" height=\"" << Height
    << "\" viewBox=\"0 0 " << Width << " " << Height << "\" font-family=\"sans-serif\" font-size=\"11\">\n"
    << "<defs><pattern id=\"hatch\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
       "patternTransform=\"rotate(45)\"><line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"#d00\" "
       "stroke-width=\"2\"/></pattern></defs>\n"
    << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
    << "<text x=\"12\" y=\"22\" font-size=\"15\" font-weight=\"bold\">" << Escape(In.Title) << "</text>\n"
    << "<text x=\"12\" y=\"42\">" << Escape(SizeText(In.FlashSize) + " flash at " + Hex(In.RomBase) +
                                           ", one cell per 4 KB block, 1 MB per row" +
                                           (U ? "; cells darker with each erase, band: who wrote" : ""))
    << "</text>\n";

  for (size_t Row = 0; Row < Rows; ++Row) {
    const int Y = kTop + int(Row) * RowH;
    S << "<text x=\"" << kLeft - 8 << "\" y=\"" << Y + 12 << "\" text-anchor=\"end\" font-family=\"monospace\">"
      << Hex(Row * kPerRow * 0x1000ull) << "</text>\n";
    const size_t First = Row * kPerRow, End = std::min(Blocks, First + kPerRow);
    for (size_t B = First; B < End;) {
      size_t E = B + 1;
      while (E < End && Cells[E] == Cells[B]) ++E;
      const Cell &C = Cells[B];
      const int X = kLeft + int(B - First) * kCellW, W = int(E - B) * kCellW;
      S << "<g><title>" << Escape(Title(C, B * 0x1000ull, E * 0x1000ull - 1)) << "</title>"
        << "<rect x=\"" << X << "\" y=\"" << Y << "\" width=\"" << W << "\" height=\"" << kCellH << "\" fill=\""
        << Fill(C) << "\" stroke=\"white\" stroke-width=\"0.3\"/>";
      if (C.Protected)
        S << "<rect x=\"" << X << "\" y=\"" << Y << "\" width=\"" << W << "\" height=\"" << kCellH
          << "\" fill=\"url(#hatch)\" fill-opacity=\"0.6\"/>";
      if (C.Mark != 0)
        S << "<rect x=\"" << X << "\" y=\"" << Y << "\" width=\"" << W << "\" height=\"" << kCellH / 2
          << "\" fill=\"" << In.MarkKinds[C.Mark - 1].Colour << "\"/>";
      if (U != nullptr) {
        const bool ByModule = C.ModuleErases + C.ModulePrograms > 0;
        const bool ByCaller = C.Erases + C.Programs > C.ModuleErases + C.ModulePrograms;
        const char *Band = ByModule && ByCaller ? "#8e44ad" : ByModule ? "#e67e22" : ByCaller ? "#34495e" : "#eeeeee";
        S << "<rect x=\"" << X << "\" y=\"" << Y + kCellH + 1 << "\" width=\"" << W << "\" height=\"" << kBandH
          << "\" fill=\"" << Band << "\"/>";
      }
      S << "</g>\n";
      B = E;
    }
    // Names of the regions and partitions that start in this row, where there is room.
    for (size_t B = First; B < End; ++B) {
      const Cell &C = Cells[B];
      const bool Starts = B == 0 || Cells[B - 1].Region != C.Region || Cells[B - 1].Partition != C.Partition;
      if (!Starts || C.Region < 0) continue;
      size_t E = B + 1;
      while (E < End && Cells[E].Region == C.Region && Cells[E].Partition == C.Partition) ++E;
      const std::string Name = C.Partition >= 0 ? PartitionName(C.Partition) : sim::RegionName(C.Region);
      if ((E - B) * kCellW < Name.size() * 7 + 4) continue;
      S << "<text x=\"" << kLeft + int(B - First) * kCellW + 3 << "\" y=\"" << Y + 12
        << "\" fill=\"white\" pointer-events=\"none\">" << Escape(Name) << "</text>\n";
    }
  }

  // Legend.
  int Y = GridBottom + 24;
  auto Swatch = [&](const std::string &Fill, const std::string &Text, bool Hatch = false) {
    S << "<rect x=\"12\" y=\"" << Y - 10 << "\" width=\"14\" height=\"12\" fill=\"" << Fill << "\"/>";
    if (Hatch) S << "<rect x=\"12\" y=\"" << Y - 10 << "\" width=\"14\" height=\"12\" fill=\"url(#hatch)\"/>";
    S << "<text x=\"34\" y=\"" << Y << "\">" << Escape(Text) << "</text>\n";
    Y += 16;
  };
  S << "<text x=\"12\" y=\"" << Y << "\" font-weight=\"bold\">Regions and partitions</text>\n";
  Y += 18;
  for (const auto &R : In.Regions) {
    Cell C;
    C.Region = int(R.Index);
    C.Erases = 1;
    Swatch(Fill(C), std::string(sim::RegionName(R.Index)) + " (region " + std::to_string(R.Index) + "): " +
                        Hex(R.Base) + "-" + Hex(R.Limit) + ", " + SizeText(R.Limit - R.Base + 1));
  }
  for (size_t K = 0; K < In.Partitions.size(); ++K) {
    const sim::PartitionView &P = In.Partitions[K];
    Cell C;
    C.Region = 2;
    C.Partition = int(K);
    C.Erases = 1;
    Swatch(Fill(C), "ME partition " + PartitionName(int(K)) + ": " + Hex(In.MeBase + P.Offset) + ", " +
                        SizeText(P.Size) + (P.InRegion ? "" : " (runs past the ME region)"));
  }
  for (const auto &E : In.ProtectMap)
    Swatch("white", "protected: " + Hex(E.Base) + "-" + Hex(E.Limit) +
                        (E.Attribute == SPI_PROTECT_ATTRIBUTE_FACTORY_DEFAULT ? " (factory-default area)" : ""),
           true);
  if (In.ProtectMap.empty()) Swatch("white", "protect map: empty", true);
  Swatch(Css(RegionColour(-1)), "flash outside every region");
  for (const auto &K : In.MarkKinds) Swatch(K.Colour, "upper half: " + K.Text);
  if (U != nullptr) {
    Cell C;
    C.Region = 1;
    const char *Names[] = {"never erased", "erased once", "erased twice", "erased 3 times or more"};
    for (uint32_t N = 0; N < 4; ++N) {
      C.Erases = N;
      Swatch(Fill(C), std::string("BIOS block ") + Names[N] + " (same shades in every region)");
    }
    Swatch("#34495e", "band: written by the caller");
    Swatch("#e67e22", "band: written by the module");
    Swatch("#8e44ad", "band: written by both");
    Swatch("#eeeeee", "band: not written");
  }
  S << "</svg>\n";
  return S.str();
}

} // namespace quorvel
