// The properties an update must keep, judged from the board before, the
// new image and the board after: a real update on the small board keeps
// them all, and each change below of what the board holds afterwards (or of
// what the ME runs, or of what the attempt did) breaks exactly the property
// that guards it.
#include "SmallLayout.h"

#include <SimPlatform.h>
#include <TenGbeNvm.h>
#include <UpdateProperties.h>
#include <UpdateSession.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

const SPS_ME_FW_VERSION kOld = sim::MeVersion(4, 1, 4, 339);
const SPS_ME_FW_VERSION kNew = sim::MeVersion(4, 2, 0, 100);
constexpr uint32_t kPlatformData = 0x120000;  // region 4, not writable by the host
constexpr uint32_t kTenGbe = 0x140000;        // region 11

sim::ImageParams Board(SPS_ME_FW_VERSION Version, uint32_t Seed) {
  sim::ImageParams P = testlayout::Small(true, Version, Seed);
  P.ExtraRegions.push_back({4, kPlatformData, 0x10000, [Seed](uint8_t *B, size_t N) {
                              for (size_t I = 0; I < N; ++I) B[I] = uint8_t(I * 7 + Seed);
                            }});
  P.ExtraRegions.push_back(sim::TenGbeNvm::Region(kTenGbe, sim::TenGbeParams{}));
  P.BiosWrite = 0x081A & ~0x10;  // the platform data region is the board's
  return P;
}

struct After {
  sim::FlashImage Current, New;
  std::vector<uint8_t> Flash, Expected;
  sim::ExpectedFlash ExpectedResult;  ///< Expected as the checks see it
  sim::PropertyInputs In;
};

/// A whole-region update in mode 2 on a fresh board, and its inputs to the checks.
After Update(bool Operational) {
  After A;
  A.Current = sim::ImageBuilder::Build(Board(kOld, 1));
  A.New = sim::ImageBuilder::Build(Board(kNew, 9));
  sim::SimPlatform Sim;
  Sim.Flash.Load(A.Current);
  sim::SessionOptions S;
  S.Caller.BlockSize = 0x1000;
  S.Caller.Mode = 2;
  S.Caller.SkipFactoryDefault = Operational;
  sim::SessionReport R = sim::UpdateSession(Sim).Run(A.New.Bytes, S);
  EXPECT_EQ(sim::SessionReport::Outcome::Updated, R.What) << R.Why;
  A.Flash = Sim.Flash.Chip.Bytes();
  A.Expected = A.Flash;
  A.In = sim::PropertyInputsFrom(R, S.Caller, A.Flash.size());
  return A;
}

/// Points the checks' inputs at A's flash images (after A has its place).
void Bind(After &A) {
  A.In.Before = &A.Current.Bytes;
  A.In.NewImage = &A.New.Bytes;
  A.In.After = &A.Flash;
  A.ExpectedResult = sim::ExpectedFlash::Exactly(sim::BorrowBytes(A.Expected));
  A.In.Expected = &A.ExpectedResult;
}

uint32_t PartitionAt(const sim::FlashImage &I, const char *Name, uint32_t Offset) {
  return I.Layout.MeBase + I.Layout.Find(sim::image::Name(Name))->Offset + Offset;
}

struct Case {
  const char *Name;
  bool Operational;
  std::function<void(After &)> Change;
  std::optional<sim::Property> Broken;  ///< none: every property holds
};
/// The case by its name: gtest would print the bytes of the record.
void PrintTo(const Case &C, std::ostream *Os) { *Os << C.Name; }

class UpdateProperties : public ::testing::TestWithParam<Case> {};

TEST_P(UpdateProperties, EachChangeBreaksThePropertyThatGuardsIt) {
  const Case &C = GetParam();
  After A = Update(C.Operational);
  Bind(A);
  ASSERT_TRUE(sim::CheckProperties(A.In).AllHold()) << sim::CheckProperties(A.In).Text();
  C.Change(A);
  const sim::PropertyVerdict V = sim::CheckProperties(A.In);
  if (!C.Broken) {
    EXPECT_TRUE(V.AllHold()) << V.Text();
    return;
  }
  ASSERT_EQ(1u, V.Failures.size()) << V.Text();
  EXPECT_EQ(std::string(sim::PropertyName(*C.Broken)), sim::PropertyName(V.Failures[0].What)) << V.Text();
  EXPECT_FALSE(V.Holds(*C.Broken));
  EXPECT_FALSE(V.Failures[0].Reason.empty());
}

