/*
 * Reads the board's facts in a short device session (open, read, close) and shows them beside
 * their labels. CollectDeviceInfo does this for the Diagnostics page and stores the result there;
 * when the Information page is set up, it shows that snapshot if it is marked valid and otherwise
 * reads the device itself through OnRefresh. A refresh gives way to a running test, and to the
 * monitor unless the user agrees to stop it. Every OpenForFacts that returns true must be paired
 * with a CloseDevice.
 */
#include "utility/device_access.h"
#include "utility/page_controls.h"
#include "utility/quentor.h"

namespace {

// Opens the device for reading its facts; shows why when it cannot. True when open.
bool OpenForFacts(CWnd* owner) {
  DtsDeviceHandle handle = 0;
  const int32_t status = OpenDevice(kModeRegisters, &handle);
  if (status == kStatusInUse) {
    owner->MessageBox(PageText(ML_DEV_OCCUPIED));
    return false;
  }
  if (handle == 0) {
    owner->MessageBox(PageText(ML_DEV_OPEN_FAILED));
    return false;
  }
  return true;
}

}  // namespace

int CollectDeviceInfo(CPropPageDiagnostics* page) {
  // A failed open leaves m_info and m_bInfoValid as they were. The result is 0 either way, so the
  // flag is what tells whether the snapshot can be shown.
  if (!OpenForFacts(page)) return 0;
  ReadDeviceFacts(&page->m_info);
  CloseDevice();
  page->m_bInfoValid = true;
  return 0;
}

BEGIN_MESSAGE_MAP(CPropPageInformation, CPropertyPage)
ON_WM_CREATE()
ON_BN_CLICKED(IDC_REFRESH, &CPropPageInformation::OnRefresh)
END_MESSAGE_MAP()

CPropPageInformation::CPropPageInformation() : CPropertyPage(IDD_INFORMATION) {}

void CPropPageInformation::DoDataExchange(CDataExchange* dx) {
  CPropertyPage::DoDataExchange(dx);
  ExchangeControls(dx, Controls());
}

// The values are blank until the board's facts are read; the version line is made here.
std::vector<PageControl> CPropPageInformation::Controls() {
  return {
      {IDC_INFO_HEADER, &m_staticHeader, ML_INFO_HEADER},
      {IDC_INFO_VERSION, &m_staticVersion, kOwnText},
      {IDC_SW_GROUP, &m_groupSoftware, ML_INFO_SW_DETAILS},
      {IDC_HW_GROUP, &m_groupHardware, ML_INFO_HW_DETAILS},
      {IDC_LABEL_PRODUCT, &m_labelProduct, ML_INFO_PRODUCT_VER},
      {IDC_PRODUCT_VERSION, &m_valueProduct, kOwnText},
      {IDC_LABEL_DRIVER, &m_labelDriver, ML_INFO_DRIVER_VER},
      {IDC_DRIVER_VERSION, &m_valueDriver, kOwnText},
      {IDC_LABEL_LIBRARY, &m_labelLibrary, ML_INFO_API_VER},
      {IDC_LIBRARY_VERSION, &m_valueLibrary, kOwnText},
      {IDC_LABEL_FIRMWARE, &m_labelFirmware, ML_INFO_FW_VER},
      {IDC_FIRMWARE_VERSION, &m_valueFirmware, kOwnText},
      {IDC_LABEL_GUID, &m_labelGuid, ML_INFO_FILTER_GUID},
      {IDC_FILTER_GUID, &m_valueGuid, kOwnText},
      {IDC_LABEL_DECODER, &m_labelDecoder, ML_INFO_DECODER_NAME},
      {IDC_DECODER_NAME, &m_valueDecoder, kOwnText},
      {IDC_LABEL_BOARD, &m_labelBoard, ML_INFO_BOARD_TYPE},
      {IDC_BOARD_TYPE, &m_valueBoard, kOwnText},
      {IDC_LABEL_REVISION, &m_labelRevision, ML_INFO_REVISION_ID},
      {IDC_REVISION_ID, &m_valueRevision, kOwnText},
      {IDC_LABEL_SERIAL, &m_labelSerial, ML_INFO_SERIAL_NUMBER},
      {IDC_SERIAL_NUMBER, &m_valueSerial, kOwnText},
      {IDC_REFRESH, &m_btnRefresh, ML_INFO_REFRESH},
  };
}

