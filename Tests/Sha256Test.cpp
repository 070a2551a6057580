// The SHA-256 the campaign reports name their inputs by: the published
// test vectors, by each engine this processor has, and the two engines
// against each other at every length around the block and padding edges and
// at every start alignment.
#include <Sha256.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quorvel::sha256::Engine;

std::string Hex(const std::array<uint8_t, 32> &D) {
  static const char Digits[] = "0123456789abcdef";
  std::string S;
  for (uint8_t B : D) S += {Digits[B >> 4], Digits[B & 0xF]};
  return S;
}

std::vector<Engine> Engines() {
  std::vector<Engine> E{Engine::Portable};
  if (quorvel::sha256::HasShaExtensions()) E.push_back(Engine::ShaExtensions);
  return E;
}

const char *NameOf(Engine E) { return E == Engine::Portable ? "portable" : "SHA instructions"; }

TEST(Sha256, PublishedVectorsByEveryEngine) {
  struct Case {
    std::string Message;
    const char *Digest;
  } const Cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
       "rstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (Engine E : Engines())
    for (const Case &C : Cases) {
      const auto *Bytes = reinterpret_cast<const uint8_t *>(C.Message.data());
      EXPECT_EQ(C.Digest, Hex(quorvel::sha256::Digest(Bytes, C.Message.size(), E)))
        << NameOf(E) << ", " << C.Message.size() << " bytes";
    }
  EXPECT_EQ(Cases[1].Digest, quorvel::Sha256Hex(reinterpret_cast<const uint8_t *>("abc"), 3));
}

TEST(Sha256, InstructionsAgreeWithThePortableEngineAtEveryLengthAndAlignment) {
  if (!quorvel::sha256::HasShaExtensions()) GTEST_SKIP() << "this processor has no SHA instructions";
  std::mt19937 Random(26);
  std::vector<uint8_t> Buffer(70000);
  for (uint8_t &B : Buffer) B = uint8_t(Random());
  auto Agree = [&](size_t Start, size_t Length) {
    const uint8_t *P = Buffer.data() + Start;
    return Hex(quorvel::sha256::Digest(P, Length, Engine::Portable)) ==
           Hex(quorvel::sha256::Digest(P, Length, Engine::ShaExtensions));
  };
  for (size_t Length = 0; Length <= 300; ++Length)
    for (size_t Start = 0; Start < 16; ++Start) ASSERT_TRUE(Agree(Start, Length)) << Start << " + " << Length;
  for (size_t Length : {4095u, 4096u, 4097u, 65535u, 65536u, 69999u}) ASSERT_TRUE(Agree(1, Length)) << Length;
}

// The engine is chosen by what the processor says it has: the same answer
// as the kernel's flags, where the kernel lists them.
TEST(Sha256, TheInstructionsAreFoundWhereTheProcessorHasThem) {
  std::ifstream Info("/proc/cpuinfo");
  std::string Line;
  while (std::getline(Info, Line) && Line.rfind("flags", 0) != 0) {
  }
  if (Line.rfind("flags", 0) != 0) GTEST_SKIP() << "no processor flags to compare with";
  std::istringstream Words(Line);
  bool Sha = false, Ssse3 = false, Sse41 = false;
  for (std::string W; Words >> W;) {
    Sha = Sha || W == "sha_ni";
    Ssse3 = Ssse3 || W == "ssse3";
    Sse41 = Sse41 || W == "sse4_1";
  }
  EXPECT_EQ(Sha && Ssse3 && Sse41, quorvel::sha256::HasShaExtensions()) << Line;
}

} // namespace
