// The whole graph on the emulated board under random control and faults: while a streaming
// thread keeps sending samples, the application's thread issues random Run, Pause, Stop,
// flushes (as a seek does), rate changes, frame steps and quality notices, and scripts the board
// with busy answers, time-outs, unusable pictures, format changes, device failures and pictures
// of changing sizes. Every call must return (a watchdog ends the process when one has not
// returned within a generous bound), every sample must be back in its allocator after Stop, and
// every picture that reaches the renderer must be one whole picture.
//
// KRVN_STRESS_SEED=N repeats the operations of a run (printed at the start and on failure);
// KRVN_STRESS_OPS=N sets how many there are (10000 by default).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "filter/filter_test_support.h"

namespace krvn::filter::testing {
namespace {

namespace emu = krvn::emu;
using krvn::dshow::testing::ReceivedSample;

// How long a single call may take before the run counts as hung. Stop waits at most 5 s for
// the output thread, and a sanitizer build is slow: anything near this bound is a hang.
constexpr std::chrono::seconds kCallBound{60};

unsigned EnvNumber(const char* name, unsigned fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? static_cast<unsigned>(std::strtoul(text, nullptr, 0))
                                          : fallback;
}

// A scripted picture that says what it is: every luma line starts with the picture's id, its
// line number, and its width and height in 16-pixel units, and is otherwise the id; every chroma
// byte is the id with its high bit flipped. A sample holding anything but whole lines of one
// picture shows.
emu::ScriptedPicture TellingPicture(uint8_t id, uint32_t width, uint32_t height, int fields) {
  emu::ScriptedPicture p;
  p.info.width = width;
  p.info.height = height;
  p.info.frame_rate_code = fields ? 1 : 3;
  p.info.aspect_code = 2;
  if (fields) p.info.picture_flags = DTS_PIC_FLAG_INTERLACED;
  p.fields = fields;
  p.nv12.assign(size_t{width} * height * 3 / 2, static_cast<uint8_t>(id ^ 0x80));
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* line = p.nv12.data() + size_t{y} * width;
    std::fill(line, line + width, id);
    line[1] = static_cast<uint8_t>(y);
    line[2] = static_cast<uint8_t>(width / 16);
    line[3] = static_cast<uint8_t>(height / 16);
  }
  return p;
}

// Empty when the NV12 sample is whole lines of one telling picture: a frame, or one field of it
// (every second line); otherwise what is wrong.
std::string Whole(const ReceivedSample& sample) {
  const std::vector<BYTE>& d = sample.data;
  if (d.size() < 4) return "shorter than a line's header";
  const uint8_t id = d[0];
  const uint32_t width = d[2] * 16u, height = d[3] * 16u;
  if (width == 0 || height == 0) return "no size in the first line";
  const size_t frame = size_t{width} * height * 3 / 2;
  uint32_t lines = height, step = 1;
  if (d.size() == frame / 2) {
    lines = height / 2, step = 2;
  } else if (d.size() != frame) {
    return "length " + std::to_string(d.size()) + " is not a " + std::to_string(width) + "x" +
           std::to_string(height) + " frame or field";
  }
  const uint32_t first = d[1];
  for (uint32_t y = 0; y < lines; ++y) {
    const BYTE* line = d.data() + size_t{y} * width;
    const uint32_t row = first + step * y;
    if (line[0] != id || line[1] != static_cast<uint8_t>(row) || line[2] != width / 16 ||
        line[3] != height / 16) {
      return "line " + std::to_string(y) + " is not line " + std::to_string(row) + " of picture " +
             std::to_string(id);
    }
    for (uint32_t x = 4; x < width; ++x)
      if (line[x] != id) return "line " + std::to_string(y) + " mixes pictures";
  }
  const BYTE* chroma = d.data() + size_t{width} * lines;
  for (size_t i = 0; i < size_t{width} * lines / 2; ++i)
    if (chroma[i] != static_cast<uint8_t>(id ^ 0x80)) return "chroma of another picture";
  return "";
}

// True when every sample of the pin's allocator is back: all of them can be taken at once
// without waiting. Commits the allocator for the test and decommits it again.
bool AllSamplesBack(IPin* pin, std::string* why) {
  IMemInputPin* input = nullptr;
  IMemAllocator* allocator = nullptr;
  if (pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input)) != S_OK) {
    *why = "not an input pin";
    return false;
  }
  const HRESULT got = input->GetAllocator(&allocator);
  input->Release();
  if (FAILED(got) || allocator == nullptr) return true;  // never connected with memory
  ALLOCATOR_PROPERTIES props = {};
  allocator->GetProperties(&props);
  allocator->Commit();
  std::vector<IMediaSample*> taken;
  for (LONG i = 0; i < props.cBuffers; ++i) {
    IMediaSample* sample = nullptr;
    if (allocator->GetBuffer(&sample, nullptr, nullptr, AM_GBF_NOWAIT) != S_OK) break;
    taken.push_back(sample);
  }
  const bool back = static_cast<LONG>(taken.size()) == props.cBuffers;
  if (!back) {
    *why = std::to_string(props.cBuffers - static_cast<LONG>(taken.size())) + " of " +
           std::to_string(props.cBuffers) + " samples still held";
  }
  for (IMediaSample* sample : taken) sample->Release();
  allocator->Decommit();
  allocator->Release();
  return back;
}