int CPropPageInformation::OnCreate(LPCREATESTRUCT create) {
  if (CPropertyPage::OnCreate(create) == -1) return -1;
  // Set only after the base class has succeeded, so the other pages, which test this pointer for
  // null, do not meet a page whose creation failed.
  g_pInformationPage = this;
  return 0;
}

void CPropPageInformation::ShowLabels(bool refresh_disabled) {
  ShowControlTexts(Controls());
  WCHAR line[256];
  wsprintfW(line, L"%s: %d.%d.%d.%d\n", PageText(ML_INFO_SW_VER), 2, 4, 0, 0);
  m_staticVersion.SetWindowText(line);
  // These entries are kOwnText, which ShowControlTexts skips, so they are blanked here; otherwise
  // the template's texts would stay when no facts can be read.
  for (CStatic* value :
       {&m_valueProduct, &m_valueDriver, &m_valueLibrary, &m_valueFirmware, &m_valueGuid,
        &m_valueDecoder, &m_valueBoard, &m_valueRevision, &m_valueSerial}) {
    value->SetWindowText(L"");
  }
  m_btnRefresh.EnableWindow(!refresh_disabled);
}

void CPropPageInformation::ShowValues(const DeviceInfo& info) {
  m_valueProduct.SetWindowText(kProductVersion);
  m_valueDriver.SetWindowText(info.szDriverVersion);
  m_valueLibrary.SetWindowText(info.szLibraryVersion);
  m_valueFirmware.SetWindowText(info.szFirmwareVersion);
  m_valueGuid.SetWindowText(kFilterGuidText);
  m_valueDecoder.SetWindowText(info.szDecoderName);
  m_valueBoard.SetWindowText(info.szBoardType);
  m_valueRevision.SetWindowText(info.szRevisionId);
  m_valueSerial.SetWindowText(info.szSerialNumber);
}

BOOL CPropPageInformation::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  const bool device_error = g_pMainSheet != nullptr && g_pMainSheet->m_bDeviceError;
  ShowLabels(device_error);
  // After a device error the page stays at blank values with Refresh disabled, and the device is
  // not tried again here.
  if (device_error) return TRUE;
  if (g_pDiagnosticsPage != nullptr && g_pDiagnosticsPage->m_bInfoValid) {
    ShowValues(g_pDiagnosticsPage->m_info);
  } else {
    OnRefresh();
  }
  return TRUE;
}

void CPropPageInformation::OnRefresh() {
  if (g_pDiagnosticsPage != nullptr && g_pDiagnosticsPage->m_bTestRunning) {
    MessageBox(L"Please waite diagnostics test complete.", L"Information", MB_OK);
    return;
  }
  if (g_pMonitorPage != nullptr && g_pMonitorPage->m_bMonitoring) {
    if (MessageBox(L"Do you want stop monitor?", L"Information", MB_YESNO) != IDYES) return;
    g_pMonitorPage->StopMonitor();
    Sleep(200);
  }
  // Raised before the open, because the message boxes in OpenForFacts keep messages flowing;
  // OnStartTest and OnStartMonitor refuse while it is set. Every return below must lower it, or
  // both would stay refused.
  m_bUpdating = true;
  if (!OpenForFacts(this)) {
    m_bUpdating = false;
    return;
  }
  DeviceInfo info{};
  ReadDeviceFacts(&info);
  ShowValues(info);
  CloseDevice();
  m_bUpdating = false;
}
