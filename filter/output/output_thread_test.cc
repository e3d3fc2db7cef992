#include "filter/filter_test_support.h"

namespace krvn::filter::testing {
namespace {

using krvn::emu::ScriptedPicture;

ScriptedPicture Picture(uint32_t number, uint32_t tag, int fields = 0, uint32_t width = 720,
                        uint32_t height = 480) {
  ScriptedPicture p;
  p.info.picture_number = number;
  p.info.picture_tag = tag;
  p.info.width = width;
  p.info.height = height;
  p.info.frame_rate_code = fields ? 1 : 20;  // 59.94 fields, or 30 frames per second
  p.info.picture_flags = fields ? DTS_PIC_FLAG_INTERLACED : 0;
  p.info.field_code = static_cast<uint32_t>(fields);  // 3: the first field comes again
  p.fields = fields;
  return p;
}

class OutputThreadTest : public FilterTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    // Both retrieval methods: copy (0x40) and no-copy.
    if (GetParam()) krvn::emu::LoadProfile("config_word = 0x40\n");
  }
  void Build(const wchar_t* sinkName = L"Sink", bool captions = false) {
    BuildGraph(
        InputType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, VideoInfo2Block(720, 480, 4, 3)),
        MEDIASUBTYPE_NV12, captions);
    if (wcscmp(sinkName, L"Sink") != 0) {
      graph_->Disconnect(filter_->OutputPin());
      graph_->Disconnect(sink_->Pin());
      graph_->RemoveFilter(sink_);
      ASSERT_EQ(graph_->AddFilter(sink_, sinkName), S_OK);
      ASSERT_EQ(graph_->ConnectDirect(filter_->OutputPin(), sink_->Pin(), nullptr), S_OK);
    }
  }
  // Runs the graph after one time-stamped input sample, so pictures queued from now on are
  // stamped from 10 s on.
  void RunAnchored() {
    ASSERT_EQ(control_->Pause(), S_OK);
    ASSERT_EQ(SendFiller(100000000, 100000001), S_OK);
    ASSERT_EQ(control_->Run(), S_OK);
  }
  // Graph events seen within `ms`, codes only.
  std::vector<LONG> Events(DWORD ms) {
    IMediaEvent* events = nullptr;
    graph_->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
    std::vector<LONG> codes;
    LONG code;
    LONG_PTR p1, p2;
    while (events->GetEvent(&code, &p1, &p2, static_cast<LONG>(ms)) == S_OK) {
      codes.push_back(code);
      events->FreeEventParams(code, p1, p2);
    }
    events->Release();
    return codes;
  }
  size_t Retrievals() {
    return CallsOf("DtsProcOutput").size() + CallsOf("DtsProcOutputNoCopy").size();
  }
  // The output thread is back at the board, waiting in a retrieval with nothing left to take:
  // whatever it makes of the pictures queued so far has gone downstream.
  ::testing::AssertionResult AwaitThreadAtRest() {
    return WaitUntil(
        [] {
          const krvn::emu::Counters c = krvn::emu::ReadCounters();
          return c.retrievals_waiting > 0 && c.pictures_pending == 0;
        },
        kWaitDeadline, "the output thread to wait at the board with every picture taken");
  }
  // The output thread has ended its rounds and sleeps until the decoder runs again.
  ::testing::AssertionResult AwaitThreadIdle() {
    return WaitUntil(
        [this] {
          return WaitForSingleObject(filter_->ThreadIdleEvent(), 0) == WAIT_OBJECT_0 &&
                 WaitForSingleObject(filter_->Session()->m_hRunningEvent, 0) == WAIT_TIMEOUT;
        },
        kWaitDeadline, "the output thread to rest until the decoder runs again");
  }
};

