/*
 * Tests the device list through its public calls, against a made-up sysfs tree and a temporary
 * registry. The fixture points KRVN_SYSFS_ROOT at its own directory, the tests write id files or
 * registry values, and CompatibleIds then makes a list, walks it to the end and returns the ids as
 * strings. Devices must be added before that call, since a list does not change once made.
 */
#include "platform/shell/setupapi.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

class SetupApiTest : public ::testing::Test {
 protected:
  // The variable is read at each scan, so setting it here affects every list the test makes.
  void SetUp() override { setenv("KRVN_SYSFS_ROOT", root_.c_str(), 1); }
  void TearDown() override { unsetenv("KRVN_SYSFS_ROOT"); }
  void AddDevice(const std::string& slot,
                 const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string dir = root_ + "/bus/pci/devices/" + slot;
    std::system(("mkdir -p " + dir).c_str());
    // Each temporary stream closes at the end of its statement, so the file is complete before a
    // scan reads it.
    for (const auto& [name, value] : files) std::ofstream(dir + "/" + name) << value << "\n";
  }
  // Every compatible-id list of the present devices, in order.
  std::vector<std::vector<std::wstring>> CompatibleIds() {
    std::vector<std::vector<std::wstring>> out;
    HDEVINFO list =
        SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    EXPECT_NE(list, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA data{};
    // Enumeration refuses the record unless its size is filled in.
    data.cbSize = sizeof data;
    DWORD index = 0;
    for (; SetupDiEnumDeviceInfo(list, index, &data); ++index) {
      DWORD size = 0;
      // Asks for the size first: this call must fail yet still report the bytes needed.
      EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(list, &data, SPDRP_COMPATIBLEIDS, nullptr,
                                                     nullptr, 0, &size));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
      std::vector<BYTE> buffer(size);
      DWORD type = 0;
      EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(list, &data, SPDRP_COMPATIBLEIDS, &type,
                                                    buffer.data(), size, nullptr));
      EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
      std::vector<std::wstring> ids;
      // Steps over each string and its null; the empty string at the end stops the walk.
      for (const WCHAR* p = reinterpret_cast<const WCHAR*>(buffer.data()); *p;
           p += ids.back().size() + 1) {
        ids.emplace_back(p);
      }
      out.push_back(ids);
    }
    // Shows that the loop stopped at the end of the list and not on some other failure.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(list));
    return out;
  }
  // Members are built in this order, and each of the next two needs the one before it.
  krvn::testing::TempDir temp_{"krvn_sysfs"};
  const std::string root_ = temp_.path();
  krvn::testing::TempRegistry registry_{root_};
};

TEST_F(SetupApiTest, CompatibleIdsAreFormedLikeThePlatformsBusDriver) {
  AddDevice("0000:03:00.0", {{"vendor", "0x7e2d"},
                             {"device", "0x0a33"},
                             {"revision", "0x01"},
                             {"class", "0x048000"},
                             {"subsystem_vendor", "0x7e2d"},
                             {"subsystem_device", "0x0a33"}});
  // Added second but listed first, because slots are sorted by name. It has no subsystem files and
  // must still be listed.
  AddDevice(
      "0000:00:00.0",
      {{"vendor", "0x8086"}, {"device", "0x1237"}, {"revision", "0x02"}, {"class", "0x060000"}});
  // Only the vendor is at fault here: a short value such as "0x1" is accepted.
  AddDevice("0000:04:00.0",
            {{"vendor", "garbage"}, {"device", "0x1"}, {"revision", "0x1"}, {"class", "0x1"}});
  const auto lists = CompatibleIds();
  ASSERT_EQ(lists.size(), 2u) << "the unreadable device is left out";
  EXPECT_EQ(lists[0][0], L"PCI\\VEN_8086&DEV_1237&REV_02");
  // The whole list is compared, since its order, from most to least specific, matters as much as
  // its content.
  const std::vector<std::wstring> board = {L"PCI\\VEN_7E2D&DEV_0A33&REV_01",
                                           L"PCI\\VEN_7E2D&DEV_0A33",
                                           L"PCI\\VEN_7E2D&CC_048000",
                                           L"PCI\\VEN_7E2D&CC_0480",
                                           L"PCI\\VEN_7E2D",
                                           L"PCI\\CC_048000",
                                           L"PCI\\CC_0480"};
  EXPECT_EQ(lists[1], board);
}

// Root-enumerated devices come after the PCI functions, with their ids as their installer wrote
// them.
TEST_F(SetupApiTest, RootDevicesComeFromTheRegistryAsWritten) {
  AddDevice("0000:03:00.0",
            {{"vendor", "0x7e2d"}, {"device", "0x0a33"}, {"revision", "0x01"}, {"class", "0x1"}});
  HKEY key;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Enum\\ROOT\\KRVN\\0000", 0,
                      nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  // The written null and the literal's own one together close the list, and sizeof counts both.
  const wchar_t ids[] = L"pci\\ven_7e2d&dev_0a31\0root\\krvn\0";
  ASSERT_EQ(RegSetValueExW(key, L"CompatibleIDs", 0, REG_MULTI_SZ,
                           reinterpret_cast<const BYTE*>(ids), sizeof ids),
            ERROR_SUCCESS);
  RegCloseKey(key);
  const auto lists = CompatibleIds();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0][0], L"PCI\\VEN_7E2D&DEV_0A33&REV_01");
  // The lower case must survive, and the instance is listed although it has no HardwareID value.
  EXPECT_EQ(lists[1], (std::vector<std::wstring>{L"pci\\ven_7e2d&dev_0a31", L"root\\krvn"}));
}

TEST_F(SetupApiTest, EmptyRootAndBadArgumentsFailCleanly) {
  // No device was added, so the bus directory does not even exist; the result is a valid, empty
  // list.
  EXPECT_TRUE(CompatibleIds().empty());
  EXPECT_EQ(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA data{};
  // The address of something that is not a list must be turned down by comparison alone, without
  // being read as one.
  EXPECT_FALSE(SetupDiEnumDeviceInfo(reinterpret_cast<HDEVINFO>(&data), 0, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