// Changes of both the flash after and the expected flash: what the update
// leaves there is right, whether it was the update's to change is the question.
void Both(After &A, uint32_t At) {
  A.Flash[At] ^= 0x5A;
  A.Expected[At] ^= 0x5A;
}

const uint32_t kGap = 0x1000 + 0xF0000;  // in the ME region, past the last partition

INSTANTIATE_TEST_SUITE_P(
  Properties, UpdateProperties,
  ::testing::Values(
    Case{"RealUpdate", false, [](After &) {}, std::nullopt},
    Case{"RealOperationalUpdate", true, [](After &) {}, std::nullopt},
    Case{"DescriptorChanged", false, [](After &A) { Both(A, 0x200); }, sim::Property::BoardDataKept},
    Case{"DescriptorWrittenByTheCaller", false,
         [](After &A) {
           Both(A, 0x200);
           A.In.Caller.SkipDescriptor = false;
         },
         std::nullopt},
    Case{"RegionTheCallerSkipsChanged", false, [](After &A) { Both(A, kPlatformData + 0x10); },
         sim::Property::BoardDataKept},
    Case{"MeRegionOutsideEveryPartitionChanged", false, [](After &A) { Both(A, kGap); },
         sim::Property::BoardDataKept},
    Case{"FactoryDefaultAreaChangedInAnOperationalUpdate", true,
         [](After &A) { Both(A, PartitionAt(A.Current, "FTPR", 0x100)); }, sim::Property::BoardDataKept},
    Case{"FactoryDefaultAreaRewrittenInAWholeUpdate", false,
         [](After &A) { Both(A, PartitionAt(A.Current, "FTPR", 0x100)); }, std::nullopt},
    Case{"TenGbeBoardAddressesReplaced", false,
         [](After &A) {
           const sim::TenGbeRange R = sim::TenGbeNvm::BoardRanges(sim::TenGbeParams{}).front();
           Both(A, kTenGbe + R.Offset + 1);
         },
         QUORVEL_10GBE_SUPPORT ? std::optional<sim::Property>(sim::Property::BoardDataKept) : std::nullopt},
    Case{"TenGbeBytesOutsideTheBoardDataChanged", false, [](After &A) { Both(A, kTenGbe + 0x8000); }, std::nullopt},
    Case{"SuccessWithAnotherFlashThanExpected", false,
         [](After &A) { A.Flash[PartitionAt(A.Current, "OPR1", 0x2000)] ^= 1; }, sim::Property::NoFalseSuccess},
    Case{"AnotherFlashThanExpectedReportedAsFailure", false,
         [](After &A) {
           A.Flash[PartitionAt(A.Current, "OPR1", 0x2000)] ^= 1;
           A.In.ReportedSuccess = false;
         },
         std::nullopt},
    Case{"SuccessTheMeDoesNotAccept", false, [](After &A) { A.In.MeVerifiesAfter = false; },
         sim::Property::NoFalseSuccess},
    Case{"OlderOperationalImageRuns", false, [](After &A) { A.In.MeAfter.Operational1 = sim::MeVersion(4, 1, 4, 338); },
         sim::Property::NoDowngrade},
    Case{"OlderRecoveryImageRunsWithDowngradesAllowed", false,
         [](After &A) {
           A.In.MeAfter.Recovery = sim::MeVersion(4, 0, 9, 999);
           A.In.AllowDowngrade = true;
         },
         std::nullopt},
    Case{"NothingBootsAfterTheFault", false, [](After &A) { A.In.MeBootsAfterFault = false; },
         sim::Property::NothingLost},
    Case{"NoLaterUpdateReachesTheNewImage", false,
         [](After &A) {
           A.In.MeBootsAfterFault = true;
           A.In.NextUpdateReachesNew = false;
         },
         sim::Property::NothingLost},
    Case{"NonceInTheOutput", false,
         [](After &A) {
           static sim::AttemptChecks C;
           C = {};
           C.NonceLogged = true;
           C.NonceLine = "nonce 1234abcd";
           A.In.Rules = &C;
         },
         sim::Property::NonceNeverLogged},
    Case{"FlashCycleRefused", false,
         [](After &A) {
           static sim::AttemptChecks C;
           C = {};
           C.Refused = 1;
           A.In.Rules = &C;
         },
         sim::Property::NoWriteWhileClosed},
    Case{"ProgramOverUnerasedFlash", false,
         [](After &A) {
           static sim::AttemptChecks C;
           C = {};
           C.OverUnerased = 3;
           A.In.Rules = &C;
         },
         sim::Property::NoProgramOverUnerased},
    Case{"PoolBlockLeftAfterFinish", false,
         [](After &A) {
           static sim::AttemptChecks C;
           C = {};
           C.LeakedBlocks = 1;
           A.In.Rules = &C;
         },
         sim::Property::NoPoolBlockAfterFinish}),
  [](const ::testing::TestParamInfo<Case> &I) { return std::string(I.param.Name); });

