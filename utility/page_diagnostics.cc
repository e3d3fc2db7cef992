#include "platform/shellapi.h"
#include "utility/device_access.h"
#include "utility/page_controls.h"
#include "utility/quentor.h"

namespace {

// The test list's columns in dialog units: 200 and 164 pixels in the shell's dialog font at
// 96 DPI, the list's width together.
constexpr LONG kSynopsisWidth = 133;
constexpr LONG kResultsWidth = 109;

}  // namespace

BEGIN_MESSAGE_MAP(CPropPageDiagnostics, CPropertyPage)
ON_WM_CREATE()
ON_BN_CLICKED(IDC_SELECT_ALL, &CPropPageDiagnostics::OnSelectAll)
ON_BN_CLICKED(IDC_CLEAR_ALL, &CPropPageDiagnostics::OnClearAll)
ON_BN_CLICKED(IDC_START_TEST, &CPropPageDiagnostics::OnStartTest)
ON_BN_CLICKED(IDC_OPEN_LOG, &CPropPageDiagnostics::OnOpenLogFile)
ON_NOTIFY(NM_CLICK, IDC_TEST_LIST, &CPropPageDiagnostics::OnClickList)
ON_NOTIFY(LVN_ITEMCHANGED, IDC_TEST_LIST, &CPropPageDiagnostics::OnItemChangedList)
END_MESSAGE_MAP()

CPropPageDiagnostics::CPropPageDiagnostics() : CPropertyPage(IDD_DIAGNOSTICS) {
  for (auto& result : m_nResult) result = ML_NOT_SEL;
}

std::vector<PageControl> CPropPageDiagnostics::Controls() {
  return {
      {IDC_TEST_LIST, &m_listTests, kOwnText},
      {IDC_SELECT_ALL, &m_btnSelectAll, ML_DIAG_SEL_ALL},
      {IDC_CLEAR_ALL, &m_btnClearAll, ML_DIAG_UNSEL_ALL},
      {IDC_STOP, &m_btnStop, kOwnText},
      {IDC_START_TEST, &m_btnStart, ML_DIAG_START},
      {IDC_OPEN_LOG, &m_btnOpenLog, ML_DIAG_LOG},
      {IDC_DESCRIPTION, &m_editDescription, ML_DIAG_VER_COMP_INFO},
      {IDC_TESTS_GROUP, &m_groupTests, ML_DIAG_TESTS},
      {IDC_INFORMATION_GROUP, &m_groupInformation, ML_DIAG_INFORMATION},
  };
}

void CPropPageDiagnostics::DoDataExchange(CDataExchange* dx) {
  CPropertyPage::DoDataExchange(dx);
  ExchangeControls(dx, Controls());
}

int CPropPageDiagnostics::OnCreate(LPCREATESTRUCT create) {
  if (CPropertyPage::OnCreate(create) == -1) return -1;
  g_pDiagnosticsPage = this;
  return 0;
}

BOOL CPropPageDiagnostics::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  InitPageControls(false);
  PostMessage(WM_DETECTDEVICE);
  return TRUE;
}

void CPropPageDiagnostics::InitPageControls(bool disabled) {
  SetWindowText(PageText(ML_DIAG_TITLE));
  ShowControlTexts(Controls());

  m_listTests.DeleteAllItems();
  m_listTests.SetExtendedStyle(m_listTests.GetExtendedStyle() | LVS_EX_CHECKBOXES);
  // The set-up runs again for the disabled state; the columns are made only once so the list
  // does not grow a second pair.
  // The columns are as wide as the list at every DPI: their widths are in dialog units.
  if (m_listTests.GetColumnCount() == 0) {
    RECT synopsis{0, 0, kSynopsisWidth, 0}, results{0, 0, kResultsWidth, 0};
    MapDialogRect(&synopsis);
    MapDialogRect(&results);
    m_listTests.InsertColumn(0, PageText(ML_DIAG_SYNOPSIS), LVCFMT_LEFT, synopsis.right);
    m_listTests.InsertColumn(1, PageText(ML_DIAG_RESULTS), LVCFMT_LEFT, results.right);
  }
  for (int row = 0; row < kTestCount; ++row) {
    m_listTests.InsertItem(row, PageText(ML_DIAG_VER_COMP + row));
  }

  m_btnSelectAll.EnableWindow(!disabled);
  m_btnClearAll.EnableWindow(!disabled);
  m_btnStop.EnableWindow(FALSE);
  m_btnStart.EnableWindow(!disabled);
  m_btnOpenLog.EnableWindow(!disabled);
}