TEST_P(OutputThreadTest, ProgressivePicturesAreStampedAndDeliveredOnce) {
  Build();
  RunAnchored();
  for (uint32_t n : {1u, 2u, 3u}) krvn::emu::QueuePicture(Picture(n, 100 + n));
  krvn::emu::QueuePicture(Picture(3, 103));      // the same picture again: dropped
  krvn::emu::QueuePicture(Picture(20004, 104));  // too far ahead: dropped
  krvn::emu::QueuePicture(Picture(4, 105));
  ASSERT_TRUE(sink_->WaitForSamples(4, 5000));
  ASSERT_TRUE(AwaitThreadAtRest());
  const auto samples = sink_->Samples();
  ASSERT_EQ(samples.size(), 4u);
  const REFERENCE_TIME d = 333333;  // 30 frames per second
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_TRUE(samples[i].timeValid);
    EXPECT_EQ(samples[i].length, 720 * 480 * 3 / 2);
  }
  EXPECT_EQ(samples[0].start, 100000000);
  EXPECT_EQ(samples[1].start, 100000000 + d);
  EXPECT_EQ(samples[3].start, 100000000 + 3 * d);
  EXPECT_EQ(filter_->FrameRate(), 30.0);
  EXPECT_EQ(sink_->FormatChangeCount(), 1);
}

TEST_P(OutputThreadTest, InterlacedPicturesGoOutOneFieldPerSample) {
  Build();
  RunAnchored();
  krvn::emu::QueuePicture(Picture(1, 201, 2));
  krvn::emu::QueuePicture(Picture(2, 202, 3));  // with a repeated first field: dropped
  krvn::emu::QueuePicture(Picture(3, 203, 2));
  ASSERT_TRUE(sink_->WaitForSamples(6, 5000));
  ASSERT_TRUE(AwaitThreadAtRest());
  const auto samples = sink_->Samples();
  ASSERT_EQ(samples.size(), 6u);
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].typeSpecificFlags,
              static_cast<DWORD>((i % 2 ? AM_VIDEO_FLAG_FIELD2 : AM_VIDEO_FLAG_FIELD1) |
                                 AM_VIDEO_FLAG_FIELD1FIRST));
    EXPECT_EQ(samples[i].length, 720 * 240 * 3 / 2);
  }
  EXPECT_EQ(filter_->Format().OutputHeight(), 240);
  EXPECT_EQ(samples[1].start - samples[0].start, 166833);
}

// Pixels that tell every line and picture apart: luma from the column, line and picture number,
// chroma likewise but otherwise.
std::vector<uint8_t> Pixels(uint32_t width, uint32_t height, uint32_t number) {
  std::vector<uint8_t> nv12(size_t{width} * height * 3 / 2);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      nv12[size_t{y} * width + x] = uint8_t(x + 3 * y + 29 * number);
  uint8_t* uv = nv12.data() + size_t{width} * height;
  for (uint32_t y = 0; y < height / 2; ++y)
    for (uint32_t x = 0; x < width; ++x)
      uv[size_t{y} * width + x] = uint8_t(5 * x + 7 * y + 41 * number + 1);
  return nv12;
}

// The board hands a bottom-field-first picture's bottom field first: whatever the order, the
// woven frame has the top field on the even lines and the bottom field on the odd ones, in luma
// and in chroma, and the sample says which field comes first. The order may change from one
// picture to the next.
TEST_P(OutputThreadTest, FieldWeaveDeliversWholeFrames) {
  const std::vector<std::vector<bool>> orders = {
      {true, true, true}, {false, false, false}, {false, true, true, false}};
  for (const std::vector<bool>& topFirst : orders) {
    SCOPED_TRACE(::testing::PrintToString(topFirst));
    Build(L"Overlay Mixer2");
    sink_->KeepData(true);
    RunAnchored();
    for (uint32_t n = 1; n <= topFirst.size(); ++n) {
      ScriptedPicture p = Picture(n, 300 + n, 2);
      p.top_field_first = topFirst[n - 1];
      if (!p.top_field_first) p.info.picture_flags |= DTS_PIC_FLAG_BOTTOM_FIRST;
      p.nv12 = Pixels(720, 480, n);
      krvn::emu::QueuePicture(p);
    }
    ASSERT_TRUE(sink_->WaitForSamples(topFirst.size(), 5000));
    ASSERT_TRUE(AwaitThreadAtRest());
    const auto samples = sink_->Samples();
    ASSERT_EQ(samples.size(), topFirst.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      const auto& s = samples[i];
      EXPECT_EQ(s.typeSpecificFlags,
                static_cast<DWORD>(AM_VIDEO_FLAG_INTERLEAVED_FRAME |
                                   (topFirst[i] ? AM_VIDEO_FLAG_FIELD1FIRST : 0)))
          << "frame " << i;
      EXPECT_EQ(s.length, 720 * 480 * 3 / 2);
      EXPECT_TRUE(s.data == Pixels(720, 480, static_cast<uint32_t>(i + 1))) << "frame " << i;
    }
    ReleaseGraph();
    filter_->Release();
    filter_ = nullptr;
    krvn::emu::ResetBoard();
    if (GetParam()) krvn::emu::LoadProfile("config_word = 0x40\n");
  }
}