// The reason names the place: region, partition, and how much differs.
TEST(UpdatePropertiesReasons, SayWhereTheFlashDiffers) {
  After A = Update(false);
  Bind(A);
  A.Flash[PartitionAt(A.Current, "MFS", 0x10)] ^= 1;
  A.Flash[PartitionAt(A.Current, "MFS", 0x3010)] ^= 1;
  sim::PropertyVerdict V = sim::CheckProperties(A.In);
  ASSERT_FALSE(V.Holds(sim::Property::NoFalseSuccess));
  EXPECT_NE(std::string::npos, V.Text().find("2 blocks differ from the expected flash")) << V.Text();
  EXPECT_NE(std::string::npos, V.Text().find("in MFS")) << V.Text();

  // Handed a comparison made before, the check says the same.
  const sim::FlashComparison C = sim::CompareWithExpected(A.ExpectedResult, A.Flash.data(), A.Flash.size());
  A.In.AfterAgainstExpected = &C;
  EXPECT_EQ(V.Text(), sim::CheckProperties(A.In).Text());
  A.In.AfterAgainstExpected = nullptr;

  A = Update(false);
  Bind(A);
  A.Flash[kPlatformData + 0x20] ^= 1;
  V = sim::CheckProperties(A.In);
  EXPECT_NE(std::string::npos, V.Text().find("board data kept: ")) << V.Text();
  EXPECT_NE(std::string::npos, V.Text().find("region changed at 0x120020 where the caller wrote nothing")) << V.Text();
}

// Bytes the caller wrote are left out, in any order and overlapping; the
// reason names the first changed byte outside them.
TEST(UpdatePropertiesReasons, NameTheFirstChangeOutsideTheCallersRanges) {
  struct Case {
    std::vector<std::pair<uint64_t, uint64_t>> Wrote;  ///< from kPlatformData
    std::vector<uint64_t> Changed;                     ///< from kPlatformData
    int64_t Named;                                     ///< -1: none
  };
  const Case Cases[] = {
      {{{0x000, 0x0FF}, {0x200, 0x2FF}, {0x080, 0x1FF}}, {0x010, 0x250, 0x300, 0x400}, 0x300},
      {{{0x200, 0x2FF}, {0x000, 0x1FF}}, {0x1FF, 0x200, 0x2FF}, -1},
      {{{0x100, 0x1FF}}, {0x150, 0x0FF}, 0x0FF},
      {{{0x100, 0x1FF}, {0x100, 0x17F}}, {0x150, 0x200}, 0x200},
      {{}, {0x500, 0x600}, 0x500},
  };
  for (const Case &C : Cases) {
    After A = Update(false);
    Bind(A);
    for (const auto &[First, Last] : C.Wrote) A.In.CallerWrote.push_back({kPlatformData + First, kPlatformData + Last});
    for (uint64_t At : C.Changed) Both(A, uint32_t(kPlatformData + At));
    const sim::PropertyVerdict V = sim::CheckProperties(A.In);
    if (C.Named < 0) {
      EXPECT_TRUE(V.AllHold()) << V.Text();
      continue;
    }
    char Want[64];
    std::snprintf(Want, sizeof Want, "region changed at 0x%llX where",
                  static_cast<unsigned long long>(kPlatformData + uint64_t(C.Named)));
    EXPECT_NE(std::string::npos, V.Text().find(Want)) << V.Text() << " (want " << Want << ")";
  }
}

} // namespace