LRESULT CPropPageDiagnostics::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DETECTDEVICE && g_pMainSheet != nullptr) {
    CMainSheet* sheet = g_pMainSheet;
    const int32_t result = sheet->DetectDevice(&m_hDevice);
    if (result == 0) {
      sheet->m_bDeviceError = false;
      CollectDeviceInfo(this);
    } else {
      LPCWSTR text = nullptr;
      if (result == kStatusInUse) {
        text = sheet->m_pszText[ML_DEV_OCCUPIED];
      } else if (!sheet->m_bDevicePresent) {
        text = sheet->m_pszText[ML_DEV_NOT_FOUND];
      } else if (!sheet->m_bDriverAvailable) {
        text = sheet->m_pszText[ML_DEV_NOT_INSTALL];
      }
      if (text != nullptr) MessageBox(text, sheet->m_pszText[ML_DIAG_TITLE], MB_OK);
      InitPageControls(true);
      sheet->m_bDeviceError = true;
    }
  }
  return CPropertyPage::WindowProc(message, wparam, lparam);
}

void CPropPageDiagnostics::OnClickList(NMHDR*, LRESULT* result) {
  POSITION position = m_listTests.GetFirstSelectedItemPosition();
  if (position != nullptr) {
    const int row = m_listTests.GetNextSelectedItem(position);
    if (row >= 0 && row < kTestCount) {
      m_editDescription.SetWindowText(PageText(ML_DIAG_VER_COMP_INFO + row));
    }
  }
  *result = 0;
}

void CPropPageDiagnostics::OnItemChangedList(NMHDR*, LRESULT* result) { *result = 0; }

void CPropPageDiagnostics::OnSelectAll() {
  for (int row = 0; row < kTestCount; ++row) {
    m_listTests.SetCheck(row, TRUE);
    m_listTests.SetItemText(row, 1, L"");
  }
}

void CPropPageDiagnostics::OnClearAll() {
  for (int row = 0; row < kTestCount; ++row) {
    m_listTests.SetCheck(row, FALSE);
    m_listTests.SetItemText(row, 1, L"");
  }
}

void CPropPageDiagnostics::OnStartTest() {
  if (g_pMonitorPage != nullptr && g_pMonitorPage->m_bMonitoring) {
    if (MessageBox(L"Do you want stop monitor?", L"Diagnostics", MB_YESNO) != IDYES) {
      OnClearAll();
      return;
    }
    g_pMonitorPage->StopMonitor();
    Sleep(200);
  }
  if (g_pInformationPage != nullptr && g_pInformationPage->m_bUpdating) {
    MessageBox(L"Please waite information update.", L"Diagnostics", MB_OK);
    return;
  }
  if (!m_bTestRunning) {
    // The window keeps answering between the tests, but takes no input until the run is over:
    // nothing may start a second run or end the sheet under this one.
    CWnd* sheet = GetParent();
    if (sheet != nullptr) sheet->EnableWindow(FALSE);
    RunTestsAnswering();
    if (sheet != nullptr) sheet->EnableWindow(TRUE);
    m_strLogProblem.clear();
    m_strLogFile = WriteLogFile(m_info, m_nResult, &m_strLogProblem);
    m_btnOpenLog.EnableWindow(TRUE);
  }
}

void CPropPageDiagnostics::SetResult(int row, int32_t code) {
  m_nResult[row] = code;
  m_listTests.SetItemText(row, 1, PageText(code));
}

// A run through a slow board takes tens of seconds, and one test alone may take longer than the
// platform waits before it calls a window not responding and greys it out. So the tests run on
// a thread of their own, in their order, and this thread answers the window meanwhile; the run
// thread's list updates and message boxes come here as the platform's cross-thread messages.
// Start Test still returns only when the run is over.
void CPropPageDiagnostics::RunTestsAnswering() {
  HANDLE thread = CreateThread(nullptr, 0, &RunTestsThread, this, 0, nullptr);
  if (thread == nullptr) {
    RunSelectedTests();
    return;
  }
  while (MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
    KeepAnswering();
  }
  CloseHandle(thread);
}

DWORD WINAPI CPropPageDiagnostics::RunTestsThread(LPVOID page) {
  static_cast<CPropPageDiagnostics*>(page)->RunSelectedTests();
  return 0;
}

