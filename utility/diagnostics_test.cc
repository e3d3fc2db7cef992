/*
 * Drives the whole dialog against an emulated board, device tree and registry: start-up discovery,
 * test runs, descriptions and the log button. Tests make the sheet with Start, tick rows and press
 * the start button, then read the result array, the list texts and the message boxes collected by
 * the backend. A failure scripted before Start is met by discovery, one scripted after it by the
 * test run. Failure lists are used up one call at a time, so "0, 6" lets the first open work and
 * fails the second.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "utility/quentor_test_util.h"

namespace quentor_test {
namespace {

// A sheet made and shown as at start-up, with discovery run.
class SheetTest : public BoardTest {
 protected:
  // Discovery must look in the test's own directory; otherwise a board in the machine running the
  // tests could change the outcome.
  void SetUp() override {
    BoardTest::SetUp();
    setenv("KRVN_SYSFS_ROOT", (root_ + "/sys").c_str(), 1);
    setenv("KRVN_DEVICE_ROOT", (root_ + "/dev").c_str(), 1);
    mkdir((root_ + "/dev").c_str(), 0700);
  }
  // The sheet is destroyed before the base fixture takes down what it set up, which the sheet may
  // still use.
  void TearDown() override {
    sheet_.reset();
    BoardTest::TearDown();
  }
  // The KrvnDcoder node stands for a working driver; without it the board is present but has no
  // driver.
  void AddPciDevice(const char* device, bool driver) {
    const std::string dir = root_ + "/sys/bus/pci/devices/0000:03:00.0";
    std::system(("mkdir -p " + dir).c_str());
    const std::pair<const char*, const char*> files[] = {
        {"vendor", "0x7e2d"}, {"device", device}, {"revision", "0x01"}, {"class", "0x048000"}};
    for (const auto& [name, value] : files) std::ofstream(dir + "/" + name) << value << "\n";
    if (driver) std::ofstream(root_ + "/dev/KrvnDcoder") << "";
  }
  // A root-enumerated device, which the setup service lists with the ids its installer wrote.
  void AddRootDevice(const wchar_t* first_compatible_id) {
    HKEY key;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Enum\\ROOT\\KRVN\\0000", 0,
                        nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    // REG_MULTI_SZ is a run of null-ended strings closed by one more null. The nulls are appended
    // as characters because a literal would be cut at the first one, and the size passed below is
    // in bytes, terminators included.
    std::wstring ids = std::wstring(first_compatible_id) + L'\0' + L"ROOT\\KRVN" + L'\0' + L'\0';
    RegSetValueExW(key, L"CompatibleIDs", 0, REG_MULTI_SZ,
                   reinterpret_cast<const BYTE*>(ids.data()),
                   static_cast<DWORD>(ids.size() * sizeof(wchar_t)));
    RegCloseKey(key);
    std::ofstream(root_ + "/dev/KrvnDcoder") << "";
  }
  // No message loop runs in a test, so messages posted during creation are dispatched here and
  // discovery is over on return. The reference is valid until sheet_ is reset.
  CMainSheet& Start() {
    sheet_ = std::make_unique<CMainSheet>();
    sheet_->ApplySheetFlags();
    EXPECT_TRUE(sheet_->Create());
    krvn::mfc::DispatchPostedMessages();
    return *sheet_;
  }
  CPropPageDiagnostics& Page() { return sheet_->m_pageDiagnostics; }
  // Starts from no ticks, because a run can add some of its own, as row 7 does with row 6.
  void Tick(std::initializer_list<int> rows) {
    Page().OnClearAll();
    for (int row : rows) Page().m_listTests.SetCheck(row, TRUE);
  }
  // A failed ASSERT_TRUE leaves only this helper; the calling test goes on to its checks.
  void StartTests() { ASSERT_TRUE(krvn::mfc::ClickButton(&Page(), IDC_START_TEST)); }
  std::vector<int32_t> Results() { return {Page().m_nResult, Page().m_nResult + kTestCount}; }
  std::wstring ResultText(int row) { return Page().m_listTests.GetItemText(row, 1).str(); }

  krvn::testing::TempDir temp_{"quentor_test"};
  // Initialised from temp_, so it must stay declared after it.
  const std::string root_ = temp_.path();
  std::unique_ptr<CMainSheet> sheet_;
};

TEST_F(SheetTest, StartUpShowsTwoTabsAndTakesTheSnapshot) {
  CMainSheet& sheet = Start();
  CTabCtrl* tabs = sheet.GetTabControl();
  ASSERT_EQ(tabs->GetItemCount(), 2);
  EXPECT_EQ(tabs->Model()->tabs[0], L"Diagnostics");
  EXPECT_EQ(tabs->Model()->tabs[1], L"Information");
  CString title;
  sheet.GetWindowText(title);
  EXPECT_EQ(title, L"Korvane High Definition Video Decoder Utility");
  EXPECT_EQ(sheet.GetDlgItem(ID_APPLY_NOW), nullptr);
  EXPECT_EQ(sheet.GetDlgItem(IDHELP), nullptr);
  EXPECT_EQ(sheet.m_pageMonitor.m_hWnd, nullptr);
  EXPECT_EQ(g_pMonitorPage, nullptr);
  EXPECT_TRUE(backend_.boxes.empty());
  EXPECT_FALSE(sheet.m_bDeviceError);
  EXPECT_TRUE(Page().m_bInfoValid);
  EXPECT_EQ(sheet.m_nBoardGeneration, 1);
  EXPECT_EQ(g_hDevice, 0u);
  EXPECT_EQ(Page().m_listTests.GetItemCount(), kTestCount);
  EXPECT_EQ(Page().m_listTests.GetItemText(7, 0), L"Output DMA CRC Test");
}

TEST_F(SheetTest, DiscoveryFailuresAndTheirMessages) {
  // With status 5 the device tree decides the message. No device gives "not found", and a device
  // without its node gives the driver message. A device with its driver lets start-up go on to a
  // second open, which needs the second 5 to fail; that failure leaves the buttons enabled.
  const struct {
    const char* profile;
    const char* pci_device;  // null: no such device in the device tree
    bool driver;
    const wchar_t* message;  // null: no message from discovery
    bool disabled;
    const wchar_t* root_device = nullptr;  // first compatible id of a root device, with driver
  } cases[] = {
      {"fail.DtsDeviceOpen = 1\n", nullptr, false,
       L"Korvane High Definition Video Decoder is occupied.", true},
      {"fail.DtsDeviceOpen = 5\n", nullptr, false,
       L"Korvane High Definition Video Decoder not found.", true},
      {"fail.DtsDeviceOpen = 5\n", "0x0a31", false,
       L"Korvane High Definition Video Decoder driver is not installed or disabled.", true},
      // Present with its driver: the snapshot's own open reports the failure.
      {"fail.DtsDeviceOpen = 5, 5\n", "0x0a33", true,
       L"Could not open Korvane High Definition Video Decoder Device.", false},
      // The comparison is exact: the board's id matches with a revision after it, and the
      // same id in lower case does not.
      {"fail.DtsDeviceOpen = 5, 5\n", nullptr, false,
       L"Could not open Korvane High Definition Video Decoder Device.", false,
       L"PCI\\VEN_7E2D&DEV_0A31&REV_01"},
      {"fail.DtsDeviceOpen = 5\n", nullptr, false,
       L"Korvane High Definition Video Decoder not found.", true, L"pci\\ven_7e2d&dev_0a31&rev_01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile + std::string(c.pci_device ? c.pci_device : "none"));
    krvn::emu::ResetBoard();
    Profile(c.profile);
    // Anything an earlier case left in the device tree, the node or the registry would be found by
    // this case's discovery.
    std::filesystem::remove_all(root_ + "/sys");
    std::system(("rm -f " + root_ + "/dev/KrvnDcoder").c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Enum");
    if (c.pci_device != nullptr) AddPciDevice(c.pci_device, c.driver);
    if (c.root_device != nullptr) AddRootDevice(c.root_device);
    backend_.boxes.clear();
    Start();
    // Exactly one box: a failure already reported by discovery must not be reported again by the
    // snapshot.
    ASSERT_EQ(backend_.boxes.size(), 1u);
    EXPECT_EQ(backend_.boxes[0].text, c.message);
    EXPECT_EQ(sheet_->m_bDeviceError, c.disabled);
    EXPECT_EQ(Page().GetDlgItem(IDC_START_TEST)->IsWindowEnabled(), !c.disabled);
    EXPECT_EQ(Page().GetDlgItem(IDC_OPEN_LOG)->IsWindowEnabled(), !c.disabled);
    EXPECT_EQ(Page().m_listTests.GetColumnCount(), 2);
    sheet_.reset();
  }
}

TEST_F(SheetTest, InformationPageShowsLabelsOnlyAfterAFailedDiscovery) {
  Profile("fail.DtsDeviceOpen = 5\n");
  Start();
  ASSERT_TRUE(sheet_->SetActivePage(1));
  CPropPageInformation& info = sheet_->m_pageInformation;
  CString text;
  info.m_labelDecoder.GetWindowText(text);
  EXPECT_EQ(text, L"Decoder Name");
  info.m_valueDecoder.GetWindowText(text);
  EXPECT_EQ(text, L"");
  EXPECT_FALSE(info.m_btnRefresh.IsWindowEnabled());
  info.m_staticVersion.GetWindowText(text);
  EXPECT_EQ(text, L"Version: 2.4.0.0\n");
}

TEST_F(SheetTest, NothingTickedOpensNoDevice) {
  Start();
  // Start-up opened the device too, so its calls are dropped and only the run's are counted.
  krvn::emu::ClearJournal();
  Tick({});
  StartTests();
  EXPECT_TRUE(Calls("DtsDeviceOpen").empty());
  EXPECT_EQ(Results(), std::vector<int32_t>(kTestCount, ML_NOT_SEL));
  EXPECT_EQ(ResultText(0), L"Not selected");
}

TEST_F(SheetTest, FullRunOnTheDefaultBoardPasses) {
  Start();
  Page().OnSelectAll();
  StartTests();
  EXPECT_EQ(Results(), std::vector<int32_t>(kTestCount, ML_PASS));
  EXPECT_EQ(ResultText(7), L"PASS");
  EXPECT_EQ(g_hDevice, 0u);
  EXPECT_FALSE(Page().m_bTestRunning);
}

TEST_F(SheetTest, CrcTestBringsTheOutputDmaTest) {
  Start();
  Tick({7});
  StartTests();
  EXPECT_TRUE(Page().m_listTests.GetCheck(6));
  EXPECT_EQ(Results(), (std::vector<int32_t>{6, 6, 6, 6, 6, 6, ML_PASS, ML_PASS}));
  Tick({7});
  // A corrupt idle frame is caught by the CRC row alone; the output DMA row it brings along still
  // passes.
  Profile("idle_frame = corrupt\n");
  StartTests();
  EXPECT_EQ(Page().m_nResult[6], ML_PASS);
  EXPECT_EQ(Page().m_nResult[7], ML_FAIL);
}

TEST_F(SheetTest, FirstGenerationBoardSkipsNonVolatileMemory) {
  Profile("device_id = 0x0A31\nfpga_version = 0x2EA10000\n");
  Start();
  Tick({2});
  StartTests();
  EXPECT_EQ(Page().m_nResult[2], ML_NOT_SUPPORT_D);
  EXPECT_EQ(ResultText(2), L"Not supported on KRV 582114");
}

TEST_F(SheetTest, PhaseFailures) {
  // A run can open the device a second time. If the first open fails with 5, all rows fail, ticked
  // or not; with 1 they all read as not selected. If the second fails, row 0 keeps its pass.
  // Status 6 then fails rows 6 and 7 and also row 4, which the test never ticked but which ends up
  // ticked. Status 1 instead leaves the ticked row 5 at 6, like the rows that were not ticked.
  const struct {
    const char* script;
    std::initializer_list<int> ticked;
    std::vector<int32_t> results;
    const wchar_t* message;
    bool row6_ticked;
    bool row4_ticked = false;
  } cases[] = {
      {"fail.DtsDeviceOpen = 5\n",
       {0, 5},
       std::vector<int32_t>(kTestCount, ML_FAIL),
       L"Could not open Korvane High Definition Video Decoder Device.",
       false},
      {"fail.DtsDeviceOpen = 1\n",
       {0, 5},
       std::vector<int32_t>(kTestCount, ML_NOT_SEL),
       L"Korvane High Definition Video Decoder is occupied.",
       false},
      {"fail.DtsDeviceOpen = 0, 6\n",
       {0, 7},
       {ML_PASS, 6, 6, 6, ML_FAIL, 6, ML_FAIL, ML_FAIL},
       nullptr,
       true,
       true},
      {"fail.DtsDeviceOpen = 0, 1\n",
       {0, 5},
       {ML_PASS, 6, 6, 6, 6, 6, 6, 6},
       L"Korvane High Definition Video Decoder is occupied.",
       false},
  };
  for (const auto& c : cases) {
    Start();
    backend_.boxes.clear();
    Tick(c.ticked);
    // Scripted after Start, whose own opens would otherwise use up the entries.
    Profile(c.script);
    StartTests();
    EXPECT_EQ(Results(), c.results) << c.script;
    EXPECT_EQ(Page().m_listTests.GetCheck(4) != FALSE, c.row4_ticked) << c.script;
    EXPECT_EQ(Page().m_listTests.GetCheck(6) != FALSE, c.row6_ticked) << c.script;
    // A null message checks nothing about the boxes.
    if (c.message != nullptr) {
      ASSERT_EQ(backend_.boxes.size(), 1u) << c.script;
      EXPECT_EQ(backend_.boxes[0].text, c.message);
      EXPECT_EQ(backend_.boxes[0].caption, L"Diagnostics");
    }
    EXPECT_EQ(g_hDevice, 0u);
    // Sheet and board are both renewed, so the next Start meets a working board.
    sheet_.reset();
    krvn::emu::ResetBoard();
  }
}

TEST_F(SheetTest, ClickingARowShowsItsDescription) {
  Start();
  ASSERT_TRUE(krvn::mfc::ClickListItem(Page().m_listTests, 3));
  CString text;
  Page().m_editDescription.GetWindowText(text);
  EXPECT_EQ(text,
            L"This test runs basic memory tests on the Korvane High Definition Video Hardware "
            L"Decoder.");
}

TEST_F(SheetTest, OpenLogFileWithoutALog) {
  Start();
  // The log directory may remain from an earlier run, and a log in it would be opened instead of
  // bringing up the message.
  std::system("rm -rf \"$TMPDIR\"/krvn-*");
  ASSERT_TRUE(krvn::mfc::ClickButton(&Page(), IDC_OPEN_LOG));
  ASSERT_EQ(backend_.boxes.size(), 1u);
  EXPECT_EQ(backend_.boxes[0].text, L"Log file does not exist. Please run a test first.");
}

// With no program for text files the shell opens nothing and says nothing: the page says so,
// and where the log is.
TEST_F(SheetTest, OpenLogFileWithoutAProgramSaysWhereTheLogIs) {
  Start();
  Tick({0});
  StartTests();
  backend_.boxes.clear();
  // Copied into a string, since setenv may invalidate the memory getenv points to.
  const std::string path = std::getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  setenv("KRVN_SHELL_OPEN", "", 1);
  const bool clicked = krvn::mfc::ClickButton(&Page(), IDC_OPEN_LOG);
  // The environment is restored before the assertions, because a failing ASSERT returns at once
  // and would leave later tests in this process without a usable PATH.
  setenv("PATH", path.c_str(), 1);
  unsetenv("KRVN_SHELL_OPEN");
  ASSERT_TRUE(clicked);
  ASSERT_EQ(backend_.boxes.size(), 1u);
  EXPECT_EQ(backend_.boxes[0].text,
            L"No program is associated with the log file. Please open it with a text editor:\n" +
                LogFilePath());
  EXPECT_EQ(backend_.boxes[0].caption, L"Diagnostics");
}

}  // namespace
}  // namespace quentor_test
