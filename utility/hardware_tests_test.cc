/*
 * Runs the hardware self-tests against an emulated board whose faults come from profile text or
 * queued status codes. The checksum and version tests need no device. The fixture's tests open the
 * board in the mode a check needs, run it, and then look at its result, the emulator's memory or
 * registers, or the recorded library calls. A profile is set before the device is opened, queued
 * statuses after it.
 */
#include "utility/hardware_tests.h"

#include <cstring>

#include "utility/quentor_test_util.h"

namespace quentor_test {
namespace {

TEST(FrameChecksumTest, KnownValues) {
  EXPECT_EQ(FrameChecksum(reinterpret_cast<const BYTE*>("abc"), 3), 0xCA6598D0u);
  const BYTE zeros[64] = {};
  EXPECT_EQ(FrameChecksum(zeros, sizeof zeros), 0u);
  EXPECT_EQ(FrameChecksum(zeros, 0), 0u);
  // An array nobody filled must not pass: zeros are the checksum of an all-zero frame, which
  // differs from that of the idle frame.
  uint32_t crc[kFrameCount] = {};
  EXPECT_NE(TestOutputDmaCrc(crc), 0) << "all-zero frames fail";
  for (auto& c : crc) c = kIdleFrameChecksum;
  EXPECT_EQ(TestOutputDmaCrc(crc), 0);
}

TEST(VersionCompatibilityTest, AllFourConditions) {
  DeviceInfo good{};
  good.dwReg108 = 0x00060000;
  good.dwDriverVersion = 0x02070000;
  good.dwLibraryVersion = 0x020B0000;
  good.dwFirmwareVersion = 0x02020C05;
  EXPECT_EQ(TestVersionCompatibility(good), 0);
  // Each case starts again from the good record and spoils one field, so a failure points at one
  // condition. The driver and library values are one below their minimum.
  DeviceInfo bad = good;
  bad.dwReg108 = 0x00060001;
  EXPECT_NE(TestVersionCompatibility(bad), 0);
  bad = good;
  bad.dwDriverVersion = 0x0206FFFF;
  EXPECT_NE(TestVersionCompatibility(bad), 0);
  bad = good;
  bad.dwLibraryVersion = 0x020AFFFF;
  EXPECT_NE(TestVersionCompatibility(bad), 0);
  bad = good;
  bad.dwFirmwareVersion = 0;  // the firmware query failed
  EXPECT_NE(TestVersionCompatibility(bad), 0);
}

class HardwareTest : public BoardTest {
 protected:
  // A failed ASSERT here returns from Open alone; the test body still runs on.
  void Open(uint32_t mode) { ASSERT_EQ(OpenDevice(mode, &handle_), 0); }
  DtsDeviceHandle handle_ = 0;
};

TEST_F(HardwareTest, RegisterAndMemoryTestsOnProfiles) {
  const struct {
    const char* profile;
    int32_t (*test)();
    bool pass;
  } cases[] = {
      {"", TestControlRegisters, true},
      {"fail.DtsFPGARegisterWr = 7\n", TestControlRegisters, false},
      {"fail.DtsDevRegisterRead = 7\n", TestControlRegisters, false},
      {"nvm_status = 0x80000000\nnvm_flags = 1\n", TestNonVolatileMemory, true},
      {"nvm_status = 0x80000001\n", TestNonVolatileMemory, false},
      {"nvm_status = 0x00000000\n", TestNonVolatileMemory, false},
      {"nvm_flags = 0\n", TestNonVolatileMemory, false},
      {"", TestDdrMemory, true},
      {"dram_fault = 4096\n", TestDdrMemory, false},
      {"fail.DtsInitDRAM = 7\n", TestDdrMemory, false},
      {"device_id = 0x0A31\nfpga_version = 0x2E900000\n", TestControlRegisters, false},
      {"device_id = 0x0A31\nfpga_version = 0x2E900000\n", TestDdrMemory, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    // The reset keeps a fault of one row from reaching the next, and it comes before the profile
    // so as not to undo it.
    krvn::emu::ResetBoard();
    Profile(c.profile);
    Open(kModeRegisters);
    EXPECT_EQ(c.test() == 0, c.pass);
    CloseDevice();
  }
}

TEST_F(HardwareTest, ControlRegistersIgnoresTheValueReadBack) {
  Open(kModeRegisters);
  EXPECT_EQ(TestControlRegisters(), 0);
  EXPECT_EQ(krvn::emu::DeviceRegister(0), 3u);
}

TEST_F(HardwareTest, DdrWritesWordNAtTheRoundedAddress) {
  Open(kModeRegisters);
  ASSERT_EQ(TestDdrMemory(), 0);
  // Block + 2 + 0 rounds down to 0x254, the first word. Word 100 lies 400 bytes on and holds 400,
  // and 65536 / 4 gives the 16384 writes counted below.
  EXPECT_EQ(krvn::emu::DramWord(0x254), 0u);
  EXPECT_EQ(krvn::emu::DramWord(0x254 + 4 * 100), 400u);
  EXPECT_EQ(Calls("DtsDevMemWr").size(), 16384u);
}

TEST_F(HardwareTest, InputDmaRetriesABusyBoard) {
  Open(kModeDecoder);
  // Two busy answers, then success: the first send takes three calls and the other fifteen take
  // one each, 18 in all.
  krvn::emu::QueueStatuses("DtsProcInput", {2, 2, 0});
  EXPECT_EQ(TestInputDma(handle_), 0);
  EXPECT_EQ(Calls("DtsProcInput").size(), 18u);
  EXPECT_EQ(Calls("DtsCloseDecoder").size(), 1u);
  // Status 7 is not the busy one, so the first send fails without a retry.
  krvn::emu::QueueStatuses("DtsProcInput", {7});
  EXPECT_NE(TestInputDma(handle_), 0);
}

TEST_F(HardwareTest, OutputDmaKeepsEarlierChecksumsAfterATimeout) {
  Open(kModeDecoder);
  uint32_t crc[kFrameCount] = {};
  ASSERT_EQ(TestOutputDma(handle_, crc), 0);
  for (uint32_t c : crc) EXPECT_EQ(c, kIdleFrameChecksum);
  // A marker that no received frame is expected to give, to tell untouched entries from written
  // ones.
  for (auto& c : crc) c = 0x1234;
  // Seven frames succeed and the eighth call returns 10, which the test must pass on unchanged.
  // Entries 0 to 6 are then rewritten and 7 to 9 keep the marker.
  krvn::emu::QueueStatuses("DtsProcOutputNoCopy", {0, 0, 0, 0, 0, 0, 0, 10});
  EXPECT_EQ(TestOutputDma(handle_, crc), 10);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(crc[i], kIdleFrameChecksum) << i;
  for (int i = 7; i < kFrameCount; ++i) EXPECT_EQ(crc[i], 0x1234u) << i;
  EXPECT_NE(TestOutputDmaCrc(crc), 0);
}

TEST_F(HardwareTest, PrepareOutputLinkPollsTheLinkRegister) {
  Open(kModeDecoder);
  EXPECT_EQ(PrepareOutputLink(), 0);
  CloseDevice();
  krvn::emu::ResetBoard();
  Profile("link_ready = false\n");
  Open(kModeDecoder);
  // Drops the calls made while opening, so that the count below covers PrepareOutputLink alone.
  krvn::emu::ClearJournal();
  EXPECT_EQ(PrepareOutputLink(), -1);
  size_t polls = 0;
  // Other registers may be read as well; only lines naming the link status address count, one for
  // each poll.
  for (const auto& line : Calls("DtsFPGARegisterRead"))
    polls += line.find("0x1808") != std::string::npos;
  EXPECT_EQ(polls, 100u);
}

}  // namespace
}  // namespace quentor_test
