/*
 * Runs the snapshot against scripted boards and compares the finished texts, then checks the board
 * type and version formatting without a board. Read resets the board before applying a profile, so
 * whatever a case leaves out comes from the emulator's defaults and not from the case before.
 */
#include "utility/device_info.h"

#include "utility/quentor_test_util.h"

namespace quentor_test {
namespace {

class DeviceInfoTest : public BoardTest {
 protected:
  DeviceInfo Read(const std::string& profile) {
    krvn::emu::ResetBoard();
    Profile(profile);
    // Zeroed because the last case expects zeros for the numbers its failed queries never fill.
    DeviceInfo info{};
    DtsDeviceHandle handle = 0;
    EXPECT_EQ(OpenDevice(kModeRegisters, &handle), 0);
    ReadDeviceFacts(&info);
    CloseDevice();
    return info;
  }
};

TEST_F(DeviceInfoTest, SnapshotTexts) {
  // The first board shows the PCI revision byte and its serial number, high word first. The second
  // is first generation: its revision is the whole FPGA version and it has no serial number. The
  // third has an id of neither generation, so its name is Unknown and it is read the
  // first-generation way.
  const struct {
    const char* profile;
    const wchar_t *driver, *firmware, *name, *board, *revision, *serial;
  } cases[] = {
      {"driver_version = 0x02070000\nfirmware_version = 0x00020C05\nsubsystem = 0x2A337E2D\n"
       "pci_revision = 0x05\nserial = 0x9ABCDEF012345678\n",
       L"2.7.0.0", L"2.2.12.5", L"KRVN 582116", L"PCIe Mini Card", L"0x00000005",
       L"0x9ABCDEF0 12345678"},
      {"device_id = 0x0A31\nfpga_version = 0x2EA10000\nsubsystem = 0x3A337E2D\n", L"2.7.1.0",
       L"2.2.12.5", L"KRVN 582114", L"Unknown", L"0x2EA10000", L"N/A"},
      {"device_id = 0x0B00\nsubsystem = 0xFA317E2D\n", L"2.7.1.0", L"2.2.12.5", L"Unknown",
       L"PCIe x1 (FPGA)", L"0x2EA30000", L"N/A"},
      {"firmware_version = fail\nfail.DtsGetVersion = 7\n", L"0.0.0.0", L"0.0.0.0", L"KRVN 582116",
       L"Unknown", L"0x00000000", L"0x00000000 00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    const std::string profile = c.profile;
    // The last case fails the version query of the snapshot and the serial number reads.
    DeviceInfo info =
        Read(profile.find("fail.") != std::string::npos ? profile + "fail.DtsFPGARegisterRead = 7\n"
                                                        : profile);
    EXPECT_STREQ(info.szProductVersion, L"2.6.0.5");
    EXPECT_STREQ(info.szDriverVersion, c.driver);
    EXPECT_STREQ(info.szFirmwareVersion, c.firmware);
    EXPECT_STREQ(info.szDecoderName, c.name);
    EXPECT_STREQ(info.szBoardType, c.board);
    EXPECT_STREQ(info.szRevisionId, c.revision);
    EXPECT_STREQ(info.szSerialNumber, c.serial);
  }
}

// The rows share the low half 0x7E2D, so it is the upper half that selects the name.
TEST(BoardTypeTest, Table) {
  EXPECT_STREQ(BoardType(0x0A317E2D), L"PCIe x1 (R4M/VOL)");
  EXPECT_STREQ(BoardType(0x4A337E2D), L"PCIe x1");
  EXPECT_STREQ(BoardType(0x8A317E2D), L"ExpressCard");
  EXPECT_STREQ(BoardType(0x0A327E2D), L"Unknown");
  WCHAR text[20];
  // Each byte prints in decimal, so 0x0B gives 11.
  FormatVersion(0x020B0003, text);
  EXPECT_STREQ(text, L"2.11.0.3");
}

}  // namespace
}  // namespace quentor_test
