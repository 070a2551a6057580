// A picture of the flash as plain SVG: one cell per 4 KB block, 256 blocks
// (1 MB) to a row, coloured by region and ME partition, each with a colour
// of its own; protected ranges hatched; names in the cells, or under the row
// where a run is too narrow. For an update, two bands under each row tell
// how often each block was erased and who wrote it (the caller, the module).
// Every run of equal cells carries a tooltip with its range and counts.
#include "Cli.h"

#include <Library/SpsUpdateLib.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

namespace quorvel {

namespace {

constexpr int kPerRow = 256;
constexpr int kCellW = 4;
constexpr int kCellH = 16;
constexpr int kBandH = 4;
constexpr int kRowGap = 4;
constexpr int kLeft = 96;
constexpr int kTop = 64;

// --- colours ---------------------------------------------------------------
// Every legend entry of one picture gets a colour of its own: a preferred
// one where it is far enough from those already given out, else a spare.

struct Rgb {
  int R, G, B;
};

Rgb ParseColour(const std::string &Hex) {
  auto Byte = [&](size_t At) { return int(std::stoul(Hex.substr(At, 2), nullptr, 16)); };
  return {Byte(1), Byte(3), Byte(5)};
}

std::string ColourText(Rgb C) {
  char Text[8];
  std::snprintf(Text, sizeof Text, "#%02x%02x%02x", C.R & 0xFF, C.G & 0xFF, C.B & 0xFF);
  return Text;
}

/// CIE L*a*b* of an sRGB colour (D65).
std::array<double, 3> Lab(Rgb C) {
  auto Linear = [](int V) {
    const double X = V / 255.0;
    return X <= 0.04045 ? X / 12.92 : std::pow((X + 0.055) / 1.055, 2.4);
  };
  const double R = Linear(C.R), G = Linear(C.G), B = Linear(C.B);
  const double X = (0.4124 * R + 0.3576 * G + 0.1805 * B) / 0.95047, Y = 0.2126 * R + 0.7152 * G + 0.0722 * B,
               Z = (0.0193 * R + 0.1192 * G + 0.9505 * B) / 1.08883;
  auto F = [](double T) { return T > 0.008856 ? std::cbrt(T) : 7.787 * T + 16.0 / 116.0; };
  return {116 * F(Y) - 16, 500 * (F(X) - F(Y)), 200 * (F(Y) - F(Z))};
}

double Distance(Rgb A, Rgb B) {
  const auto P = Lab(A), Q = Lab(B);
  return std::sqrt((P[0] - Q[0]) * (P[0] - Q[0]) + (P[1] - Q[1]) * (P[1] - Q[1]) + (P[2] - Q[2]) * (P[2] - Q[2]));
}

/// Two colours closer than this (CIE76) are told apart only with effort.
constexpr double kDistinct = 20.0;

class Palette {
public:
  /// Preferred when it is distinct from every colour given out, else the first such spare.
  std::string Take(const std::string &Preferred) {
    static const char *const Spares[] = {"#f38400", "#b3446c", "#00a3a3", "#4b0082", "#006400", "#ffb6c1",
                                         "#848482", "#604e97", "#9acd32", "#8b4513", "#00ced1", "#ff69b4"};
    if (Free(Preferred)) return Keep(Preferred);
    for (const char *S : Spares)
      if (Free(S)) return Keep(S);
    // Many entries: walk the hue circle at three lightnesses.
    for (int I = 0; I < 360; ++I) {
      const double H = std::fmod(I * 137.508, 360.0), L = 0.35 + 0.2 * (I % 3), Sat = 0.7;
      const double Cc = (1 - std::fabs(2 * L - 1)) * Sat, X = Cc * (1 - std::fabs(std::fmod(H / 60, 2) - 1)),
                   M = L - Cc / 2;
      double R = 0, G = 0, B = 0;
      if (H < 60) R = Cc, G = X;
      else if (H < 120) R = X, G = Cc;
      else if (H < 180) G = Cc, B = X;
      else if (H < 240) G = X, B = Cc;
      else if (H < 300) R = X, B = Cc;
      else R = Cc, B = X;
      const std::string C = ColourText({int((R + M) * 255), int((G + M) * 255), int((B + M) * 255)});
      if (Free(C)) return Keep(C);
    }
    return Keep(Preferred);
  }

private:
  std::vector<Rgb> Taken_;
  bool Free(const std::string &C) const {
    const Rgb V = ParseColour(C);
    for (const Rgb &T : Taken_)
      if (Distance(T, V) < kDistinct) return false;
    return true;
  }
  std::string Keep(const std::string &C) {
    Taken_.push_back(ParseColour(C));
    return C;
  }
};

/// Black or white, whichever reads better on Fill.
const char *TextOn(const std::string &Fill) { return Lab(ParseColour(Fill))[0] > 60 ? "#000000" : "#ffffff"; }

const char *PreferredRegionColour(unsigned Index) {
  switch (Index) {
  case 0:
    return "#c2b280";  // descriptor
  case 1:
    return "#0067a5";  // BIOS
  case 2:
    return "#008856";  // ME (outside its partitions)
  case 3:
    return "#e25822";  // GbE
  case 4:
    return "#875692";  // platform data
  case 8:
    return "#00a3a3";  // EC
  case 11:
    return "#a1caf1";  // 10GbE
  default:
    return "#b3446c";
  }
}

const char *PreferredPartitionColour(const std::string &Name) {
  static const std::pair<const char *, const char *> Known[] = {
      {"$FPT", "#2b3d26"}, {"FTPR", "#8db600"}, {"MFS", "#882d17"},  {"MFSB", "#654522"},
      {"SCA", "#dcd300"},  {"OPR1", "#e68fac"}, {"OPR2", "#f99379"},
  };
  for (const auto &[N, C] : Known)
    if (Name == N) return C;
  return "#f38400";
}

constexpr const char *kOutside = "#ffffff";   ///< flash outside every region
constexpr const char *kHatch = "#dd0000";     ///< protected ranges
constexpr const char *kErased[] = {"#b4b4b4", "#6e6e6e", "#222222"};  ///< once, twice, 3 times or more
constexpr const char *kByCaller = "#1b2a6b", *kByModule = "#ff00ff", *kByBoth = "#00e5ff";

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

namespace {

std::string PartitionName(const FlashMapInput &In, int K) {
  return K < 0 ? std::string() : sim::image::NameText(In.Partitions[size_t(K)].Name);
}

/// Each 4 KB block: its region and partition, whether the protect map
/// covers it, its mark, and (for an update) its erases and programs.
std::vector<Cell> CellsOf(const FlashMapInput &In) {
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
  return Cells;
}

/// The colours of one picture: what the legend explains first, then
/// regions and partitions, each distinct from those given out before.
struct Colours {
  explicit Colours(const FlashMapInput &In) {
    Palette P;
    P.Take(kOutside);
    P.Take(kHatch);
    if (In.Update != nullptr)
      for (const char *C : {kErased[0], kErased[1], kErased[2], kByCaller, kByModule, kByBoth}) P.Take(C);
    for (const auto &K : In.MarkKinds) Marks.push_back(P.Take(K.Colour));
    for (const auto &R : In.Regions)
      if (!Regions.count(int(R.Index))) Regions[int(R.Index)] = P.Take(PreferredRegionColour(R.Index));
    for (size_t K = 0; K < In.Partitions.size(); ++K)
      Partitions.push_back(P.Take(PreferredPartitionColour(PartitionName(In, int(K)))));
  }
  std::string Fill(const Cell &C) const {
    if (C.Partition >= 0) return Partitions[size_t(C.Partition)];
    auto R = Regions.find(C.Region);
    return R == Regions.end() ? kOutside : R->second;
  }
  std::vector<std::string> Marks;
  std::map<int, std::string> Regions;
  std::vector<std::string> Partitions;
};

/// The tooltip of a run of equal cells from offset First to Last.
std::string CellTitle(const FlashMapInput &In, const Cell &C, uint64_t First, uint64_t Last) {
  std::string T = Hex(In.RomBase + First) + "-" + Hex(In.RomBase + Last) + " (offset " + Hex(First) + ", " +
                  SizeText(Last - First + 1) + ") " + (C.Region < 0 ? "no region" : sim::RegionName(C.Region));
  if (C.Partition >= 0) T += " / " + PartitionName(In, C.Partition);
  if (C.Protected) T += ", protected";
  if (C.Mark != 0) T += ": " + In.MarkKinds[C.Mark - 1].Text;
  if (In.Update != nullptr) {
    T += ": erased " + std::to_string(C.Erases) + "x, programmed " + std::to_string(C.Programs) + "x per block";
    if (C.ModuleErases + C.ModulePrograms > 0)
      T += " (module " + std::to_string(C.ModuleErases) + "/" + std::to_string(C.ModulePrograms) + ")";
  }
  return T;
}

/// A name inside its run.
struct Label {
  int X, W;  ///< the run
  std::string Name;
  std::string Fill;
};
/// A name under the row, at the end of a leader line from the run's middle.
struct Callout {
  int Mid;
  std::string Name;
};
struct Cluster {
  std::vector<Callout> Items;
  int TextX = 0, TextW = 0;
};

/// The rows of the grid: where each starts, and the names of the regions
/// and partitions that start in it.
struct Rows {
  size_t Count = 0;
  int BandsH = 0;                           ///< the update's two bands under each row
  std::vector<std::vector<Label>> Inside;   ///< per row
  std::vector<std::vector<Cluster>> Below;  ///< per row
  std::vector<int> Y;                       ///< per row, and the grid's bottom last
};

/// Names inside the run where it is wide enough, else under the row at the
/// end of a leader line. Neighbouring narrow runs form a cluster whose names
/// stand one above the other, right of the cluster's last leader; the
/// leftmost name lowest, so that no line crosses a name or another line.
/// A row is as tall as its cells, bands and names under it.
Rows LayOutRows(const FlashMapInput &In, const std::vector<Cell> &Cells, const Colours &Colour) {
  const size_t Blocks = Cells.size();
  Rows G;
  G.Count = (Blocks + kPerRow - 1) / kPerRow;
  G.BandsH = In.Update != nullptr ? 2 * (kBandH + 1) : 0;
  G.Inside.resize(G.Count);
  G.Below.resize(G.Count);
  G.Y.assign(G.Count + 1, kTop);
  for (size_t Row = 0; Row < G.Count; ++Row) {
    const size_t First = Row * kPerRow, End = std::min(Blocks, First + kPerRow);
    size_t Levels = 0;
    for (size_t B = First; B < End; ++B) {
      const Cell &C = Cells[B];
      const bool Starts = B == 0 || Cells[B - 1].Region != C.Region || Cells[B - 1].Partition != C.Partition;
      if (!Starts || C.Region < 0) continue;
      size_t E = B + 1;
      while (E < End && Cells[E].Region == C.Region && Cells[E].Partition == C.Partition) ++E;
      const std::string Name = C.Partition >= 0 ? PartitionName(In, C.Partition) : sim::RegionName(C.Region);
      const int X = kLeft + int(B - First) * kCellW, W = int(E - B) * kCellW;
      const int TextW = int(Name.size()) * 7 + 4;
      if (W >= TextW) {
        G.Inside[Row].push_back({X, W, Name, Colour.Fill(C)});
        continue;
      }
      const int Mid = X + W / 2;
      std::vector<Cluster> &Cs = G.Below[Row];
      if (Cs.empty() || Mid > Cs.back().TextX + Cs.back().TextW + 4) Cs.emplace_back();
      Cs.back().Items.push_back({Mid, Name});
      Cs.back().TextX = Mid + 4;
      Cs.back().TextW = std::max(Cs.back().TextW, TextW);
      Levels = std::max(Levels, Cs.back().Items.size());
    }
    G.Y[Row + 1] = G.Y[Row] + kCellH + G.BandsH + (Levels > 0 ? int(Levels) * 12 + 4 : 0) + kRowGap + 6;
  }
  return G;
}

/// The document's start: its size (the grid and every legend line), the
/// hatch pattern, the title and the line under it.
void WriteHeading(std::ostringstream &S, const FlashMapInput &In, const Rows &G) {
  const bool Update = In.Update != nullptr;
  const size_t LegendLines = 1 + In.Regions.size() + In.Partitions.size() + 2 + In.ProtectMap.size() +
                             In.MarkKinds.size() + (Update ? 8 : 0);
  const int Width = kLeft + kPerRow * kCellW + 24;
  const int Height = G.Y[G.Count] + 24 + int(LegendLines) * 16 + 8;
  S << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    << "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" << Width << "\" height=\"" << Height
    << "\" viewBox=\"0 0 " << Width << " " << Height << "\" font-family=\"sans-serif\" font-size=\"11\">\n"
    // Red lines edged in white, so that the hatch shows on dark and red cells alike.
    << "<defs><pattern id=\"hatch\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
       "patternTransform=\"rotate(45)\"><line x1=\"1\" y1=\"0\" x2=\"1\" y2=\"6\" stroke=\"#ffffff\" "
       "stroke-width=\"3.5\"/><line x1=\"1\" y1=\"0\" x2=\"1\" y2=\"6\" stroke=\""
    << kHatch << "\" stroke-width=\"1.5\"/></pattern></defs>\n"
    << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
    << "<text x=\"12\" y=\"22\" font-size=\"15\" font-weight=\"bold\">" << Escape(In.Title) << "</text>\n"
    << "<text x=\"12\" y=\"42\">"
    << Escape(SizeText(In.FlashSize) + " flash at " + Hex(In.RomBase) + ", one cell per 4 KB block, 1 MB per row" +
              (Update ? "; under each row a band for the erases and one for who wrote the block" : ""))
    << "</text>\n";
  if (!In.Note.empty()) S << "<text x=\"12\" y=\"56\">" << Escape(In.Note) << "</text>\n";
}

/// One row's offset and its runs of equal cells: fill, hatch, mark and,
/// for an update, the erase band and the band of who wrote the block.
void WriteRowCells(std::ostringstream &S, const FlashMapInput &In, const std::vector<Cell> &Cells,
                   const Colours &Colour, int Y, size_t Row) {
  S << "<text x=\"" << kLeft - 8 << "\" y=\"" << Y + 12 << "\" text-anchor=\"end\" font-family=\"monospace\">"
    << Hex(Row * kPerRow * 0x1000ull) << "</text>\n";
  const size_t First = Row * kPerRow, End = std::min(Cells.size(), First + kPerRow);
  for (size_t B = First; B < End;) {
    size_t E = B + 1;
    while (E < End && Cells[E] == Cells[B]) ++E;
    const Cell &C = Cells[B];
    const int X = kLeft + int(B - First) * kCellW, W = int(E - B) * kCellW;
    S << "<g><title>" << Escape(CellTitle(In, C, B * 0x1000ull, E * 0x1000ull - 1)) << "</title>"
      << "<rect x=\"" << X << "\" y=\"" << Y << "\" width=\"" << W << "\" height=\"" << kCellH << "\" fill=\""
      << Colour.Fill(C) << "\" stroke=\"#dddddd\" stroke-width=\"0.3\"/>";
    if (C.Protected)
      S << "<rect x=\"" << X << "\" y=\"" << Y << "\" width=\"" << W << "\" height=\"" << kCellH
        << "\" fill=\"url(#hatch)\" fill-opacity=\"0.7\"/>";
    if (C.Mark != 0)
      S << "<rect x=\"" << X << "\" y=\"" << Y << "\" width=\"" << W << "\" height=\"" << kCellH / 2
        << "\" fill=\"" << Colour.Marks[C.Mark - 1] << "\"/>";
    if (In.Update != nullptr) {
      if (C.Erases > 0)
        S << "<rect x=\"" << X << "\" y=\"" << Y + kCellH + 1 << "\" width=\"" << W << "\" height=\"" << kBandH
          << "\" fill=\"" << kErased[std::min<uint32_t>(C.Erases, 3) - 1] << "\"/>";
      const bool ByModule = C.ModuleErases + C.ModulePrograms > 0;
      const bool ByCaller = C.Erases + C.Programs > C.ModuleErases + C.ModulePrograms;
      if (ByModule || ByCaller)
        S << "<rect x=\"" << X << "\" y=\"" << Y + kCellH + kBandH + 2 << "\" width=\"" << W << "\" height=\""
          << kBandH << "\" fill=\"" << (ByModule && ByCaller ? kByBoth : ByModule ? kByModule : kByCaller)
          << "\"/>";
    }
    S << "</g>\n";
    B = E;
  }
}

/// One row's names: inside their runs, and the clusters under the row.
void WriteRowNames(std::ostringstream &S, const Rows &G, size_t Row) {
  const int Y = G.Y[Row];
  // A halo of the cell's colour keeps the name readable over the marks.
  for (const Label &L : G.Inside[Row])
    S << "<text x=\"" << L.X + 3 << "\" y=\"" << Y + 12 << "\" fill=\"" << TextOn(L.Fill) << "\" stroke=\""
      << L.Fill << "\" stroke-width=\"3\" stroke-linejoin=\"round\" paint-order=\"stroke\" pointer-events=\"none\">"
      << Escape(L.Name) << "</text>\n";
  for (const Cluster &C : G.Below[Row]) {
    const size_t N = C.Items.size();
    for (size_t I = 0; I < N; ++I) {
      const Callout &K = C.Items[I];
      const int LineY = Y + kCellH + G.BandsH + 8 + int(N - 1 - I) * 12;
      S << "<polyline points=\"" << K.Mid << "," << Y + kCellH << " " << K.Mid << "," << LineY << " "
        << C.TextX - 2 << "," << LineY << "\" fill=\"none\" stroke=\"#555555\" stroke-width=\"0.8\"/>"
        << "<text x=\"" << C.TextX << "\" y=\"" << LineY + 4 << "\" class=\"callout\">" << Escape(K.Name)
        << "</text>\n";
    }
  }
}

/// The legend's lines from Y down, one entry each: every swatch has a
/// colour no other entry has.
class Legend {
public:
  Legend(std::ostringstream &S, int Y) : S_(S), Y_(Y) {}
  void Swatch(const std::string &Fill, const std::string &Text) {
    S_ << "<rect class=\"swatch\" x=\"12\" y=\"" << Y_ - 10 << "\" width=\"14\" height=\"12\" fill=\"" << Fill
       << "\" stroke=\"#999999\" stroke-width=\"0.5\"/>"
       << "<text x=\"34\" y=\"" << Y_ << "\">" << Escape(Text) << "</text>\n";
    Y_ += 16;
  }
  void Line(const std::string &Text, bool Bold = false) {
    S_ << "<text x=\"" << (Bold ? 12 : 34) << "\" y=\"" << Y_ << "\"" << (Bold ? " font-weight=\"bold\"" : "") << ">"
       << Escape(Text) << "</text>\n";
    Y_ += 16;
  }
  void Hatch(bool Empty) {
    S_ << "<rect class=\"swatch\" x=\"12\" y=\"" << Y_ - 10
       << "\" width=\"14\" height=\"12\" fill=\"url(#hatch)\" stroke=\"#999999\" stroke-width=\"0.5\"/>"
       << "<text x=\"34\" y=\"" << Y_ << "\">hatched: protected (the protect map)" << (Empty ? ", empty" : "")
       << "</text>\n";
    Y_ += 16;
  }

private:
  std::ostringstream &S_;
  int Y_;
};

/// The legend: regions and partitions, the outside, the protect map, the
/// marks and, for an update, the two bands.
void WriteLegend(std::ostringstream &S, const FlashMapInput &In, const Colours &Colour, int Y) {
  Legend L(S, Y);
  L.Line("Regions and partitions", true);
  for (const auto &R : In.Regions)
    L.Swatch(Colour.Regions.at(int(R.Index)), std::string(sim::RegionName(R.Index)) + " (region " +
                                                  std::to_string(R.Index) + "): " + Hex(R.Base) + "-" + Hex(R.Limit) +
                                                  ", " + SizeText(R.Limit - R.Base + 1));
  for (size_t K = 0; K < In.Partitions.size(); ++K) {
    const sim::PartitionView &P = In.Partitions[K];
    L.Swatch(Colour.Partitions[K], "ME partition " + PartitionName(In, int(K)) + ": " + Hex(In.MeBase + P.Offset) +
                                       ", " + SizeText(P.Size) + (P.InRegion ? "" : " (runs past the ME region)"));
  }
  L.Swatch(kOutside, "flash outside every region");
  L.Hatch(In.ProtectMap.empty());
  for (const auto &E : In.ProtectMap)
    L.Line("protected: " + Hex(E.Base) + "-" + Hex(E.Limit) +
           (E.Attribute == SPI_PROTECT_ATTRIBUTE_FACTORY_DEFAULT ? " (factory-default area)" : ""));
  for (size_t K = 0; K < In.MarkKinds.size(); ++K) L.Swatch(Colour.Marks[K], "upper half: " + In.MarkKinds[K].Text);
  if (In.Update != nullptr) {
    L.Line("Upper band under each row: erases of the block during the update (none: never erased)", true);
    L.Swatch(kErased[0], "erased once");
    L.Swatch(kErased[1], "erased twice");
    L.Swatch(kErased[2], "erased 3 times or more");
    L.Line("Lower band: who erased or programmed the block (none: nobody)", true);
    L.Swatch(kByCaller, "the caller");
    L.Swatch(kByModule, "the module");
    L.Swatch(kByBoth, "both");
  }
}

} // namespace

std::string FlashMapSvg(const FlashMapInput &In) {
  const std::vector<Cell> Cells = CellsOf(In);
  const Colours Colour(In);
  const Rows G = LayOutRows(In, Cells, Colour);
  std::ostringstream S;
  WriteHeading(S, In, G);
  for (size_t Row = 0; Row < G.Count; ++Row) {
    WriteRowCells(S, In, Cells, Colour, G.Y[Row], Row);
    WriteRowNames(S, G, Row);
  }
  WriteLegend(S, In, Colour, G.Y[G.Count] + 24);
  S << "</svg>\n";
  return S.str();
}

} // namespace quorvel
