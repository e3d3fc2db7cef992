/*
 * Drives the monitor page through simulated clicks and timer ticks against an emulated device, and
 * checks what it shows. The first three tests follow a monitoring session: start, refresh, stop,
 * and the two ways it can fail. The last one skips the device, writes counters straight into the
 * page and calls ShowStatistics, so the arithmetic behind each row can be checked. Those results
 * depend on the 2-second timer period, because rates are differences between refreshes divided by
 * two.
 */
#include "utility/quentor_test_util.h"

namespace quentor_test {
namespace {

class MonitorTest : public BoardTest {
 protected:
  // The page must be added before the host is created; g_pMonitorPage then shows that the page has
  // registered itself.
  void SetUp() override {
    BoardTest::SetUp();
    host_.AddPage(&page_);
    ASSERT_TRUE(host_.Create());
    ASSERT_EQ(g_pMonitorPage, &page_);
  }
  // Column 0 holds the label and column 1 the value.
  std::wstring Value(int row) { return page_.m_listStats.GetItemText(row, 1).str(); }
  CPropertySheet host_{L"Monitor"};
  CPropPageMonitor page_;
};

TEST_F(MonitorTest, StartStopAndTimer) {
  EXPECT_EQ(page_.m_listStats.GetItemCount(), 12);
  EXPECT_EQ(page_.m_listStats.GetItemText(5, 0), L" Throughput (Peak) MB//s");
  ASSERT_TRUE(krvn::mfc::ClickButton(&page_, IDC_START_MONITOR));
  ASSERT_TRUE(page_.m_bMonitoring);
  EXPECT_EQ(page_.Model()->timers.at(page_.m_nTimer), 2000u);
  EXPECT_FALSE(page_.m_btnStart.IsWindowEnabled());
  // Moves the start back by 25 hours, in seconds, instead of waiting. The display drops whole
  // days, so it reads 01:00:00.
  page_.m_tStart -= 25 * 3600;
  ASSERT_TRUE(krvn::mfc::FireTimer(page_, page_.m_nTimer));
  CString elapsed;
  page_.m_staticElapsed.GetWindowText(elapsed);
  EXPECT_EQ(elapsed, L"01:00:00");
  EXPECT_FALSE(Value(1).empty());
  ASSERT_TRUE(krvn::mfc::ClickButton(&page_, IDC_STOP_MONITOR));
  EXPECT_FALSE(page_.m_bMonitoring);
  // Stopping must also give the device back, not just end the timer.
  EXPECT_EQ(g_hDevice, 0u);
  EXPECT_FALSE(krvn::mfc::FireTimer(page_, 1));
  EXPECT_FALSE(Calls("DtsRstDrvStat").empty());
}

TEST_F(MonitorTest, FailedStatisticsStopMonitoring) {
  ASSERT_TRUE(krvn::mfc::ClickButton(&page_, IDC_START_MONITOR));
  // Queued after the start, so the failure hits the statistics call of the next timer tick.
  krvn::emu::QueueStatuses("DtsGetDrvStat", {7});
  ASSERT_TRUE(krvn::mfc::FireTimer(page_, page_.m_nTimer));
  EXPECT_FALSE(page_.m_bMonitoring);
  ASSERT_EQ(backend_.boxes.size(), 1u);
  EXPECT_EQ(backend_.boxes[0].text, L"Device get status error");
  EXPECT_EQ(backend_.boxes[0].caption, L"Quentor");
}

TEST_F(MonitorTest, OpenFailureShowsTheMessage) {
  Profile("fail.DtsDeviceOpen = 1\n");
  ASSERT_TRUE(krvn::mfc::ClickButton(&page_, IDC_START_MONITOR));
  EXPECT_FALSE(page_.m_bMonitoring);
  ASSERT_EQ(backend_.boxes.size(), 1u);
  EXPECT_EQ(backend_.boxes[0].text,
            L"Could not open Korvane High Definition Video Decoder Device.");
}

TEST_F(MonitorTest, Formulas) {
  // A reference to the page's own counters, so each change below is what the next ShowStatistics
  // call sees.
  DriverStats& s = page_.m_stats;
  s = DriverStats{};
  s.frames_captured = 61;
  s.input_bytes = 3000000;
  s.input_count = 7;
  s.ready_list = 3;
  s.free_list = 9;
  s.pause_count = 2;
  s.pause_time = 40;
  s.interrupts = 100;
  s.spurious_interrupts = 1;
  s.hw_errors = 4;
  s.hw_frame_drops = 5;
  page_.ShowStatistics();
  // 61 frames over 2 seconds, in whole numbers: 30.
  EXPECT_EQ(Value(0), L"30") << "the first refresh compares against zero";
  EXPECT_EQ(Value(4), L"3000 KB");
  // 3,000,000 bytes in 2 seconds is 1.50 MB/s, with a megabyte of 1,000,000 bytes. The figure in
  // brackets is the peak so far.
  EXPECT_EQ(Value(5), L"1.50 (1.50)");
  EXPECT_EQ(Value(7), L"3 - 9");
  EXPECT_EQ(Value(8), L"2 (40)");
  EXPECT_EQ(Value(9), L"100 (1)");
  EXPECT_EQ(Value(10), L"4 (5)");
  s.input_bytes += 2980000;  // 1.49 MB/s
  s.frames_captured += 50;
  page_.ShowStatistics();
  EXPECT_EQ(Value(0), L"25");
  // The current rate falls, but the peak stays at 1.50 until a higher rate replaces it.
  EXPECT_EQ(Value(5), L"1.49 (1.50)");
  s.input_bytes += 4000000;
  page_.ShowStatistics();
  // 4,000,000 more bytes in 2 seconds is 2.00 MB/s, which becomes the new peak.
  EXPECT_EQ(Value(5), L"2.00 (2.00)");
  s.reset_request = 1;
  page_.ShowStatistics();
  // A reset request clears the remembered frame count, so smaller counters afterwards don't give a
  // negative difference.
  EXPECT_EQ(page_.m_dwPrevCaptured, 0u);
  s.reset_request = 0;
  s.input_bytes = 999;
  s.frames_captured = 10;
  page_.ShowStatistics();
  // 999 bytes is less than one KB of 1000 bytes and is rounded down.
  EXPECT_EQ(Value(4), L"0 KB");
  EXPECT_EQ(Value(0), L"5") << "the refresh after a reset request compares against zero";
}

}  // namespace
}  // namespace quentor_test
