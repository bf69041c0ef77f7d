/*
 * Tests ParseDeviceName and the device-name builders, away from any platform probe: one table of
 * accepted and refused texts, then the canonical spelling each parsed or built name prints as.
 */
#include "platform/Devices.h"

#include <gtest/gtest.h>

namespace ds {
namespace {

TEST(DeviceNames, ParsesWindowsFormsWithoutRegardToCase) {
  struct Case {
    const char* text;
    std::optional<DeviceName> expected;
  };
  using K = DeviceNameKind;
  const Case cases[] = {
      {R"(\\.\PHYSICALDRIVE0)", DeviceName{.kind = K::PhysicalDrive, .number = 0}},
      {R"(\\.\physicaldrive12)", DeviceName{.kind = K::PhysicalDrive, .number = 12}},
      {R"(\\?\PhysicalDrive3)", DeviceName{.kind = K::PhysicalDrive, .number = 3}},
      {R"(\\.\C:)", DeviceName{.kind = K::DriveLetter, .letter = 'C'}},
      {R"(\\.\e:)", DeviceName{.kind = K::DriveLetter, .letter = 'E'}},
      {R"(\\?\Z:)", DeviceName{.kind = K::DriveLetter, .letter = 'Z'}},
      {R"(\\.\HarddiskVolumeShadowCopy1)", DeviceName{.kind = K::ShadowCopy, .number = 1}},
      {R"(\\.\HARDDISKVOLUMESHADOWCOPY255)", DeviceName{.kind = K::ShadowCopy, .number = 255}},
      {R"(\\.\CDROM0)", DeviceName{.kind = K::CdRom, .number = 0}},
      {R"(\\.\Tape1)", DeviceName{.kind = K::Tape, .number = 1}},
      {"/dev/sda", DeviceName{.kind = K::LinuxPath, .path = "/dev/sda"}},
      {"//./C:", DeviceName{.kind = K::LinuxPath, .path = "//./C:"}},
      {R"(\\.\PHYSICALDRIVE999999)", DeviceName{.kind = K::PhysicalDrive, .number = 999999}},
      // Not drive names.
      {R"(\\.\PHYSICALDRIVE)", std::nullopt},
      {R"(\\.\PHYSICALDRIVE01)", std::nullopt},
      {R"(\\.\PHYSICALDRIVE-1)", std::nullopt},
      {R"(\\.\PHYSICALDRIVE+1)", std::nullopt},
      {R"(\\.\PHYSICALDRIVE1000000)", std::nullopt},
      {R"(\\.\PHYSICALDRIVE1 )", std::nullopt},
      {R"(\\.\C:\)", std::nullopt},
      {R"(\\.\CC:)", std::nullopt},
      {R"(\\.\1:)", std::nullopt},
      {R"(\.\C:)", std::nullopt},

      {"C:", std::nullopt},
      {"sda", std::nullopt},
      {"", std::nullopt},
      {R"(\\.\HarddiskVolume1)", std::nullopt},
  };
  for (const Case& c : cases) {
    // The input text in the trace names the failing row, which the printed optionals alone may
    // not.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDeviceName(c.text), c.expected);
  }
}

TEST(DeviceNames, CanonicalFormsAreTheWindowsSpelling) {
  EXPECT_EQ(ParseDeviceName(R"(\\?\physicaldrive7)")->Canonical(), R"(\\.\PHYSICALDRIVE7)");
  EXPECT_EQ(ParseDeviceName(R"(\\.\d:)")->Canonical(), R"(\\.\D:)");
  EXPECT_EQ(ParseDeviceName(R"(\\.\harddiskvolumeshadowcopy2)")->Canonical(),
            R"(\\.\HarddiskVolumeShadowCopy2)");
  EXPECT_EQ(PhysicalDriveName(0), R"(\\.\PHYSICALDRIVE0)");
  EXPECT_EQ(DriveLetterName('c'), R"(\\.\C:)");
  EXPECT_EQ(ShadowCopyName(1), R"(\\.\HarddiskVolumeShadowCopy1)");
}

}  // namespace
}  // namespace ds