// A 720x480 picture whose luma lines tell the picture and the field they belong to: 16 n on the
// first field's lines, 16 n + 1 on the second's.
// Always of an interlaced stream; `fields` 0 hands it out in one piece, which the thread takes as
// a first field.
ScriptedPicture MarkedPicture(uint32_t number, int fields) {
  ScriptedPicture p = Picture(number, 700 + number, fields);
  p.info.frame_rate_code = 1;
  p.info.picture_flags = DTS_PIC_FLAG_INTERLACED;
  p.nv12.resize(720 * 480 * 3 / 2, 0x80);
  for (size_t y = 0; y < 480; ++y)
    memset(p.nv12.data() + y * 720, static_cast<int>(16 * number + (y & 1)), 720);
  return p;
}

// A held first field must not outlive the pair it waits for: a repeat dropped in fast play,
// a flush or a Stop ends it, and the next woven frame is made of one picture's two fields.
TEST_P(OutputThreadTest, AWovenFrameNeverMixesTwoPictures) {
  enum class Break { kFastPlayRepeat, kFlush, kStop, kNewFirstField };
  for (Break between :
       {Break::kFastPlayRepeat, Break::kFlush, Break::kStop, Break::kNewFirstField}) {
    SCOPED_TRACE(static_cast<int>(between));
    Build(L"Overlay Mixer2");
    sink_->KeepData(true);
    RunAnchored();
    if (between == Break::kFastPlayRepeat) {
      FilterTestView::PlaybackSpeed(filter_) = 2.0f;
      // Picture 1 ends with its first field once more: dropped as a repeat.
      krvn::emu::QueuePicture(MarkedPicture(1, 3));
      ASSERT_TRUE(sink_->WaitForSamples(1, 5000));
    } else if (between == Break::kNewFirstField) {
      // Held for a second field, and the next retrieval brings picture 2's first field
      // instead, into the held sample on the second field's lines.
      krvn::emu::QueuePicture(MarkedPicture(1, 0));
    } else {
      // Taken as a first field, held for a second that never comes.
      const uint32_t taken = krvn::emu::ReadCounters().frames_captured;
      krvn::emu::QueuePicture(MarkedPicture(1, 0));
      ASSERT_TRUE(AwaitThreadAtRest());
      ASSERT_EQ(krvn::emu::ReadCounters().frames_captured, taken + 1);  // the field is held
      ASSERT_EQ(sink_->Samples().size(), 0u);
      if (between == Break::kFlush) {
        ASSERT_EQ(filter_->InputPin()->BeginFlush(), S_OK);
        ASSERT_EQ(filter_->InputPin()->EndFlush(), S_OK);
        ASSERT_EQ(SendFiller(200000000, 200000001), S_OK);
      } else {
        ASSERT_EQ(control_->Stop(), S_OK);
        RunAnchored();
      }
    }
    const size_t before = sink_->Samples().size();
    krvn::emu::QueuePicture(MarkedPicture(2, 2));
    krvn::emu::QueuePicture(MarkedPicture(3, 2));
    ASSERT_TRUE(sink_->WaitForSamples(before + 2, 5000));
    const auto samples = sink_->Samples();
    for (size_t i = before; i < samples.size(); ++i) {
      const BYTE* luma = samples[i].data.data();
      ASSERT_GE(samples[i].data.size(), 720u * 480);
      const BYTE first = luma[5];  // past the four bytes the board's marker borrows
      EXPECT_EQ(first, 16 * (2 + i - before)) << "sample " << i;
      for (size_t y = 1; y < 480; ++y) {
        ASSERT_EQ(luma[y * 720 + 5], first + (y & 1)) << "sample " << i << " line " << y;
      }
    }
    ReleaseGraph();
    filter_->Release();
    filter_ = nullptr;
    krvn::emu::ResetBoard();
    if (GetParam()) krvn::emu::LoadProfile("config_word = 0x40\n");
  }
}