class FaultStressTest : public FilterTest {
 protected:
  // A random whole number below n.
  unsigned Pick(unsigned n) { return static_cast<unsigned>(random_() % n); }

  // Makes one call of the application's thread under the watchdog.
  template <typename Body>
  void Call(const char* what, Body&& body) {
    watchdog_->Enter(what);
    body();
    watchdog_->Leave();
  }

  // One random step of the application's thread: a state change, a stream control call, a
  // board fault queued, or pictures queued.
  void RandomStep();
  // Queues one to three scripted pictures.
  void ScriptPictures();

  std::mt19937 random_;
  std::unique_ptr<krvn::testing::HangWatchdog> watchdog_;
  std::string retrieval_;
  IKsPropertySet* props_ = nullptr;
  uint8_t next_id_ = 1;  // the number of the next scripted picture
};

void FaultStressTest::ScriptPictures() {
  static const uint32_t kSizes[][2] = {{64, 32}, {96, 48}, {128, 64}, {48, 16}};
  // Pictures, now and then of another size or interlaced.
  const auto& size = kSizes[Pick(4) ? 0 : Pick(4)];
  const int fields = Pick(6) == 0 ? 2 : 0;
  for (unsigned n = 1 + Pick(3); n > 0; --n) {
    emu::ScriptedPicture picture = TellingPicture(next_id_, size[0], size[1], fields);
    if (Pick(4) == 0) picture.captions = {0xFC, 0x94, 0x2C, 0xFC, 0x80, 0x80};
    emu::QueuePicture(picture);
    next_id_ = static_cast<uint8_t>(next_id_ % 250 + 1);
  }
}

void FaultStressTest::RandomStep() {
  switch (Pick(16)) {
    case 0:
    case 1:
      Call("Run", [&] { control_->Run(); });
      break;
    case 2:
      Call("Pause", [&] { control_->Pause(); });
      break;
    case 3:
      Call("Stop", [&] { control_->Stop(); });
      break;
    case 4:  // a seek: flush, new segment, go on
      Call("BeginFlush", [&] { source_->Pin()->DeliverBeginFlush(); });
      if (Pick(2)) Sleep(Pick(3));
      Call("NewSegment", [&] { source_->Pin()->DeliverNewSegment(0, INT64_MAX / 2, 1.0); });
      Call("EndFlush", [&] { source_->Pin()->DeliverEndFlush(); });
      break;
    case 5: {
      const LONG rates[] = {10000, 5000, 20000, -10000, -20000, 0, 1, -1, 2500, INT32_MIN};
      AM_SimpleRateChange change = {0, rates[Pick(10)]};
      Call("rate change", [&] {
        props_->Set(AM_KSPROPSETID_TSRateChange, AM_RATE_SimpleRateChange, nullptr, 0, &change,
                    sizeof(change));
      });
      break;
    }
    case 6:
      Call("frame step", [&] {
        props_->Set(AM_KSPROPSETID_FrameStep,
                    Pick(4) ? AM_PROPERTY_FRAMESTEP_STEP : AM_PROPERTY_FRAMESTEP_CANCEL, nullptr,
                    0, nullptr, 0);
      });
      break;
    case 7: {
      Quality quality = {Famine, 500, static_cast<REFERENCE_TIME>(Pick(4)) * 1000000, 0};
      Call("quality notice", [&] { filter_->OutputPin()->Notify(sink_, quality); });
      break;
    }
    case 8:
      emu::QueueStatuses("DtsProcInput", std::vector<int32_t>(1 + Pick(20), DTS_STS_BUSY));
      break;
    case 9: {
      const int32_t faults[] = {DTS_STS_TIMEOUT, DTS_STS_PIC_UNUSABLE, DTS_STS_FMT_CHANGE,
                                DTS_STS_TIMEOUT, DTS_STS_PIC_UNUSABLE, 0};
      emu::QueueStatuses(retrieval_, std::vector<int32_t>(1 + Pick(3), faults[Pick(6)]));
      break;
    }
    case 10:  // rarely: the board fails outright
      if (Pick(8) == 0) {
        const int32_t failures[] = {DTS_STS_DEVICE_FAILURE, DTS_STS_DEVICE_ERROR};
        emu::QueueStatuses(retrieval_, {failures[Pick(2)]});
      }
      break;
    default:
      ScriptPictures();
      break;
  }
}

