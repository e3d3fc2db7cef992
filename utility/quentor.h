// Quentor's windows: the application, the main property sheet and its three pages, and the
// process-wide pointers through which the pages look at each other.
//
// Everything runs on the user-interface thread. A page that has no window yet counts as idle.
// The busy flags (m_bTestRunning, m_bUpdating, m_bMonitoring) keep two pages from using the one
// device handle at the same time, also through the modal loops of message boxes.
#ifndef KRVN_UTILITY_QUENTOR_H_
#define KRVN_UTILITY_QUENTOR_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "devicelib/krvDIL.h"
#include "platform/afxwin.h"
#include "utility/device_info.h"
#include "utility/hardware_tests.h"
#include "utility/log_file.h"
#include "utility/messages.h"
#include "utility/page_controls.h"
#include "utility/resource.h"

inline constexpr UINT WM_DETECTDEVICE = WM_APP + 101;

class CMainSheet;
class CPropPageDiagnostics;
class CPropPageInformation;
class CPropPageMonitor;

extern CMainSheet* g_pMainSheet;
extern CPropPageDiagnostics* g_pDiagnosticsPage;
extern CPropPageInformation* g_pInformationPage;
extern CPropPageMonitor* g_pMonitorPage;

// Registers the dialog templates 103, 104 and 105.
void RegisterQuentorDialogs();

// The Diagnostics page: the test list, the runner, the log, and the start-up discovery.
class CPropPageDiagnostics : public CPropertyPage {
 public:
  CPropPageDiagnostics();

  CListCtrl m_listTests;
  CButton m_btnSelectAll, m_btnClearAll, m_btnStop, m_btnStart, m_btnOpenLog;
  CEdit m_editDescription;
  bool m_bTestRunning = false;
  bool m_bInfoValid = false;
  DeviceInfo m_info{};
  DtsDeviceHandle m_hDevice = 0;
  uint32_t m_dwFrameCrc[kFrameCount] = {};
  int32_t m_nResult[kTestCount];
  CButton m_groupTests, m_groupInformation;
  // Where the last run's log went; empty before a run and when it could not be written.
  std::wstring m_strLogFile;
  // Why the last run's log could not be written (the file and the reason), for the command line.
  std::wstring m_strLogProblem;

  void InitPageControls(bool disabled);
  // The page's controls, each with the text it shows.
  std::vector<PageControl> Controls();
  void RunSelectedTests();
  void OnSelectAll();
  void OnClearAll();
  void OnStartTest();
  void OnOpenLogFile();
  // What Open Log File does. Returns the shell's result (above 32 when a viewer was started), or
  // 0 when there is no log, which the page has then said.
  INT_PTR OpenLogFile();

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnInitDialog() override;
  LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override;
  int OnCreate(LPCREATESTRUCT create);
  void OnClickList(NMHDR* header, LRESULT* result);
  void OnItemChangedList(NMHDR* header, LRESULT* result);

 private:
  void SetResult(int row, int32_t code);
  // Runs the ticked tests on a thread of their own and returns when they are done, answering
  // the window's messages meanwhile (see page_diagnostics.cc).
  void RunTestsAnswering();
  static DWORD WINAPI RunTestsThread(LPVOID page);
  // Handles what waits in this thread's queue: paint, moves, the platform's checks that the
  // program still responds, and the run thread's requests to the page's controls.
  void KeepAnswering();
  DECLARE_MESSAGE_MAP()
};

// The Information page: versions and board facts, with Refresh.
class CPropPageInformation : public CPropertyPage {
 public:
  CPropPageInformation();

  bool m_bUpdating = false;
  CStatic m_staticHeader, m_staticVersion, m_groupSoftware, m_groupHardware;
  CStatic m_labelProduct, m_valueProduct, m_labelDriver, m_valueDriver, m_labelLibrary,
      m_valueLibrary, m_labelFirmware, m_valueFirmware, m_labelGuid, m_valueGuid, m_labelDecoder,
      m_valueDecoder, m_labelBoard, m_valueBoard, m_labelRevision, m_valueRevision, m_labelSerial,
      m_valueSerial;
  CButton m_btnRefresh;

  void ShowLabels(bool refresh_disabled);
  std::vector<PageControl> Controls();
  void OnRefresh();

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnInitDialog() override;
  int OnCreate(LPCREATESTRUCT create);

 private:
  void ShowValues(const DeviceInfo& info);
  DECLARE_MESSAGE_MAP()
};

// Takes the start-up snapshot into the Diagnostics page's m_info. Returns 0.
int CollectDeviceInfo(CPropPageDiagnostics* page);

// The Monitor page: the driver's running statistics every 2 seconds.
class CPropPageMonitor : public CPropertyPage {
 public:
  CPropPageMonitor();

  bool m_bMonitoring = false;
  DtsDeviceHandle m_hDevice = 0;
  UINT_PTR m_nTimer = 0;
  uint32_t m_dwPrevCaptured = 0;
  uint32_t m_dwPrevInputCount = 0;
  uint64_t m_qwPrevInputBytes = 0;
  uint32_t m_dwPeakWhole = 0;
  uint32_t m_dwPeakFrac = 0;
  DriverStats m_stats{};
  int64_t m_tStart = 0;
  CButton m_btnStart, m_btnStop;
  CStatic m_staticElapsed;
  CListCtrl m_listStats;

  void StopMonitor();
  void OnStartMonitor();
  void OnStopMonitor();
  int32_t RefreshStatistics();
  // Shows m_stats in the list and moves the previous counters and the peak on.
  void ShowStatistics();

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnInitDialog() override;
  int OnCreate(LPCREATESTRUCT create);
  void OnTimer(UINT_PTR id);

 private:
  void ResetCounters();
  DECLARE_MESSAGE_MAP()
};

class CMainSheet : public CPropertySheet {
 public:
  CMainSheet();

  HICON m_hIcon;
  CPropPageDiagnostics m_pageDiagnostics;
  CPropPageMonitor m_pageMonitor;
  CPropPageInformation m_pageInformation;
  bool m_bDevicePresent = false;
  bool m_bDriverAvailable = false;
  bool m_bDeviceError = false;
  int32_t m_nBoardGeneration = 0;
  LPCWSTR m_pszText[kMessageCount];

  // Finds the board; `page_handle` is the Diagnostics page's copy of the device handle.
  int32_t DetectDevice(DtsDeviceHandle* page_handle);
  // The sheet and page flags of start-up: no Help, no Apply.
  void ApplySheetFlags();

 protected:
  BOOL OnInitDialog() override;
  int OnCreate(LPCREATESTRUCT create);
  DECLARE_MESSAGE_MAP()
};

class CQuentorApp : public CWinApp {
 public:
  CQuentorApp();
  BOOL InitInstance() override;
};

#endif  // KRVN_UTILITY_QUENTOR_H_