// The platform's renderers offer no allocator and refuse to reconnect while running: the pin
// brings its own allocator, and a new format that fits the agreed buffers goes downstream with
// the next sample instead of aborting the stream.
TEST_P(OutputThreadTest, ThePlatformsRenderersTakeANewFormatWithASample) {
  Build();
  sink_->ActLikeThePlatformsRenderers();
  graph_->Disconnect(filter_->OutputPin());
  graph_->Disconnect(sink_->Pin());
  ASSERT_EQ(graph_->ConnectDirect(filter_->OutputPin(), sink_->Pin(), nullptr), S_OK);
  RunAnchored();
  for (uint32_t n : {1u, 2u, 3u}) krvn::emu::QueuePicture(Picture(n, 900 + n, 0, 704, 480));
  ASSERT_TRUE(sink_->WaitForSamples(3, 5000));
  EXPECT_EQ(sink_->TypedSamples(), 1);
  EXPECT_EQ(sink_->FormatChangeCount(), 0);
  const CMediaType type = sink_->ConnectionType();
  EXPECT_EQ(reinterpret_cast<const VIDEOINFOHEADER2*>(type.pbFormat)->bmiHeader.biWidth, 704);
  const auto events = Events(300);
  EXPECT_EQ(std::count(events.begin(), events.end(), EC_ERRORABORT), 0);
}

// Interlaced pictures for a renderer that will not reconnect to one field per sample while
// running (the platform's renderers accept the type, refuse the reconnection, and go on
// drawing with the frame type they have): the fields are woven into frames of the connected
// type, each on its own lines, and each sample says which field comes first.
TEST_P(OutputThreadTest, FieldsAreWovenForARendererThatKeepsItsFrameType) {
  Build();
  sink_->ActLikeThePlatformsRenderers();
  sink_->KeepData(true);
  graph_->Disconnect(filter_->OutputPin());
  graph_->Disconnect(sink_->Pin());
  ASSERT_EQ(graph_->ConnectDirect(filter_->OutputPin(), sink_->Pin(), nullptr), S_OK);
  RunAnchored();
  const bool topFirst[] = {true, false, true};
  for (uint32_t n = 1; n <= 3; ++n) {
    ScriptedPicture p = Picture(n, 950 + n, 2);
    p.top_field_first = topFirst[n - 1];
    if (!p.top_field_first) p.info.picture_flags |= DTS_PIC_FLAG_BOTTOM_FIRST;
    p.nv12 = Pixels(720, 480, n);
    krvn::emu::QueuePicture(p);
  }
  ASSERT_TRUE(sink_->WaitForSamples(3, 10000));
  const auto samples = sink_->Samples();
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].typeSpecificFlags,
              static_cast<DWORD>(AM_VIDEO_FLAG_INTERLEAVED_FRAME |
                                 (topFirst[i] ? AM_VIDEO_FLAG_FIELD1FIRST : 0)))
        << "frame " << i;
    EXPECT_TRUE(samples[i].data == Pixels(720, 480, static_cast<uint32_t>(i + 1))) << i;
  }
  EXPECT_GE(sink_->FormatChangeAttempts(), 1);  // one field per sample was asked for first
  EXPECT_EQ(sink_->FormatChangeCount(), 0);
  EXPECT_EQ(sink_->TypedSamples(), 0);  // the frame type it has is the one it draws with
  const CMediaType type = sink_->ConnectionType();
  const auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(type.pbFormat);
  EXPECT_EQ(vih->bmiHeader.biHeight, 480);
  EXPECT_EQ(vih->dwInterlaceFlags & AMINTERLACE_1FieldPerSample, 0u);
  const auto events = Events(300);
  EXPECT_EQ(std::count(events.begin(), events.end(), EC_ERRORABORT), 0);
}

