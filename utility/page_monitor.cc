/*
 * Polls the driver's statistics on a timer and shows them as totals, rates and a peak.
 * OnStartMonitor opens the device and starts the timer; each tick updates the elapsed time, and
 * RefreshStatistics fetches the counters that ShowStatistics compares with the previous tick's.
 * The device stays open between ticks, so StopMonitor, which the other pages call too, must run
 * before they open it for themselves.
 */
#include <cstring>
#include <ctime>

#include "utility/device_access.h"
#include "utility/page_controls.h"
#include "utility/quentor.h"

namespace {

// The index is the list row: ShowStatistics writes its values by the same numbers, 0 to 11, so
// moving a label means moving its set() call too.
constexpr LPCWSTR kRowLabels[12] = {
    L" Output Frame Rate",
    L" Frame Captured Count",
    L" Frame Drop Count",
    L" Input Count",
    L" Input Size",
    L" Throughput (Peak) MB//s",
    L" Input Busy Count",
    L" List (Rdy - Free)",
    L" Pause Count (Time)",
    L" Interrupts (Spurious)",
    L" HW Errors (Frame Drops)",
    L" Total PIB Flushes",
};
constexpr UINT_PTR kTimerId = 1;
// ShowStatistics divides by 2 to turn one period's growth into a per-second figure, so its
// divisors must change together with this period.
constexpr UINT kRefreshPeriodMs = 2000;

}  // namespace

BEGIN_MESSAGE_MAP(CPropPageMonitor, CPropertyPage)
ON_WM_CREATE()
ON_WM_TIMER()
ON_BN_CLICKED(IDC_START_MONITOR, &CPropPageMonitor::OnStartMonitor)
ON_BN_CLICKED(IDC_STOP_MONITOR, &CPropPageMonitor::OnStopMonitor)
END_MESSAGE_MAP()

CPropPageMonitor::CPropPageMonitor() : CPropertyPage(IDD_MONITOR) {}

void CPropPageMonitor::DoDataExchange(CDataExchange* dx) {
  CPropertyPage::DoDataExchange(dx);
  ExchangeControls(dx, {
                           {IDC_START_MONITOR, &m_btnStart, kOwnText},
                           {IDC_STOP_MONITOR, &m_btnStop, kOwnText},
                           {IDC_ELAPSED, &m_staticElapsed, kOwnText},
                           {IDC_STATS_LIST, &m_listStats, kOwnText},
                       });
}

int CPropPageMonitor::OnCreate(LPCREATESTRUCT create) {
  if (CPropertyPage::OnCreate(create) == -1) return -1;
  g_pMonitorPage = this;
  return 0;
}

BOOL CPropPageMonitor::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  m_listStats.InsertColumn(0, L"Monitors", LVCFMT_LEFT, 200);
  m_listStats.InsertColumn(1, L"Value", LVCFMT_LEFT, 164);
  for (int row = 0; row < 12; ++row) m_listStats.InsertItem(row, kRowLabels[row]);
  m_btnStart.EnableWindow(TRUE);
  m_btnStop.EnableWindow(FALSE);
  m_staticElapsed.SetWindowText(L"00:00:00");
  return TRUE;
}

void CPropPageMonitor::ResetCounters() {
  m_dwPrevCaptured = 0;
  m_dwPrevInputCount = 0;
  m_qwPrevInputBytes = 0;
  m_dwPeakWhole = 0;
  m_dwPeakFrac = 0;
}

void CPropPageMonitor::OnStartMonitor() {
  if (g_pDiagnosticsPage != nullptr && g_pDiagnosticsPage->m_bTestRunning) {
    MessageBox(L"Please waite diagnostics test complete.", L"Monitor", MB_OK);
    return;
  }
  if (g_pInformationPage != nullptr && g_pInformationPage->m_bUpdating) {
    MessageBox(L"Please waite information update complete.", L"Monitor", MB_OK);
    return;
  }
  // Starting over while running first gives up the old timer and device session, so that the open
  // below does not come on top of them.
  if (m_bMonitoring) {
    KillTimer(m_nTimer);
    CloseDevice();
    m_bMonitoring = false;
  }
  m_nTimer = 0;
  ResetCounters();
  m_tStart = static_cast<int64_t>(time(nullptr));
  if (OpenDevice(kModeMonitor, &m_hDevice) != 0) {
    MessageBox(PageText(ML_DEV_OPEN_FAILED));
    return;
  }
  m_bMonitoring = true;
  m_btnStart.EnableWindow(FALSE);
  m_btnStop.EnableWindow(TRUE);
  m_nTimer = SetTimer(kTimerId, kRefreshPeriodMs, nullptr);
}

void CPropPageMonitor::OnStopMonitor() { StopMonitor(); }

