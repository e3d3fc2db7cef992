// State changes, flushes and rate changes from the application's thread while a streaming
// thread keeps sending a real stream and the board keeps answering busy: nothing may deadlock,
// and the sanitizer builds must stay clean.
#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "filter/filter_test_support.h"

namespace krvn::filter::testing {
namespace {

using StressTest = FilterTest;

// Two threads share the graph: one loops a generated clip into the source pin, while the test
// thread makes 150 random picks among run, pause, stop, flush, rate change and queued board
// statuses. They coordinate only through the atomic flag `done`, and most calls go unchecked
// because the test is about surviving the overlap.
TEST_F(StressTest, StateChangesFlushesAndRateChangesAgainstABusyBoard) {
  const std::string stream = dir_ + "/clip.m2v";
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25:"
                         "duration=2 -c:v mpeg2video -pix_fmt yuv420p -f mpeg2video " +
                         stream)
                            .c_str()),
            0);
  std::ifstream in(stream, std::ios::binary);
  const std::vector<BYTE> data((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(data.empty());
  SetSetting(L"ProcOutTimeOut", 500);
  BuildGraph(
      InputType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, VideoInfo2Block(320, 240, 4, 3)),
      MEDIASUBTYPE_NV12, true);

  std::atomic<bool> done{false};
  std::thread streaming([&] {
    size_t at = 0;
    REFERENCE_TIME time = 0;
    while (!done) {
      // The last chunk is whatever remains: 5000 bytes would go out as 2048, 2048 and 904.
      const LONG n = static_cast<LONG>(std::min<size_t>(2048, data.size() - at));
      const HRESULT hr = Send(data.data() + at, n, time, time + 1, true, at == 0);
      // A failed send leaves `at` and `time` alone, so the same chunk is retried.
      if (FAILED(hr)) {
        Sleep(1);  // stopped (buffers decommitted) or not connected yet
        continue;
      }
      at += static_cast<size_t>(n);
      // 40 ms in 100 ns units; the time keeps growing when the clip starts over.
      time += 400000;
      if (at >= data.size()) {
        source_->Pin()->DeliverEndOfStream();
        at = 0;
      }
    }
  });

  // The fixed seed repeats the same choices every run; only the thread timing varies.
  std::mt19937 random(1234);
  IKsPropertySet* props = filter_->InputPin();
  for (int i = 0; i < 150; ++i) {
    switch (random() % 6) {
      case 0:
        control_->Run();
        break;
      case 1:
        control_->Pause();
        break;
      case 2:
        control_->Stop();
        break;
      case 3:
        source_->Pin()->DeliverBeginFlush();
        // Holds the flush open for 0 to 4 ms so that sends can land inside it.
        Sleep(random() % 5);
        source_->Pin()->DeliverEndFlush();
        break;
      case 4: {
        const LONG rates[] = {5000, 10000, -10000, 0, 20000};
        AM_SimpleRateChange change = {0, rates[random() % 5]};
        props->Set(AM_KSPROPSETID_TSRateChange, AM_RATE_SimpleRateChange, nullptr, 0, &change,
                   sizeof(change));
        break;
      }
      case 5:
        krvn::emu::QueueStatuses("DtsProcInput", std::vector<int32_t>(20, 2));
        break;
    }
    Sleep(random() % 20);
  }
  done = true;
  // Stop comes before the join because a send still waiting inside the graph would never get back
  // to reading `done`.
  control_->Stop();
  streaming.join();
  EXPECT_EQ(control_->Stop(), S_OK);
}

}  // namespace
}  // namespace krvn::filter::testing