TEST_P(OutputThreadTest, EndOfStreamGoesOutOnceOnEachPinWhenTheDecoderRestsOrTimesOut) {
  Build(L"Sink", true);
  RunAnchored();
  krvn::emu::QueuePicture(Picture(1, 401));
  krvn::emu::QueuePicture(Picture(2, 402));
  ASSERT_TRUE(sink_->WaitForSamples(2, 5000));
  EXPECT_EQ(filter_->InputPin()->EndOfStream(), S_OK);
  ASSERT_TRUE(sink_->WaitForEndOfStream(5000));
  // Past the round that delivered it: the thread waits at the board again, or has made two
  // more retrievals of which a second end of stream would have come.
  const size_t after = Retrievals();
  ASSERT_TRUE(WaitUntil(
      [&] { return krvn::emu::ReadCounters().retrievals_waiting > 0 || Retrievals() > after + 1; },
      kWaitDeadline, "the output thread to go on after the end of stream"));
  EXPECT_EQ(sink_->EndOfStreamCount(), 1);
  EXPECT_EQ(ccSink_->EndOfStreamCount(), 1);
  EXPECT_FALSE(filter_->Control().EndOfStreamPending());
  const auto events = Events(500);
  EXPECT_NE(std::find(events.begin(), events.end(), EC_COMPLETE), events.end());
}

// End of stream comes of the board's repeats alone (no time-out within the hour), whether the
// board repeats at once or at the display's cadence; the capture flush that follows ends the
// repeats, so the thread then rests in a retrieval instead of taking picture after picture.
TEST_P(OutputThreadTest, EndOfStreamComesOfTheRepeatsAndTheThreadThenRests) {
  for (const char* cadence : {"immediate", "display"}) {
    SCOPED_TRACE(cadence);
    krvn::emu::ResetBoard();
    ASSERT_TRUE(krvn::emu::LoadProfile(std::string(GetParam() ? "config_word = 0x40\n" : "") +
                                       "repeat_cadence = " + cadence + "\n"));
    SetSetting(L"ProcOutTimeOut", 3600000);
    Build();
    RunAnchored();
    krvn::emu::QueuePicture(Picture(1, 921));
    krvn::emu::QueuePicture(Picture(2, 922));
    ASSERT_TRUE(sink_->WaitForSamples(2, 5000));
    EXPECT_EQ(filter_->InputPin()->EndOfStream(), S_OK);
    ASSERT_TRUE(sink_->WaitForEndOfStream(5000));
    // The capture flush follows end of stream (bounded wait: without it the board would
    // repeat until the graph stops), and nothing is handed out after it.
    auto flushedAfterEnd = [] {
      const auto journal = krvn::emu::Journal();
      bool drained = false, flushed = false, handed = false;
      for (const std::string& line : journal) {
        if (line.rfind("DtsFlushInput(", 0) == 0) drained = true, flushed = handed = false;
        if (drained && line.rfind("DtsFlushRxCapture(", 0) == 0 && line.ends_with(", 1) = 0"))
          flushed = true;
        if (flushed && line.rfind("DtsProcOutput", 0) == 0 && line.ends_with(" = 0")) handed = true;
      }
      EXPECT_FALSE(handed) << "a picture handed out after the capture flush";
      return flushed;
    };
    ASSERT_TRUE(WaitUntil(flushedAfterEnd, kWaitDeadline, "a capture flush after end of stream"));
    ASSERT_EQ(control_->Stop(), S_OK);  // ends the retrieval that waits
    EXPECT_EQ(sink_->Samples().size(), 2u);
    ReleaseGraph();
  }
}

// A board at rest shows its last picture again and again; when the filter never delivered that
// picture (here one too far ahead, in field weave a picture whose second field is refused), end
// of stream must still come of it: there is no time-out while the board keeps answering.
TEST_P(OutputThreadTest, EndOfStreamComesWhenTheBoardRestsOnAPictureNeverDelivered) {
  SetSetting(L"ProcOutTimeOut", 3600000);
  Build();
  RunAnchored();
  krvn::emu::QueuePicture(Picture(1, 901));
  krvn::emu::QueuePicture(Picture(20005, 902));  // dropped, then shown at rest
  ASSERT_TRUE(sink_->WaitForSamples(1, 5000));
  EXPECT_EQ(filter_->InputPin()->EndOfStream(), S_OK);
  EXPECT_TRUE(sink_->WaitForEndOfStream(5000));
  EXPECT_EQ(sink_->Samples().size(), 1u);
}