void CPropPageDiagnostics::KeepAnswering() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE) && message.message != WM_QUIT &&
         PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void CPropPageDiagnostics::RunSelectedTests() {
  auto ticked = [&](int row) { return m_listTests.GetCheck(row) != FALSE; };
  auto pass_fail = [](int32_t status) { return status == 0 ? ML_PASS : ML_FAIL; };
  for (auto& result : m_nResult) result = ML_NOT_SEL;
  const int32_t generation = g_pMainSheet != nullptr ? g_pMainSheet->m_nBoardGeneration : 0;

  // Register phase: the device open in mode 1.
  if (ticked(0) || ticked(1) || ticked(2) || ticked(3)) {
    const int32_t status = OpenDevice(kModeRegisters, &m_hDevice);
    if (status == kStatusInUse) {
      MessageBox(PageText(ML_DEV_OCCUPIED), PageText(ML_DIAG_TITLE), MB_OK);
      return;
    }
    if (status != 0) {
      MessageBox(PageText(ML_DEV_OPEN_FAILED), PageText(ML_DIAG_TITLE), MB_OK);
      for (int row = 0; row < kTestCount; ++row) SetResult(row, ML_FAIL);
      return;
    }
    m_bTestRunning = true;
  }
  SetResult(0, ticked(0) ? pass_fail(TestVersionCompatibility(m_info)) : ML_NOT_SEL);
  SetResult(1, ticked(1) ? pass_fail(TestControlRegisters()) : ML_NOT_SEL);
  if (ticked(2)) {
    SetResult(2, generation == 0 ? ML_NOT_SUPPORT_D : pass_fail(TestNonVolatileMemory()));
  } else {
    SetResult(2, ML_NOT_SEL);
  }
  SetResult(3, ticked(3) ? pass_fail(TestDdrMemory()) : ML_NOT_SEL);
  if (m_bTestRunning) {
    CloseDevice();
    m_bTestRunning = false;
  }

  // Decoder phase: the device open in mode 0, which loads the decoder firmware.
  if (ticked(4) || ticked(5) || ticked(6) || ticked(7)) {
    const int32_t status = OpenDevice(kModeDecoder, &m_hDevice);
    if (status == kStatusInUse) {
      CloseDevice();
      m_bTestRunning = false;
      MessageBox(PageText(ML_DEV_OCCUPIED), PageText(ML_DIAG_TITLE), MB_OK);
      return;
    }
    if (status != 0) {
      m_listTests.SetCheck(4, TRUE);
      SetResult(4, ML_FAIL);
      SetResult(5, ticked(5) ? ML_FAIL : ML_NOT_SEL);
      if (ticked(6) || ticked(7)) {
        m_listTests.SetCheck(6, TRUE);
        SetResult(6, ML_FAIL);
      } else {
        SetResult(6, ML_NOT_SEL);
      }
      SetResult(7, ticked(7) ? ML_FAIL : ML_NOT_SEL);
      CloseDevice();
      m_bTestRunning = false;
      return;
    }
    m_bTestRunning = true;
  }
  SetResult(4, ticked(4) ? ML_PASS : ML_NOT_SEL);
  SetResult(5, ticked(5) ? pass_fail(TestInputDma(m_hDevice)) : ML_NOT_SEL);
  if (ticked(6) || ticked(7)) {
    // The checksum test judges the frames of this one, so it always comes along.
    m_listTests.SetCheck(6, TRUE);
    SetResult(6, pass_fail(TestOutputDma(m_hDevice, m_dwFrameCrc)));
  } else {
    SetResult(6, ML_NOT_SEL);
  }
  if (ticked(7)) {
    SetResult(7, ticked(6) ? pass_fail(TestOutputDmaCrc(m_dwFrameCrc)) : ML_NOT_SEL_ODMA);
  } else {
    SetResult(7, ML_NOT_SEL);
  }
  CloseDevice();
  m_bTestRunning = false;
}

void CPropPageDiagnostics::OnOpenLogFile() { OpenLogFile(); }

INT_PTR CPropPageDiagnostics::OpenLogFile() {
  WCHAR directory[MAX_PATH];
  LogDirectory(directory);
  CreateDirectoryW(directory, nullptr);
  const std::wstring log = std::wstring(directory) + L"Diagnostic_Log.txt";
  HANDLE file = CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    MessageBox(PageText(ML_DIAG_LOG_NOT_EXIST), PageText(ML_DIAG_TITLE), MB_OK);
    return 0;
  }
  CloseHandle(file);
  const auto shown = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", log.c_str(), nullptr, L"", SW_SHOW));
  // Without a program for text files the shell opens nothing and says nothing itself.
  if (shown == SE_ERR_NOASSOC) {
    const std::wstring text = std::wstring(PageText(ML_DIAG_LOG_NO_PROGRAM)) + L"\n" + log;
    MessageBox(text.c_str(), PageText(ML_DIAG_TITLE), MB_OK | MB_ICONINFORMATION);
  }
  return shown;
}