void CPropPageMonitor::StopMonitor() {
  m_bMonitoring = false;
  KillTimer(m_nTimer);
  ResetCounters();
  // Uses the open device, so it has to come before CloseDevice.
  DtsRstDrvStat(m_hDevice);
  CloseDevice();
  m_btnStart.EnableWindow(TRUE);
  m_btnStop.EnableWindow(FALSE);
  m_staticElapsed.SetWindowText(L"00:00:00");
}

void CPropPageMonitor::OnTimer(UINT_PTR id) {
  if (id != m_nTimer) {
    CPropertyPage::OnTimer(id);
    return;
  }
  const int64_t elapsed = static_cast<int64_t>(time(nullptr)) - m_tStart;
  // Wraps after 24 hours, and stays within 0 to 86399 even if the clock was set back. 90061
  // seconds give 3661, shown as 01:01:01; -5 gives 86395, shown as 23:59:55.
  const int64_t in_day = ((elapsed % 86400) + 86400) % 86400;
  WCHAR text[32];
  wsprintfW(text, L"%02d:%02d:%02d", static_cast<int>(in_day / 3600),
            static_cast<int>(in_day / 60 % 60), static_cast<int>(in_day % 60));
  m_staticElapsed.SetWindowText(text);
  if (RefreshStatistics() != 0) {
    // Stopped before the box opens, since timer messages still arrive while it is up and each
    // further failure would open another one.
    StopMonitor();
    MessageBox(L"Device get status error");
  }
  CPropertyPage::OnTimer(id);
}

int32_t CPropPageMonitor::RefreshStatistics() {
  std::memset(&m_stats, 0, sizeof m_stats);
  const int32_t status = DtsGetDrvStat(m_hDevice, &m_stats);
  if (status != 0) {
    ResetCounters();
    DtsRstDrvStat(m_hDevice);
    return status;
  }
  ShowStatistics();
  return 0;
}

void CPropPageMonitor::ShowStatistics() {
  // Growth since the last tick over 2 seconds, cut to two decimals: 24,691,356 more bytes make
  // 12,345,678 per second, so whole is 12 and frac is 34, shown as 12.34.
  const uint64_t per_second = (m_stats.input_bytes - m_qwPrevInputBytes) / 2;
  const uint32_t whole = static_cast<uint32_t>(per_second) / 1000000;
  const uint32_t frac = static_cast<uint32_t>((per_second % 1000000) / 10000);
  // The fraction counts only between equal whole parts: after a peak of 12.90, 13.05 replaces both
  // numbers, while 12.34 changes nothing.
  if (whole > m_dwPeakWhole) {
    m_dwPeakWhole = whole;
    m_dwPeakFrac = frac;
  } else if (whole == m_dwPeakWhole && frac > m_dwPeakFrac) {
    m_dwPeakFrac = frac;
  }

  WCHAR value[64];
  auto set = [&](int row) { m_listStats.SetItemText(row, 1, value); };
  wsprintfW(value, L"%d", static_cast<int>((m_stats.frames_captured - m_dwPrevCaptured) / 2));
  set(0);
  wsprintfW(value, L"%d", static_cast<int>(m_stats.frames_captured));
  set(1);
  wsprintfW(value, L"%d", static_cast<int>(m_stats.frames_dropped));
  set(2);
  wsprintfW(value, L"%d", static_cast<int>(m_stats.input_count));
  set(3);
  wsprintfW(value, L"%d KB", static_cast<int>(m_stats.input_bytes / 1000));
  set(4);
  wsprintfW(value, L"%d.%.2d (%d.%.2d)", static_cast<int>(whole), static_cast<int>(frac),
            static_cast<int>(m_dwPeakWhole), static_cast<int>(m_dwPeakFrac));
  set(5);
  wsprintfW(value, L"%d", static_cast<int>(m_stats.input_busy_count));
  set(6);
  wsprintfW(value, L"%d - %d", m_stats.ready_list, m_stats.free_list);
  set(7);
  wsprintfW(value, L"%d (%d)", static_cast<int>(m_stats.pause_count),
            static_cast<int>(m_stats.pause_time));
  set(8);
  wsprintfW(value, L"%d (%d)", static_cast<int>(m_stats.interrupts),
            static_cast<int>(m_stats.spurious_interrupts));
  set(9);
  wsprintfW(value, L"%d (%d)", static_cast<int>(m_stats.hw_errors),
            static_cast<int>(m_stats.hw_frame_drops));
  set(10);
  wsprintfW(value, L"%d", static_cast<int>(m_stats.pib_flushes));
  set(11);

  m_dwPrevCaptured = m_stats.frames_captured;
  m_dwPrevInputCount = m_stats.input_count;
  m_qwPrevInputBytes = m_stats.input_bytes;
  // Has to follow the three assignments above: they would put the old totals back, and after the
  // driver's reset the next unsigned difference would wrap to a huge rate. The peak starts again
  // from zero as well.
  if (m_stats.reset_request == 1) {
    ResetCounters();
    DtsRstDrvStat(m_hDevice);
  }
}