// Pictures that do not fit the sample keep being refused (in no-copy retrieval the board lends
// the picture and shows it again at rest; the filter refuses each copy): they count toward end
// of stream as well.
TEST_P(OutputThreadTest, EndOfStreamComesWhenEveryPictureIsRefused) {
  SetSetting(L"ProcOutTimeOut", 3600000);
  Build();
  RunAnchored();
  krvn::emu::QueuePicture(Picture(1, 911));
  ASSERT_TRUE(sink_->WaitForSamples(1, 5000));
  // Half as high as the output, and no format change announced: too small for every request.
  ScriptedPicture small = Picture(2, 912, 0, 720, 240);
  small.format_change = 0;
  krvn::emu::QueuePicture(small);
  EXPECT_EQ(filter_->InputPin()->EndOfStream(), S_OK);
  EXPECT_TRUE(sink_->WaitForEndOfStream(5000));
  EXPECT_EQ(sink_->Samples().size(), 1u);
}

TEST_P(OutputThreadTest, FatalStatusAbortsOnceAndTheThreadThenRests) {
  Build();
  krvn::emu::QueueStatuses(GetParam() ? "DtsProcOutput" : "DtsProcOutputNoCopy", {7});
  ASSERT_EQ(control_->Run(), S_OK);
  const auto events = Events(1000);
  EXPECT_EQ(std::count(events.begin(), events.end(), EC_ERRORABORT), 1);
  EXPECT_FALSE(filter_->Session()->IsRunning());
  // No spinning while the run event stays set: the thread comes to sleep on the running event,
  // and the board sees no retrieval meanwhile.
  const size_t before = Retrievals();
  ASSERT_TRUE(AwaitThreadIdle());
  EXPECT_EQ(krvn::emu::ReadCounters().retrievals_waiting, 0u);
  EXPECT_EQ(Retrievals(), before);
  // A new start brings the thread back to work.
  control_->Stop();
  krvn::emu::QueuePicture(Picture(1, 501));
  ASSERT_EQ(control_->Run(), S_OK);
  ASSERT_EQ(SendFiller(100000000, 100000001), S_OK);
  EXPECT_TRUE(sink_->WaitForSamples(1, 5000));
}

TEST_P(OutputThreadTest, StopEndsARetrievalThatWaitsForPictures) {
  SetSetting(L"ProcOutTimeOut", 3600000);  // a Stop that waited it out would never return
  Build();
  ASSERT_EQ(control_->Run(), S_OK);
  ASSERT_TRUE(WaitUntil([] { return krvn::emu::ReadCounters().retrievals_waiting > 0; },
                        kWaitDeadline, "the output thread to wait in a retrieval"));
  EXPECT_EQ(control_->Stop(), S_OK);
  EXPECT_EQ(krvn::emu::ReadCounters().retrievals_waiting, 0u);
}

INSTANTIATE_TEST_SUITE_P(Retrieval, OutputThreadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Copy" : "NoCopy"; });

}  // namespace
}  // namespace krvn::filter::testing

