/*
 * Checks the open and close rules of the device layer and its version check against an emulated
 * board. Tests script the board with a profile where its defaults will not do, call the layer,
 * then look at the status, the handle and the journal of library calls. The journal shows what a
 * status cannot, such as which calls a refused access made.
 */
#include "utility/device_access.h"

#include "utility/quentor_test_util.h"

namespace quentor_test {
namespace {

class DeviceAccessTest : public BoardTest {};

TEST_F(DeviceAccessTest, GateOnFirstGenerationBoards) {
  const struct {
    const char* profile;
    int32_t status;
    size_t version_reads;  // reads of 0xD04 for one gated access
  } cases[] = {
      {"device_id = 0x0A31\nfpga_version = 0x2E9FFFFF\n", kStatusGateRefused, 1},
      {"device_id = 0x0A31\nfpga_version = 0x2EA00000\n", 0, 1},
      {"device_id = 0x0A33\nfpga_version = 0x00000000\n", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    krvn::emu::ResetBoard();
    Profile(c.profile);
    DtsDeviceHandle handle = 0;
    ASSERT_EQ(OpenDevice(kModeRegisters, &handle), 0);
    // Opening makes library calls of its own; clearing here leaves only those of the single
    // FpgaRead to count.
    krvn::emu::ClearJournal();
    // FpgaRead zeroes its output just before the library call, so finding this value unchanged
    // shows that the refusal came earlier.
    uint32_t value = 0xFFFFFFFF;
    EXPECT_EQ(FpgaRead(0x197, &value), c.status);
    const auto reads = Calls("DtsFPGARegisterRead");
    if (c.status == 0) {
      // The gate's read of the version register, then the access itself at the rounded address.
      ASSERT_EQ(reads.size(), c.version_reads + 1);
      EXPECT_NE(reads.back().find("0x194"), std::string::npos) << reads.back();
    } else {
      EXPECT_EQ(reads.size(), c.version_reads) << "a refused access makes no call of its own";
      EXPECT_EQ(value, 0xFFFFFFFFu);
    }
    CloseDevice();
  }
}

TEST_F(DeviceAccessTest, SecondOpenIsRefusedAndLeavesTheHandle) {
  DtsDeviceHandle first = 0, second = 77;
  ASSERT_EQ(OpenDevice(kModeRegisters, &first), 0);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(OpenDevice(kModeRegisters, &second), kStatusOwnFailure);
  EXPECT_EQ(g_hDevice, first);
  EXPECT_EQ(second, 77u);
  CloseDevice();
  EXPECT_EQ(g_hDevice, 0u);
}

TEST_F(DeviceAccessTest, FailedIdentityQueryClosesTheDevice) {
  // The entry fails one call only, which is why the second open below succeeds on the same
  // profile.
  Profile("fail.DtsGetHwType = 14\n");
  DtsDeviceHandle handle = 99;
  EXPECT_EQ(OpenDevice(kModeRegisters, &handle), 14);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(g_hDevice, 0u);
  EXPECT_EQ(Calls("DtsDeviceClose").size(), 1u);
  EXPECT_EQ(OpenDevice(kModeRegisters, &handle), 0) << "nothing was left open";
}

TEST_F(DeviceAccessTest, LibraryStatusesPassThrough) {
  Profile("fail.DtsDeviceOpen = 5\n");
  DtsDeviceHandle handle = 99;
  EXPECT_EQ(OpenDevice(kModeRegisters, &handle), 5);
  EXPECT_EQ(handle, 0u);
  EXPECT_TRUE(Calls("DtsGetHwType").empty());
}

}  // namespace
}  // namespace quentor_test
