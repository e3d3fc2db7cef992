/*
 * Builds the two-tab main window and finds out whether the decoder card and its driver can be
 * used. InitInstance prepares the common controls and dialogs, then runs a CMainSheet modally; the
 * sheet's constructor loads the message texts, which OnInitDialog later puts on the title and
 * tabs. DetectDevice first tries to open the device, and if that fails it searches the installed
 * hardware and probes the driver. Its findings stay in the sheet's flags, so a caller can tell a
 * missing card from a missing driver.
 */
#include <cstring>
#include <vector>

#include "platform/commctrl.h"
#include "platform/setupapi.h"
#include "utility/device_access.h"
#include "utility/quentor.h"

CMainSheet* g_pMainSheet = nullptr;
CPropPageDiagnostics* g_pDiagnosticsPage = nullptr;
CPropPageInformation* g_pInformationPage = nullptr;
CPropPageMonitor* g_pMonitorPage = nullptr;

BEGIN_MESSAGE_MAP(CMainSheet, CPropertySheet)
ON_WM_CREATE()
END_MESSAGE_MAP()

CMainSheet::CMainSheet() : CPropertySheet(L"Quentor", nullptr, 0) {
  // A sheet can be built without an application object; it then has no icon.
  m_hIcon = AfxGetApp() != nullptr ? AfxGetApp()->LoadIcon(IDR_MAINFRAME) : nullptr;
  // The order fixes the tab positions: OnInitDialog renames tab 0 as diagnostics and tab 1 as
  // information.
  AddPage(&m_pageDiagnostics);
  AddPage(&m_pageInformation);
  SetActivePage(0);
  m_bDevicePresent = m_bDriverAvailable = m_bDeviceError = false;
  m_nBoardGeneration = 0;
  // Gives each entry a valid text before the loader replaces any.
  for (int i = 0; i < kMessageCount; ++i) m_pszText[i] = g_pszMessageDefaults[i];
  LoadMessageTexts(m_pszText);
  g_pMainSheet = this;
}

// Removes the Help and Apply buttons. It only sets and clears bits, so running it both before
// DoModal and in OnCreate does no harm.
void CMainSheet::ApplySheetFlags() {
  m_psh.dwFlags &= ~PSH_HASHELP;
  m_psh.dwFlags |= PSH_NOAPPLYNOW;
  m_pageDiagnostics.m_psp.dwFlags &= ~PSP_HASHELP;
  m_pageMonitor.m_psp.dwFlags &= ~PSP_HASHELP;
  m_pageInformation.m_psp.dwFlags &= ~PSP_HASHELP;
}

int CMainSheet::OnCreate(LPCREATESTRUCT create) {
  if (CPropertySheet::OnCreate(create) == -1) return -1;
  g_pMainSheet = this;
  ApplySheetFlags();
  return 0;
}

BOOL CMainSheet::OnInitDialog() {
  const BOOL result = CPropertySheet::OnInitDialog();
  SetIcon(m_hIcon, TRUE);
  SetIcon(m_hIcon, FALSE);
  SetTitle(m_pszText[ML_MAIN_TITLE]);
  if (CTabCtrl* tabs = GetTabControl()) {
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = const_cast<LPWSTR>(m_pszText[ML_DIAG_TITLE]);
    tabs->SetItem(0, &item);
    item.pszText = const_cast<LPWSTR>(m_pszText[ML_INFO_TITLE]);
    tabs->SetItem(1, &item);
  }
  return result;
}