namespace krvn::filter::testing {
namespace {

TEST(FrameRateCodeTest, MapsTheDecodersCodes) {
  struct Case {
    DWORD code;
    double rate;
  };
  const Case cases[] = {{1, 59.94},   {2, 59.94},   {10, 59.94},  {11, 59.94},   {3, 60.0},
                        {5, 60.0},    {7, 50.0},    {8, 50.0},    {19, 29.97},   {20, 30.0},
                        {21, 24.0},   {22, 25.0},   {23, 25.0},   {6, 23.976},   {9, 23.976},
                        {12, 23.976}, {18, 23.976}, {24, 23.976}, {1000, 23.976}};
  HRESULT hr = S_OK;
  krvn::emu::ResetBoard();
  CUnknown* object = CHDDecFilter::CreateInstance(nullptr, &hr);
  ASSERT_EQ(hr, S_OK);
  auto* f = static_cast<CHDDecFilter*>(object);
  f->AddRef();
  for (const auto& c : cases) {
    SetFrameRateFromCode(f, c.code);
    EXPECT_EQ(f->FrameRate(), c.rate) << c.code;
  }
  SetFrameRateFromCode(f, 0);
  EXPECT_EQ(f->FrameRate(), 23.976);  // unchanged
  f->Release();
}

class CaptionPathTest : public OutputThreadTest {};

TEST_P(CaptionPathTest, TwelveTripletsMakeOnePacketStampedLikeThePictureThatCompletedIt) {
  Build(L"Sink", true);
  ccSink_->KeepData(true);
  RunAnchored();
  for (uint32_t n = 1; n <= 3; ++n) {
    ScriptedPicture p = Picture(n, 600 + n);
    for (uint8_t k = 0; k < 5; ++k) {
      const uint8_t b = static_cast<uint8_t>(n * 16 + k);
      p.captions.insert(p.captions.end(), {0xFC, b, static_cast<uint8_t>(b | 0x80)});
    }
    krvn::emu::QueuePicture(p);
  }
  ASSERT_TRUE(sink_->WaitForSamples(3, 5000));
  ASSERT_TRUE(ccSink_->WaitForSamples(1, 2000));
  ASSERT_TRUE(AwaitThreadAtRest());
  const auto packets = ccSink_->Samples();
  ASSERT_EQ(packets.size(), 1u);
  const auto& packet = packets[0].data;
  ASSERT_EQ(packet.size(), 45u);
  const BYTE header[] = {0x00, 0x00, 0x01, 0xB2, 0x43, 0x43, 0x01, 0xF8, 0x0C};
  EXPECT_EQ(memcmp(packet.data(), header, sizeof(header)), 0);
  // Pictures 1 and 2 give five pairs each, picture 3 the first two of its five.
  for (int t = 0; t < 12; ++t) {
    const uint8_t b =
        static_cast<uint8_t>((t < 10 ? t / 5 + 1 : 3) * 16 + (t < 10 ? t % 5 : t - 10));
    EXPECT_EQ(packet[9 + 3 * t], 0xFF);
    EXPECT_EQ(packet[10 + 3 * t], b) << t;
    EXPECT_EQ(packet[11 + 3 * t], b | 0x80) << t;
  }
  EXPECT_EQ(packets[0].start, sink_->Samples()[2].start);
  EXPECT_EQ(filter_->Captions().Fill(), 9u);
}

// Renderers of the platform's kind: each finishes pausing only on a sample, and the video one
// holds the first picture (and the output thread with it) until the graph runs. The caption
// renderer gets a packet of empty pairs at once, so that a run from Stopped gets going before
// any caption has come, and the stream completes.
TEST_P(CaptionPathTest, AnEmptyPacketLetsTheCaptionRendererPauseSoTheGraphRuns) {
  Build(L"Sink", true);
  sink_->CueLikeThePlatformsRenderers();
  ccSink_->CueLikeThePlatformsRenderers();
  ccSink_->KeepData(true);
  ASSERT_EQ(control_->Run(), S_FALSE);
  ASSERT_EQ(SendFiller(100000000, 100000001), S_OK);
  for (uint32_t n : {1u, 2u}) krvn::emu::QueuePicture(Picture(n, 620 + n));
  OAFilterState state;
  EXPECT_EQ(control_->GetState(5000, &state), S_OK);
  EXPECT_EQ(state, State_Running);
  ASSERT_TRUE(sink_->WaitForSamples(2, 5000));
  const auto packets = ccSink_->Samples();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_FALSE(packets[0].timeValid);
  const BYTE header[] = {0x00, 0x00, 0x01, 0xB2, 0x43, 0x43, 0x01, 0xF8, 0x0C};
  ASSERT_EQ(packets[0].data.size(), 45u);
  EXPECT_EQ(memcmp(packets[0].data.data(), header, sizeof(header)), 0);
  for (int t = 0; t < 12; ++t) {
    EXPECT_EQ(packets[0].data[9 + 3 * t], 0xFF);
    EXPECT_EQ(packets[0].data[10 + 3 * t], 0x80);
    EXPECT_EQ(packets[0].data[11 + 3 * t], 0x80);
  }
  EXPECT_EQ(filter_->InputPin()->EndOfStream(), S_OK);
  const auto events = Events(2000);
  EXPECT_NE(std::find(events.begin(), events.end(), EC_COMPLETE), events.end());
}

TEST_P(CaptionPathTest, CaptionsAreNotDeliveredWhenTurnedOff) {
  SetSetting(L"DeliverCCData", 0);
  Build();
  IPin* pin = filter_->CaptionPin();
  CMediaType type;
  ASSERT_EQ(filter_->CaptionPin()->GetMediaType(0, &type), S_OK);
  EXPECT_EQ(pin->QueryAccept(&type), S_FALSE);
  BYTE bytes[15] = {};
  EXPECT_EQ(ReceiveCaptionBytes(filter_, bytes, sizeof(bytes), 0, 1), E_FAIL);
}

TEST_P(CaptionPathTest, EndOfStreamGoesOutOnATimeOut) {
  SetSetting(L"ProcOutTimeOut", 300);
  Build();
  RunAnchored();
  EXPECT_EQ(filter_->InputPin()->EndOfStream(), S_OK);
  ASSERT_TRUE(sink_->WaitForEndOfStream(3000));
  // Two more retrievals have timed out: a second end of stream would have come of the first.
  const size_t after = Retrievals();
  ASSERT_TRUE(WaitUntil([&] { return Retrievals() > after + 1; }, kWaitDeadline,
                        "two more retrievals after the end of stream"));
  EXPECT_EQ(sink_->EndOfStreamCount(), 1);
}

TEST_P(CaptionPathTest, APendingSkipIsPassedOnOnce) {
  Build();
  filter_->Control().SkipRequested(7);
  RunAnchored();
  for (uint32_t n = 1; n <= 2; ++n) krvn::emu::QueuePicture(Picture(n, 700 + n));
  ASSERT_TRUE(sink_->WaitForSamples(2, 5000));
  EXPECT_EQ(filter_->Control().PendingSkips(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Retrieval, CaptionPathTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Copy" : "NoCopy"; });

}  // namespace
}  // namespace krvn::filter::testing

namespace krvn::filter::testing {
namespace {

TEST_P(CaptionPathTest, ADrainThatTimesOutLetsTheInputGoOn) {
  SetSetting(L"ProcOutTimeOut", 300);
  Build();
  ASSERT_EQ(control_->Run(), S_OK);
  ASSERT_EQ(SendFiller(1000, 2000), S_OK);  // input reached the board, no picture comes of it
  // Returns only once the drain has ended: the test would hang otherwise.
  EXPECT_EQ(Send(nullptr, 16, 3000, 4000, true, true), S_OK);
  EXPECT_FALSE(filter_->Control().DrainPending());
}

}  // namespace
}  // namespace krvn::filter::testing

namespace krvn::filter::testing {
namespace {

TEST_P(CaptionPathTest, WovenFramesKeepTheFirstFieldsCaptions) {
  Build(L"Overlay Mixer2", true);
  ccSink_->KeepData(true);
  RunAnchored();
  // The board gives a picture's captions with its first field only; the woven frame goes out
  // with the second field's record and must carry them.
  for (uint32_t n = 1; n <= 4; ++n) {
    ScriptedPicture p = Picture(n, 800 + n, 2);
    for (uint8_t k = 0; k < 3; ++k) {
      const uint8_t b = static_cast<uint8_t>(n * 16 + k);
      p.captions.insert(p.captions.end(), {0xFC, b, static_cast<uint8_t>(b | 0x80)});
    }
    krvn::emu::QueuePicture(p);
  }
  ASSERT_TRUE(sink_->WaitForSamples(4, 5000));
  ASSERT_TRUE(ccSink_->WaitForSamples(1, 2000));
  ASSERT_TRUE(AwaitThreadAtRest());
  const auto packets = ccSink_->Samples();
  ASSERT_EQ(packets.size(), 1u);
  const auto& packet = packets[0].data;
  ASSERT_EQ(packet.size(), 45u);
  for (int t = 0; t < 12; ++t) {
    const uint8_t b = static_cast<uint8_t>((t / 3 + 1) * 16 + t % 3);
    EXPECT_EQ(packet[9 + 3 * t], 0xFF) << t;
    EXPECT_EQ(packet[10 + 3 * t], b) << t;
    EXPECT_EQ(packet[11 + 3 * t], b | 0x80) << t;
  }
  EXPECT_EQ(packets[0].start, sink_->Samples()[3].start);
}

}  // namespace
}  // namespace krvn::filter::testing
