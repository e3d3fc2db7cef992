#include "utility/device_access.h"
#include "utility/quentor.h"

namespace {

LPCWSTR Text(int index) {
  return g_pMainSheet != nullptr ? g_pMainSheet->m_pszText[index] : g_pszMessageDefaults[index];
}

// Opens the device for reading its facts; shows why when it cannot. True when open.
bool OpenForFacts(CWnd* owner) {
  DtsDeviceHandle handle = 0;
  const int32_t status = OpenDevice(kModeRegisters, &handle);
  if (status == kStatusInUse) {
    owner->MessageBox(Text(ML_DEV_OCCUPIED));
    return false;
  }
  if (handle == 0) {
    owner->MessageBox(Text(ML_DEV_OPEN_FAILED));
    return false;
  }
  return true;
}

}  // namespace

int CollectDeviceInfo(CPropPageDiagnostics* page) {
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
  DDX_Control(dx, IDC_INFO_HEADER, m_staticHeader);
  DDX_Control(dx, IDC_INFO_VERSION, m_staticVersion);
  DDX_Control(dx, IDC_SW_GROUP, m_groupSoftware);
  DDX_Control(dx, IDC_HW_GROUP, m_groupHardware);
  DDX_Control(dx, IDC_LABEL_PRODUCT, m_labelProduct);
  DDX_Control(dx, IDC_PRODUCT_VERSION, m_valueProduct);
  DDX_Control(dx, IDC_LABEL_DRIVER, m_labelDriver);
  DDX_Control(dx, IDC_DRIVER_VERSION, m_valueDriver);
  DDX_Control(dx, IDC_LABEL_LIBRARY, m_labelLibrary);
  DDX_Control(dx, IDC_LIBRARY_VERSION, m_valueLibrary);
  DDX_Control(dx, IDC_LABEL_FIRMWARE, m_labelFirmware);
  DDX_Control(dx, IDC_FIRMWARE_VERSION, m_valueFirmware);
  DDX_Control(dx, IDC_LABEL_GUID, m_labelGuid);
  DDX_Control(dx, IDC_FILTER_GUID, m_valueGuid);
  DDX_Control(dx, IDC_LABEL_DECODER, m_labelDecoder);
  DDX_Control(dx, IDC_DECODER_NAME, m_valueDecoder);
  DDX_Control(dx, IDC_LABEL_BOARD, m_labelBoard);
  DDX_Control(dx, IDC_BOARD_TYPE, m_valueBoard);
  DDX_Control(dx, IDC_LABEL_REVISION, m_labelRevision);
  DDX_Control(dx, IDC_REVISION_ID, m_valueRevision);
  DDX_Control(dx, IDC_LABEL_SERIAL, m_labelSerial);
  DDX_Control(dx, IDC_SERIAL_NUMBER, m_valueSerial);
  DDX_Control(dx, IDC_REFRESH, m_btnRefresh);
}

int CPropPageInformation::OnCreate(LPCREATESTRUCT create) {
  if (CPropertyPage::OnCreate(create) == -1) return -1;
  g_pInformationPage = this;
  return 0;
}

void CPropPageInformation::ShowLabels(bool refresh_disabled) {
  m_staticHeader.SetWindowText(Text(ML_INFO_HEADER));
  WCHAR line[256];
  wsprintfW(line, L"%s: %d.%d.%d.%d\n", Text(ML_INFO_SW_VER), 2, 4, 0, 0);
  m_staticVersion.SetWindowText(line);
  m_groupSoftware.SetWindowText(Text(ML_INFO_SW_DETAILS));
  m_groupHardware.SetWindowText(Text(ML_INFO_HW_DETAILS));
  m_labelProduct.SetWindowText(Text(ML_INFO_PRODUCT_VER));
  m_labelDriver.SetWindowText(Text(ML_INFO_DRIVER_VER));
  m_labelLibrary.SetWindowText(Text(ML_INFO_API_VER));
  m_labelFirmware.SetWindowText(Text(ML_INFO_FW_VER));
  m_labelGuid.SetWindowText(Text(ML_INFO_FILTER_GUID));
  m_labelDecoder.SetWindowText(Text(ML_INFO_DECODER_NAME));
  m_labelBoard.SetWindowText(Text(ML_INFO_BOARD_TYPE));
  m_labelRevision.SetWindowText(Text(ML_INFO_REVISION_ID));
  m_labelSerial.SetWindowText(Text(ML_INFO_SERIAL_NUMBER));
  for (CStatic* value :
       {&m_valueProduct, &m_valueDriver, &m_valueLibrary, &m_valueFirmware, &m_valueGuid,
        &m_valueDecoder, &m_valueBoard, &m_valueRevision, &m_valueSerial}) {
    value->SetWindowText(L"");
  }
  m_btnRefresh.SetWindowText(Text(ML_INFO_REFRESH));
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