// Returns 0 when the device opened, or when it did not but both card and driver were found. On
// kStatusOwnFailure, m_bDevicePresent set with m_bDriverAvailable clear means that the card is
// there but its driver could not be opened. The device is never left open on success: the handle
// is closed and zeroed.
int32_t CMainSheet::DetectDevice(DtsDeviceHandle* page_handle) {
  m_bDevicePresent = false;
  m_bDriverAvailable = false;
  const int32_t status = OpenDevice(kModeRegisters, page_handle);
  if (status == 0) {
    uint32_t id = 0, second = 0, third = 0;
    QueryHardwareType(&id, &second, &third);
    // An id that matches neither constant leaves the earlier generation in place.
    if (id == kDeviceIdFirstGeneration) m_nBoardGeneration = 0;
    if (id == kDeviceIdSecondGeneration) m_nBoardGeneration = 1;
    m_bDevicePresent = true;
    m_bDriverAvailable = true;
    CloseDevice();
    *page_handle = 0;
    m_pageDiagnostics.m_bTestRunning = false;
    return 0;
  }
  if (status == kStatusInUse) return kStatusInUse;

  HDEVINFO devices =
      SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  if (devices == INVALID_HANDLE_VALUE) return kStatusOwnFailure;
  SP_DEVINFO_DATA data;
  std::memset(&data, 0, sizeof data);
  data.cbSize = sizeof data;
  DWORD index = 0;
  for (; SetupDiEnumDeviceInfo(devices, index, &data); ++index) {
    DWORD size = 0;
    // With no buffer this call only reports the size needed, so its result is ignored. A size of 0
    // means the entry has no compatible ids.
    SetupDiGetDeviceRegistryPropertyW(devices, &data, SPDRP_COMPATIBLEIDS, nullptr, nullptr, 0,
                                      &size);
    if (size == 0) continue;
    // One spare character keeps the list terminated whatever the setup service wrote.
    std::vector<WCHAR> ids(size / sizeof(WCHAR) + 2, L'\0');
    if (!SetupDiGetDeviceRegistryPropertyW(devices, &data, SPDRP_COMPATIBLEIDS, nullptr,
                                           reinterpret_cast<PBYTE>(ids.data()), size, nullptr)) {
      continue;
    }
    // The property is a list of zero-terminated strings; this takes the first one only.
    const std::wstring first(ids.data());
    // 21 characters cover the vendor and device parts, so "PCI\VEN_7E2D&DEV_0A31&REV_02" still
    // matches.
    const std::wstring head = first.substr(0, 21);
    if (head == L"PCI\\VEN_7E2D&DEV_0A31" || head == L"PCI\\VEN_7E2D&DEV_0A33") {
      m_bDevicePresent = true;
      break;
    }
  }
  // ERROR_NO_MORE_ITEMS marks a normal end of the enumeration. It has to be read before the list
  // is destroyed, since that call may change the last error.
  if (!m_bDevicePresent && GetLastError() != ERROR_NO_MORE_ITEMS) {
    SetupDiDestroyDeviceInfoList(devices);
    return kStatusOwnFailure;
  }
  SetupDiDestroyDeviceInfoList(devices);
  if (!m_bDevicePresent) return kStatusOwnFailure;

  // Opens the driver by name just to learn whether it answers; the handle is closed at once.
  HANDLE probe = CreateFileW(L"\\\\.\\KrvnDcoder", GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (probe == INVALID_HANDLE_VALUE) {
    m_bDriverAvailable = false;
    return kStatusOwnFailure;
  }
  CloseHandle(probe);
  m_bDriverAvailable = true;
  return 0;
}

CQuentorApp::CQuentorApp() : CWinApp(L"Quentor") {}

BOOL CQuentorApp::InitInstance() {
  INITCOMMONCONTROLSEX controls;
  controls.dwSize = sizeof controls;
  controls.dwICC = ICC_WIN95_CLASSES;
  InitCommonControlsEx(&controls);
  CWinApp::InitInstance();
  AfxEnableControlContainer();
  RegisterQuentorDialogs();

  CMainSheet sheet;
  sheet.ApplySheetFlags();
  m_pMainWnd = nullptr;
  sheet.DoModal();
  // FALSE keeps the message loop from starting, so the program ends once the modal sheet is
  // closed.
  return FALSE;
}