TEST_F(FaultStressTest, RandomControlAndBoardFaultsKeepEveryCallReturningAndEveryPictureWhole) {
  const unsigned seed = EnvNumber("KRVN_STRESS_SEED", std::random_device()());
  const unsigned operations = EnvNumber("KRVN_STRESS_OPS", 10000);
  std::printf("fault stress: KRVN_STRESS_SEED=%u, %u operations\n", seed, operations);
  SCOPED_TRACE("KRVN_STRESS_SEED=" + std::to_string(seed));
  random_.seed(seed);

  // Copy or no-copy retrieval; a short retrieval time-out keeps Stop and end of stream quick.
  const bool copy = Pick(2) == 0;
  ASSERT_TRUE(emu::LoadProfile(copy ? "config_word = 0x40\n" : "config_word = 0\n"));
  retrieval_ = copy ? "DtsProcOutput" : "DtsProcOutputNoCopy";
  SetSetting(L"ProcOutTimeOut", 40);
  BuildGraph(InputType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, VideoInfo2Block(64, 32, 4, 3)),
             MEDIASUBTYPE_NV12, true);
  sink_->KeepData(true);
  props_ = filter_->InputPin();

  // The streaming thread: filler samples (the board decodes nothing of them, and hands out the
  // scripted pictures), now and then a discontinuity or an end of stream.
  std::atomic<bool> done{false};
  std::thread streaming([&, stream_seed = seed + 1] {
    std::mt19937 r(stream_seed);
    REFERENCE_TIME time = 0;
    while (!done) {
      const unsigned what = r() % 64;
      if (what == 0) {
        source_->Pin()->DeliverEndOfStream();
        continue;
      }
      if (FAILED(Send(nullptr, 64, time, time + 400000, r() % 8 != 0, what == 1))) {
        Sleep(1);  // stopped: no buffers until the graph pauses again
        continue;
      }
      time += 400000;
    }
  });

  // A hung call cannot be failed from its own thread: the watchdog ends the process.
  watchdog_ = std::make_unique<krvn::testing::HangWatchdog>(
      kCallBound, "fault stress, KRVN_STRESS_SEED=" + std::to_string(seed));
  for (unsigned op = 0; op < operations; ++op) {
    RandomStep();
    // Now and then the other threads get time to deliver what was queued.
    if (Pick(8) == 0) Sleep(1 + Pick(3));
  }

  done = true;
  Call("Stop", [&] { EXPECT_EQ(control_->Stop(), S_OK); });
  streaming.join();
  // Every sample is back in its allocator: the source's, the video renderer's, the captions'.
  std::string why;
  EXPECT_TRUE(AllSamplesBack(filter_->InputPin(), &why)) << "input: " << why;
  EXPECT_TRUE(AllSamplesBack(sink_->Pin(), &why)) << "video: " << why;
  EXPECT_TRUE(AllSamplesBack(ccSink_->Pin(), &why)) << "captions: " << why;

  // Every picture that reached the renderer is whole.
  const std::vector<ReceivedSample> samples = sink_->Samples();
  EXPECT_FALSE(samples.empty());
  std::printf("fault stress: %zu pictures and %zu caption packets delivered, %d format changes\n",
              samples.size(), ccSink_->Samples().size(), sink_->FormatChangeCount());
  int broken = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const std::string wrong = Whole(samples[i]);
    if (!wrong.empty() && ++broken <= 5) ADD_FAILURE() << "picture " << i << ": " << wrong;
  }
  EXPECT_EQ(broken, 0) << "of " << samples.size() << " pictures";
}

}  // namespace
}  // namespace krvn::filter::testing
