/*
 * Drives the decoder's input pin against an emulated device library and checks return codes,
 * filter state and the journal of device calls. InputPinTest calls the pin directly on a bare
 * filter, for media types and property sets. ReceiveTest and Avc1ReceiveTest build a graph, pause
 * it and send samples, so that a sample passes through the pin to DtsProcInput. They reset the run
 * event after pausing, which leaves the drain and time-stamp state to the test. Device answers are
 * queued before the call that meets them, and the journal is cleared just before the step whose
 * calls are counted.
 */
#include "filter/input/input_pin.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "filter/filter_test_support.h"

namespace krvn::filter::testing {
namespace {

// Fixture for calls that need no graph. The pin pointer is borrowed from the filter and dies with
// it, so a test that replaces filter_ must fetch the pin again.
class InputPinTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    filter_ = MakeFilter();
    ASSERT_NE(filter_, nullptr);
    pin_ = filter_->InputPin();
  }
  CHDDecInputPin* pin_ = nullptr;
};

// Position matters as well as content: the subtypes must come back in this order, and index 7, one
// past the last, ends the enumeration. A proposal carries no format block, so cbFormat stays 0.
TEST_F(InputPinTest, ProposesSevenSubtypesWithoutFormat) {
  const GUID* expected[] = {&MEDIASUBTYPE_KrvnH264A,  &MEDIASUBTYPE_MPEG2_VIDEO,
                            &MEDIASUBTYPE_MPEG1Video, &MEDIASUBTYPE_WVC1,
                            &MEDIASUBTYPE_H264,       &MEDIASUBTYPE_KrvnH264B,
                            &MEDIASUBTYPE_AVC1};
  for (int i = 0; i < 7; ++i) {
    CMediaType type;
    ASSERT_EQ(pin_->GetMediaType(i, &type), S_OK);
    EXPECT_EQ(type.majortype, MEDIATYPE_Video);
    EXPECT_EQ(type.subtype, *expected[i]);
    EXPECT_EQ(type.cbFormat, 0u);
  }
  CMediaType type;
  EXPECT_EQ(pin_->GetMediaType(7, &type), VFW_S_NO_MORE_ITEMS);
}

struct CheckCase {
  const GUID* major;
  const GUID* subtype;
  const GUID* format;
  HRESULT result;
  DWORD algorithm;  // recorded code; 99: unchanged
};

// The algorithm code is a side effect of the check that outlasts a refusal. MPEG-2 video with
// FORMAT_VideoInfo is refused with E_INVALIDARG and still records 1, whereas an unknown subtype or
// a wrong major type leaves the code alone.
TEST_F(InputPinTest, CheckMediaTypeRecordsTheCodeBeforeJudgingTheFormat) {
  const CheckCase cases[] = {
      {&MEDIATYPE_Video, &MEDIASUBTYPE_KrvnVC1, &FORMAT_VideoInfo2, S_OK, 4},
      {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO, &FORMAT_VideoInfo, E_INVALIDARG, 1},
      {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG1Video, &FORMAT_MPEGVideo, S_OK, 0},
      {&MEDIATYPE_Video, &MEDIASUBTYPE_WVC1, &FORMAT_MPEG2Video, S_OK, 4},
      // Without a block AVC1 has no parameter sets: refused, but the code is recorded.
      {&MEDIATYPE_Video, &MEDIASUBTYPE_AVC1, &FORMAT_MPEG2Video, VFW_E_TYPE_NOT_ACCEPTED, 0},
      {&MEDIATYPE_Video, &MEDIASUBTYPE_NV12, &FORMAT_VideoInfo2, E_INVALIDARG, 99},
      {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_VIDEO, &FORMAT_MPEG2Video, E_INVALIDARG, 99},
  };
  for (const auto& c : cases) {
    // 99 is a marker put back before each case, so that a code left by the previous case can't
    // pass for one recorded by this one.
    filter_->SetVideoAlgorithm(99);
    CMediaType type;
    type.SetType(c.major);
    type.SetSubtype(c.subtype);
    type.SetFormatType(c.format);
    EXPECT_EQ(pin_->CheckMediaType(&type), c.result);
    EXPECT_EQ(filter_->VideoAlgorithm(), c.algorithm);
  }
}

TEST_F(InputPinTest, SetMediaTypeTakesSizeAndAspectFromTheFormatBlock) {
  CMediaType vih2 =
      InputType(MEDIASUBTYPE_H264, FORMAT_VideoInfo2, VideoInfo2Block(1920, 1080, 16, 9));
  ASSERT_EQ(pin_->SetMediaType(&vih2), S_OK);
  EXPECT_EQ(filter_->Format().OutputWidth(), 1920);
  EXPECT_EQ(filter_->Format().OutputHeight(), 1080);
  EXPECT_EQ(filter_->Format().AspectX(), 16u);
  EXPECT_EQ(filter_->Format().AspectY(), 9u);

  // MPEG1VIDEOINFO: the BITMAPINFOHEADER at 48 and no aspect in the block.
  std::vector<BYTE> mpeg1(88, 0);
  // Width and height sit 4 and 8 bytes into the BITMAPINFOHEADER, hence offsets 52 and 56. The
  // expected aspect of 4:3 is a default and not the ratio of the sizes, since 352:288 reduces to
  // 11:9. It must also replace the 16:9 left by the first type.
  const LONG w = 352, h = 288;
  memcpy(&mpeg1[52], &w, 4);
  memcpy(&mpeg1[56], &h, 4);
  CMediaType m1 = InputType(MEDIASUBTYPE_MPEG1Video, FORMAT_MPEGVideo, mpeg1);
  ASSERT_EQ(pin_->SetMediaType(&m1), S_OK);
  EXPECT_EQ(filter_->Format().OutputWidth(), 352);
  EXPECT_EQ(filter_->Format().OutputHeight(), 288);
  EXPECT_EQ(filter_->Format().AspectX(), 4u);
  EXPECT_EQ(filter_->Format().AspectY(), 3u);
}

// A width of 111 is planted first and must survive every refusal. The sizes probe the limits: 111
// is one byte short of a VIDEOINFOHEADER2, and 87 is one short of the 88 bytes accepted for MPEG-1
// (48 + 40). The 200-byte block is long enough and is refused for its format type.
TEST_F(InputPinTest, ShortOrMissingFormatBlocksAreRefusedAndChangeNothing) {
  filter_->Format().InputConnected(111, 0, 0, 0);
  struct Case {
    const GUID* format;
    size_t size;
  };
  for (const Case& c :
       {Case{&FORMAT_VideoInfo2, 111}, Case{&FORMAT_MPEGVideo, 87}, Case{&FORMAT_MPEG2Video, 100},
        Case{&FORMAT_MPEG2Video, 0}, Case{&FORMAT_VideoInfo, 200}}) {
    // Filling with 0x7F makes a wrongly read width or height a huge number, which can't be
    // mistaken for the planted 111.
    std::vector<BYTE> block(c.size, 0x7F);
    CMediaType type = InputType(MEDIASUBTYPE_MPEG2_VIDEO, *c.format, block);
    EXPECT_EQ(pin_->SetMediaType(&type), E_INVALIDARG) << c.size;
    EXPECT_EQ(filter_->Format().OutputWidth(), 111);
  }
}

TEST_F(InputPinTest, InterlacedSettingDecidesTheOutputFlagAtSetMediaType) {
  CMediaType type =
      InputType(MEDIASUBTYPE_H264, FORMAT_VideoInfo2, VideoInfo2Block(720, 480, 4, 3));
  filter_->Format().ForceInterlacedOutput(true);
  pin_->SetMediaType(&type);
  EXPECT_TRUE(filter_->Format().InterlacedOutput());  // no setting: unchanged
  // Releasing the filter leaves pin_ dangling, so the second half goes through
  // filter_->InputPin(). The setting is written before the new filter is made, and the flag is
  // forced on again so that the change to false must come from SetMediaType.
  filter_->Release();
  SetSetting(L"Interlaced", 0);
  filter_ = MakeFilter();
  filter_->Format().ForceInterlacedOutput(true);
  filter_->InputPin()->SetMediaType(&type);
  EXPECT_FALSE(filter_->Format().InterlacedOutput());
}

TEST_F(InputPinTest, AnswersIKsPropertySetAndAsksForFourByteAlignment) {
  IKsPropertySet* props = nullptr;
  ASSERT_EQ(pin_->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&props)), S_OK);
  // With two base classes the interface pointer differs from the pin's own address, so the
  // comparison needs the cast to IKsPropertySet. QueryInterface added a reference, which the
  // Release below gives back.
  EXPECT_EQ(props, static_cast<IKsPropertySet*>(pin_));
  props->Release();
  // The request starts with an alignment of 16 to show that the pin overwrites it with 4, while
  // the buffer count and size proposed by the caller pass through unchanged.
  ALLOCATOR_PROPERTIES req = {3, 1000, 16, 8};
  EXPECT_EQ(pin_->GetAllocatorRequirements(&req), S_OK);
  EXPECT_EQ(req.cbAlign, 4);
  EXPECT_EQ(req.cBuffers, 3);
  EXPECT_EQ(req.cbBuffer, 1000);
}

// ---- Rate change and frame step --------------------------------------------------------------

HRESULT SetRate(IKsPropertySet* props, LONG rate, DWORD size = sizeof(AM_SimpleRateChange)) {
  // The size passed to Set is separate from the structure, so a caller can claim fewer bytes than
  // are really there and test the length check without an actual short buffer.
  AM_SimpleRateChange change = {0, rate};
  return props->Set(AM_KSPROPSETID_TSRateChange, AM_RATE_SimpleRateChange, nullptr, 0, &change,
                    size);
}

// Rates are in units where 10000 is normal speed, and the speed is 10000 divided by the magnitude:
// 5000 gives 2.0 and 20000 gives 0.5, while 0 gives 0.0 without a division. The sign gives the
// direction passed to the device. The cases depend on their order, because the filter's reverse
// flag carries over: 10000 after -10000 leaves it at 1 although the device is told 0, and the rate
// 0 clears it.
TEST_F(InputPinTest, SimpleRateChangeSetsSpeedDirectionAndDevice) {
  struct Case {
    LONG rate;
    float speed;
    int reverse;  // after the call, starting from the previous case's state
    int changed;
    const char* call;
  };
  const Case cases[] = {
      {5000, 2.0f, 0, 1, "5000, 0)"},   {-10000, 1.0f, 1, 1, "10000, 1)"},
      {10000, 1.0f, 1, 1, "10000, 0)"}, {-5000, 2.0f, 1, 1, "5000, 1)"},
      {0, 0.0f, 0, 1, "0, 0)"},         {20000, 0.5f, 0, 1, "20000, 0)"},
  };
  for (const auto& c : cases) {
    krvn::emu::ClearJournal();
    EXPECT_EQ(SetRate(pin_, c.rate), S_OK);
    EXPECT_EQ(filter_->Trick().PlaybackSpeed(), c.speed) << c.rate;
    EXPECT_EQ(filter_->Trick().Reverse(), c.reverse) << c.rate;
    EXPECT_EQ(filter_->Trick().RateChanged(), c.changed) << c.rate;
    const auto calls = CallsOf("DtsSetRateChange");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find(c.call), std::string::npos) << calls[0];
  }
  // Reverse at normal speed then a forward rate: still fast-or-reverse.
  SetRate(pin_, -10000);
  SetRate(pin_, 10000);
  EXPECT_TRUE(filter_->FastOrReverse());
}

// Refused calls must leave both the speed and the device untouched. The structure's members take 8
// + 4 = 12 bytes although its size with padding is larger, so 12 is accepted and 11 is not.
TEST_F(InputPinTest, PropertyDataIsCheckedBeforeItIsRead) {
  krvn::emu::ClearJournal();
  FilterTestView::PlaybackSpeed(filter_) = 1.0f;
  EXPECT_EQ(SetRate(pin_, 5000, 11), E_INVALIDARG);
  EXPECT_EQ(
      pin_->Set(AM_KSPROPSETID_TSRateChange, AM_RATE_SimpleRateChange, nullptr, 0, nullptr, 16),
      E_POINTER);
  EXPECT_EQ(filter_->Trick().PlaybackSpeed(), 1.0f);
  EXPECT_TRUE(CallsOf("DtsSetRateChange").empty());
  EXPECT_EQ(SetRate(pin_, 5000, 12), S_OK);

  DWORD value = 0, returned = 0;
  // Get follows the same rule: 3 bytes are too few for a DWORD, and the returned count stays 0 on
  // refusal. The last call passes null for that count, which makes it optional.
  EXPECT_EQ(pin_->Get(AM_KSPROPSETID_TSRateChange, AM_RATE_MaxFullDataRate, nullptr, 0, &value, 3,
                      &returned),
            E_INVALIDARG);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(pin_->Get(AM_KSPROPSETID_TSRateChange, AM_RATE_MaxFullDataRate, nullptr, 0, &value, 4,
                      &returned),
            S_OK);
  EXPECT_EQ(value, 16000u);
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(pin_->Get(AM_KSPROPSETID_TSRateChange, AM_RATE_QueryFullFrameRate, nullptr, 0, &value,
                      4, nullptr),
            S_OK);
  EXPECT_EQ(value, 60u);
}

// Set, Get and QuerySupported are checked separately because their answers don't follow from one
// another. Rate property 8 can be set, yet QuerySupported reports it as unsupported, and rate
// property 7 answers Get with E_NOTIMPL instead of the unsupported code.
TEST_F(InputPinTest, PropertyTablesAnswerAsPublished) {
  struct Case {
    const GUID* set;
    DWORD id;
    HRESULT set_result, get_result, query_result;
    DWORD support;
  };
  // Any GUID that is neither property set would do here. An unknown set gives E_NOTIMPL, which
  // callers can tell from a known set with an unknown id.
  const GUID other = MEDIATYPE_Video;
  const Case cases[] = {
      {&AM_KSPROPSETID_TSRateChange, 5, S_OK, E_PROP_ID_UNSUPPORTED, S_OK, 2},
      {&AM_KSPROPSETID_TSRateChange, 8, S_OK, E_PROP_ID_UNSUPPORTED, E_PROP_ID_UNSUPPORTED, 0},
      {&AM_KSPROPSETID_TSRateChange, 6, E_PROP_ID_UNSUPPORTED, S_OK, S_OK, 1},
      {&AM_KSPROPSETID_TSRateChange, 7, E_PROP_ID_UNSUPPORTED, E_NOTIMPL, E_PROP_ID_UNSUPPORTED, 0},
      {&AM_KSPROPSETID_FrameStep, 1, S_OK, E_PROP_ID_UNSUPPORTED, S_OK, 2},
      {&AM_KSPROPSETID_FrameStep, 2, S_OK, E_PROP_ID_UNSUPPORTED, S_OK, 2},
      {&AM_KSPROPSETID_FrameStep, 3, E_PROP_ID_UNSUPPORTED, S_OK, S_OK, 1},
      {&AM_KSPROPSETID_FrameStep, 4, E_PROP_ID_UNSUPPORTED, S_FALSE, E_PROP_ID_UNSUPPORTED, 0},
      {&other, 1, E_NOTIMPL, E_NOTIMPL, E_NOTIMPL, 0},
  };
  for (const auto& c : cases) {
    DWORD data[4] = {};
    EXPECT_EQ(pin_->Set(*c.set, c.id, nullptr, 0, data, sizeof(data)), c.set_result) << c.id;
    EXPECT_EQ(pin_->Get(*c.set, c.id, nullptr, 0, data, sizeof(data), nullptr), c.get_result)
        << c.id;
    DWORD support = 0;
    EXPECT_EQ(pin_->QuerySupported(*c.set, c.id, &support), c.query_result) << c.id;
    EXPECT_EQ(support, c.support) << c.id;
  }
}

// A step outside pause is accepted with S_OK and simply not forwarded, so the return code alone
// doesn't tell whether the device stepped. The paused flag is written straight into the session,
// as no graph runs here. Null data of size 0 is valid for this property.
TEST_F(InputPinTest, FrameStepReachesTheDeviceOnlyWhilePaused) {
  krvn::emu::ClearJournal();
  EXPECT_EQ(pin_->Set(AM_KSPROPSETID_FrameStep, 1, nullptr, 0, nullptr, 0), S_OK);
  EXPECT_TRUE(CallsOf("DtsStepDecoder").empty());
  filter_->Session()->m_dwPaused = 1;
  EXPECT_EQ(pin_->Set(AM_KSPROPSETID_FrameStep, 1, nullptr, 0, nullptr, 0), S_OK);
  EXPECT_EQ(CallsOf("DtsStepDecoder").size(), 1u);
}

// ---- Receive -----------------------------------------------------------------------------------

class ReceiveTest : public FilterTest {
 protected:
  void SetUp() override {
    // The graph is left stopped after this, which the test of a flush while stopped relies on.
    // Tests that need a running session call StartPaused first.
    FilterTest::SetUp();
    BuildGraph(
        InputType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, VideoInfo2Block(720, 480, 4, 3)));
  }
  // Paused with the session running, but with the output thread kept out of the way so that
  // the tests alone decide the drain and time-stamp state.
  void StartPaused() {
    ASSERT_EQ(control_->Pause(), S_OK);
    ResetEvent(filter_->RunEvent());
    // Pausing makes device calls of its own. Clearing the journal last keeps them out of the
    // counts that the tests take.
    krvn::emu::ClearJournal();
  }
};

// The two causes are tested apart: the session is set running again before the flushing flag is
// raised. The five InputSent calls give the send counter a non-zero value, which shows that a
// sample refused during a flush also resets it.
TEST_F(ReceiveTest, RefusesSamplesWhileFlushingOrNotRunning) {
  StartPaused();
  filter_->Session()->SetRunning(false);
  EXPECT_EQ(SendFiller(0, 1), S_FALSE);
  filter_->Session()->SetRunning(true);
  FilterTestView::Flushing(filter_) = 1;
  for (int i = 0; i < 5; ++i) filter_->Control().InputSent();
  EXPECT_EQ(SendFiller(0, 1), S_FALSE);
  EXPECT_EQ(filter_->Control().InputSendCount(), 0u);
  EXPECT_TRUE(CallsOf("DtsProcInput").empty());
}

// Status 2 means busy and is retried, 0 is success, and any other status fails the sample. The
// counter counts attempts and not samples: three busy answers and a success make 4, and the failed
// attempt of the second sample makes 5.
TEST_F(ReceiveTest, RetriesABusyDeviceAndFailsOnOtherStatuses) {
  StartPaused();
  krvn::emu::QueueStatuses("DtsProcInput", {2, 2, 2, 0});
  EXPECT_EQ(SendFiller(0, 1), S_OK);
  EXPECT_EQ(filter_->Control().InputSendCount(), 4u);
  EXPECT_EQ(CallsOf("DtsProcInput").size(), 4u);
  krvn::emu::QueueStatuses("DtsProcInput", {1});
  EXPECT_EQ(SendFiller(0, 1), E_FAIL);
  EXPECT_EQ(filter_->Control().InputSendCount(), 5u);
}

// The reference is the lowest start time seen so far. 5000000 is taken first and 4000000 lowers
// it. 6000000 is above it and the second 4000000 equals it, so neither raises the new-reference
// flag. The last input start follows the sample in all four steps.
TEST_F(ReceiveTest, ReferenceTimeOnlyMovesDown) {
  StartPaused();
  struct Step {
    REFERENCE_TIME start;
    REFERENCE_TIME current;
    int newReference;
  };
  for (const Step& s : {Step{5000000, 5000000, 1}, Step{4000000, 4000000, 1},
                        Step{6000000, 4000000, 0}, Step{4000000, 4000000, 0}}) {
    // The flag is cleared before each sample, so a 1 afterwards can only come from that sample.
    FilterTestView::NewReference(filter_) = 0;
    EXPECT_EQ(SendFiller(s.start, s.start + 1), S_OK);
    EXPECT_EQ(filter_->Time().Current(), s.current);
    EXPECT_EQ(filter_->Time().NewReference(), s.newReference);
    EXPECT_EQ(filter_->Control().LastInputStart(), s.start);
  }
  // An untimed sample changes no time-stamp field.
  EXPECT_EQ(SendFiller(0, 0, false), S_OK);
  EXPECT_EQ(filter_->Control().LastInputStart(), 4000000);
  EXPECT_EQ(filter_->Time().Current(), 4000000);
  // Time 0 is a time like any other.
  EXPECT_EQ(SendFiller(0, 1), S_OK);
  EXPECT_EQ(filter_->Time().Current(), 0);
  EXPECT_EQ(filter_->Time().NewReference(), 1);
}

TEST_F(ReceiveTest, FastPlayQueuesPositiveStartTimesAndTheRingWraps) {
  StartPaused();
  FilterTestView::PlaybackSpeed(filter_) = 2.0f;
  // Of these three start times only 1 is positive, so one entry is queued. Taking it moves the
  // read position up to the write position, and the 1024 entries below then bring the write
  // position once round the ring to the same place.
  for (REFERENCE_TIME start : {0, -1, 1}) SendFiller(start, start + 1);
  ASSERT_EQ(FilterTestView::Ring(filter_).Pending(), 1u);
  REFERENCE_TIME queued = 0;
  EXPECT_TRUE(FilterTestView::Ring(filter_).Take(false, &queued));
  EXPECT_EQ(queued, 1);
  for (int i = 0; i < 1024; ++i) SendFiller(10 + i, 11 + i);
  EXPECT_EQ(FilterTestView::Ring(filter_).Pending(), 0u);  // 1024 queued: reads as empty
}

// With no input sent since the start there is nothing to drain. The pin must not flush the device
// or wait, and the sample is then handled as usual: its start time of 100 becomes the reference.
TEST_F(ReceiveTest, DiscontinuityBeforeAnyInputTakesTheLastPictureAsDrainReference) {
  StartPaused();
  PictureInfo last = {};
  last.picture_number = 41;
  last.picture_tag = 9;
  filter_->SetLastDelivered(last);
  EXPECT_EQ(Send(nullptr, 16, 100, 200, true, true), S_OK);
  EXPECT_TRUE(CallsOf("DtsFlushInput").empty());
  EXPECT_EQ(filter_->DrainReference().picture_number, 41u);
  EXPECT_EQ(filter_->Time().Current(), 100);
}

// The second sample carries the discontinuity and blocks inside the pin until the earlier input
// has been drained, so it needs a thread of its own. The output thread is held back, which means
// that nobody but this test ends the drain.
TEST_F(ReceiveTest, DiscontinuityAfterInputWaitsForTheDrain) {
  StartPaused();
  ASSERT_EQ(SendFiller(100, 200), S_OK);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    EXPECT_EQ(Send(nullptr, 16, 300, 400, true, true), S_OK);
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return filter_->Control().DrainPending(); }, kWaitDeadline,
                        "the drain to begin"));
  // A window for a wrong early return to show; a right one passes however long it is.
  Sleep(50);
  EXPECT_FALSE(done);
  filter_->Control().DrainDone();  // as the output thread does when the pictures come to rest
  sender.join();
  const auto flushes = CallsOf("DtsFlushInput");
  // One flush with mode 0, the draining kind, which EndOfStream uses too. BeginFlush uses mode 2
  // to discard input.
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_NE(flushes[0].find(", 0)"), std::string::npos);
  EXPECT_EQ(filter_->Control().InputSendCount(), 1u);  // reset by the drain, then the new sample
  EXPECT_EQ(filter_->Time().Current(), 300);
}

// Stop is called while the other thread sits in the drain wait, so it must not wait for that
// thread forever. The waiting sample gives up with S_FALSE once the session no longer runs, and
// the pending drain is withdrawn so that it can't hold up a later start.
TEST_F(ReceiveTest, StopEndsADrainWait) {
  StartPaused();
  ASSERT_EQ(SendFiller(100, 200), S_OK);
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_EQ(Send(nullptr, 16, 300, 400, true, true), S_FALSE);
    returned = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return filter_->Control().DrainPending(); }, kWaitDeadline,
                        "the drain to begin"));
  EXPECT_EQ(filter_->Stop(), S_OK);
  EXPECT_TRUE(WaitUntil([&] { return returned.load(); }, kWaitDeadline,
                        "the sample waiting for the drain to return after Stop"));
  if (!returned) filter_->Control().DrainDone();  // lets it go, so that the test ends
  sender.join();
  EXPECT_FALSE(filter_->Control().DrainPending());
}

// BeginFlush needs the receive lock that the retrying sample holds. It gets in because the retry
// loop also watches for a pending flush and gives up with S_FALSE. Without that the two threads
// would block each other for as long as the device stays busy.
TEST_F(ReceiveTest, BeginFlushGetsThroughAReceiveRetryingABusyDevice) {
  StartPaused();
  // The queue is made long enough that the retries are still going on when BeginFlush is called.
  // The flush is what ends them, not a successful send.
  std::vector<int32_t> busy(100000, 2);
  krvn::emu::QueueStatuses("DtsProcInput", busy);
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_EQ(SendFiller(0, 1), S_FALSE);
    returned = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return !CallsOf("DtsProcInput").empty(); }, kWaitDeadline,
                        "the first busy answer to the sample"));
  EXPECT_EQ(filter_->InputPin()->BeginFlush(), S_OK);
  EXPECT_TRUE(WaitUntil([&] { return returned.load(); }, kWaitDeadline,
                        "the sample retrying a busy board to return after BeginFlush"));
  sender.join();
  EXPECT_TRUE(filter_->Control().Flushing());
  EXPECT_EQ(filter_->Time().FlushState(), 1);
  EXPECT_EQ(filter_->InputPin()->EndFlush(), S_OK);
  EXPECT_EQ(filter_->Time().FlushState(), 2);
}

struct ReestimateCase {
  double rate;
  REFERENCE_TIME spacing;
  int endsAtSample;  // 1-based sample whose arrival ends the wait
  double result;
};

// The wait ends with the first sample that lies more than nine periods of the old rate after the
// first one. At 25 fps the tenth sample is exactly 9 * 400000 = 3600000 away, which is not more,
// so the eleventh ends it. Input spaced 166833 against a rate of 60 is 1501497 away at the tenth
// sample, past 1500000, and ends there.
TEST_F(ReceiveTest, FrameRateReestimationFollowsTheInputSpacing) {
  StartPaused();
  const ReestimateCase cases[] = {
      {59.94, 166667, 11, 60.0},
      {23.976, 417083, 11, 23.976},
      {25.0, 400000, 11, 25.0},
      {60.0, 166833, 10, 59.94},  // nine periods of 60 are over after nine spacings
  };
  for (const auto& c : cases) {
    FilterTestView::FrameRate(filter_) = c.rate;
    filter_->Control().RequestReestimate();
    // Drops the start time kept from the previous case, so that measuring begins anew with this
    // case's first sample at 0.
    filter_->Control().ReestimateFrom(kNoReestimateStart);
    int ended = 0;
    // Twenty samples bound the loop should the wait never end, in which case ended stays 0 and the
    // check fails. Adding 30 before dividing by 60 rounds to the nearest unit. Multiplying 166667
    // would drift instead and give 500001 for the third spacing.
    for (int i = 0; i < 20 && ended == 0; ++i) {
      // From 0, a start time like any other. Exact 1/60 s spacing for the 59.94 case:
      // 0, 166667, 333333, 500000, ...
      const REFERENCE_TIME start = c.spacing == 166667 ? (i * 10000000LL + 30) / 60 : i * c.spacing;
      SendFiller(start, start + 1);
      if (!filter_->Control().ReestimateRequested()) ended = i + 1;
    }
    EXPECT_EQ(ended, c.endsAtSample) << c.rate;
    EXPECT_EQ(filter_->FrameRate(), c.result) << c.rate;
  }
}

// ---- Stream control ----------------------------------------------------------------------

TEST_F(ReceiveTest, EndOfStreamDrainsTheDecoderAndLeavesDeliveryToTheOutputThread) {
  // Unlike a discontinuity, the end of the stream doesn't wait for the drain: the call returns on
  // this thread while the output thread is held back. It leaves a pending mark, and the sink hears
  // nothing until the last pictures are out.
  StartPaused();
  EXPECT_EQ(filter_->InputPin()->EndOfStream(), S_OK);
  ASSERT_EQ(CallsOf("DtsFlushInput").size(), 1u);
  EXPECT_NE(CallsOf("DtsFlushInput")[0].find(", 0)"), std::string::npos);
  EXPECT_TRUE(filter_->Control().EndOfStreamPending());
  EXPECT_EQ(sink_->EndOfStreamCount(), 0);
}

TEST_F(ReceiveTest, FlushWhilePausedResumesTheDecoderAndResetsTheTimeStamps) {
  StartPaused();
  // A planted value, so that the reset to kNoReference checked at the end is a visible change.
  FilterTestView::Current(filter_) = 777;
  EXPECT_EQ(filter_->InputPin()->BeginFlush(), S_OK);
  EXPECT_FALSE(filter_->Session()->IsRunning());
  // Input discarded first, then (after the output thread is out of the library) the capture;
  // the output thread's own capture flushes may come in between.
  const auto journal = krvn::emu::Journal();
  auto input = std::find_if(journal.begin(), journal.end(), [](const std::string& line) {
    return line.rfind("DtsFlushInput(", 0) == 0 && line.find(", 2)") != std::string::npos;
  });
  ASSERT_NE(input, journal.end());
  // The search starts at the input flush found above, which is what enforces the order. A capture
  // flush made earlier doesn't count.
  EXPECT_NE(std::find_if(input, journal.end(),
                         [](const std::string& line) {
                           return line.rfind("DtsFlushRxCapture(", 0) == 0 &&
                                  line.find(", 1)") != std::string::npos;
                         }),
            journal.end());
  EXPECT_EQ(sink_->BeginFlushCount(), 1);
  EXPECT_EQ(SendFiller(0, 1), S_FALSE);
  // Clearing here ties the single DtsResumeDecoder call to EndFlush.
  krvn::emu::ClearJournal();
  EXPECT_EQ(filter_->InputPin()->EndFlush(), S_OK);
  EXPECT_TRUE(filter_->Session()->IsRunning());
  EXPECT_EQ(CallsOf("DtsResumeDecoder").size(), 1u);
  EXPECT_EQ(sink_->EndFlushCount(), 1);
  EXPECT_EQ(filter_->Time().PictureOffset(), 65536u);
  EXPECT_EQ(filter_->Time().Current(), kNoReference);
  EXPECT_EQ(filter_->Time().LastStampedOffset(), -1);
  EXPECT_EQ(filter_->Time().NewReference(), 1);
}

// The graph was never paused, so EndFlush must not start the session or resume the device. The
// flush state still runs through to 2, as it does in a running graph.
TEST_F(ReceiveTest, FlushWhileStoppedLeavesTheSessionStopped) {
  EXPECT_EQ(filter_->InputPin()->BeginFlush(), S_OK);
  krvn::emu::ClearJournal();
  EXPECT_EQ(filter_->InputPin()->EndFlush(), S_OK);
  EXPECT_FALSE(filter_->Session()->IsRunning());
  EXPECT_TRUE(CallsOf("DtsResumeDecoder").empty());
  EXPECT_EQ(filter_->Time().FlushState(), 2);
}

// A new segment may begin earlier or later than the old one. Since the reference only moves down,
// keeping the planted 5 would make the pin ignore the later start times of the new segment.
TEST_F(ReceiveTest, NewSegmentPassesDownstreamAndClearsTheReference) {
  StartPaused();
  FilterTestView::Current(filter_) = 5;
  EXPECT_EQ(filter_->InputPin()->NewSegment(10, 20, 1.0), S_OK);
  EXPECT_EQ(filter_->Time().Current(), kNoReference);
  EXPECT_EQ(sink_->SegmentStarts(), std::vector<REFERENCE_TIME>{10});
}

// ---- AVC1: length-prefixed H.264 ----------------------------------------------------------

// An MPEG2VIDEOINFO block as MP4 and Matroska splitters give it: the sequence header holds the
// parameter sets behind 16-bit lengths; dwFlags the NAL length size. `declared` overrides the
// header length the block states.
std::vector<BYTE> Avc1Block(const std::vector<BYTE>& header, DWORD lengthSize, long declared = -1) {
  // The fields follow the 112 bytes of the VIDEOINFOHEADER2: the header length at 116, the flags
  // at 128 and the sequence header itself from 132. With the 17-byte header below the block comes
  // to 149 bytes.
  std::vector<BYTE> block = VideoInfo2Block(1280, 720, 16, 9);
  block.resize(132, 0);
  const DWORD length = declared < 0 ? static_cast<DWORD>(header.size()) : DWORD(declared);
  memcpy(&block[116], &length, 4);
  memcpy(&block[128], &lengthSize, 4);
  block.insert(block.end(), header.begin(), header.end());
  return block;
}
// A 4:2:0 8-bit High profile sequence parameter set (1280x720) and a picture parameter set.
const std::vector<BYTE> kAvc1Header = {0x00, 0x09, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40,
                                       0x50, 0x05, 0x00, 0x04, 0x68, 0xEB, 0xE3, 0xCB};
// What the board gets for the header above: both sets with a 4-byte start code in place of the
// 2-byte length, 21 bytes instead of 17.
constexpr size_t kAvc1StartCodedSets = 4 + 9 + 4 + 4;

// The bad lengths fail at two levels. A stated header length of 40 exceeds the 17 bytes present,
// and dropping the last byte leaves the second set 3 bytes where its own length says 4.
TEST_F(InputPinTest, Avc1IsRefusedWithoutUsableParameterSetsOrLengthSize) {
  struct Case {
    const char* what;
    const GUID* format;
    std::vector<BYTE> block;
    HRESULT result;
  };
  const Case cases[] = {
      {"parameter sets, 4-byte lengths", &FORMAT_MPEG2Video, Avc1Block(kAvc1Header, 4), S_OK},
      {"1-byte lengths", &FORMAT_MPEG2Video, Avc1Block(kAvc1Header, 1), S_OK},
      {"no sequence header", &FORMAT_MPEG2Video, Avc1Block({}, 4), VFW_E_TYPE_NOT_ACCEPTED},
      {"length size 3", &FORMAT_MPEG2Video, Avc1Block(kAvc1Header, 3), VFW_E_TYPE_NOT_ACCEPTED},
      {"length size 0", &FORMAT_MPEG2Video, Avc1Block(kAvc1Header, 0), VFW_E_TYPE_NOT_ACCEPTED},
      {"header longer than the block", &FORMAT_MPEG2Video, Avc1Block(kAvc1Header, 4, 40),
       VFW_E_TYPE_NOT_ACCEPTED},
      {"a set cut short", &FORMAT_MPEG2Video,
       Avc1Block(std::vector<BYTE>(kAvc1Header.begin(), kAvc1Header.end() - 1), 4),
       VFW_E_TYPE_NOT_ACCEPTED},
      {"no block", &FORMAT_MPEG2Video, {}, VFW_E_TYPE_NOT_ACCEPTED},
      {"a block without a sequence header", &FORMAT_VideoInfo2, VideoInfo2Block(1280, 720, 16, 9),
       VFW_E_TYPE_NOT_ACCEPTED},
  };
  for (const Case& c : cases) {
    CMediaType type = InputType(MEDIASUBTYPE_AVC1, *c.format, c.block);
    EXPECT_EQ(pin_->CheckMediaType(&type), c.result) << c.what;
    // SetMediaType is called even after a refusal, so it has to judge the block itself and can't
    // rely on an earlier CheckMediaType. Its error code may differ from the one above, so any
    // failure passes.
    const HRESULT set = pin_->SetMediaType(&type);
    if (c.result == S_OK) {
      EXPECT_EQ(set, S_OK) << c.what;
    } else {
      EXPECT_TRUE(FAILED(set)) << c.what;
    }
  }
  // Every other subtype is judged as before: no parameter sets needed.
  CMediaType h264 =
      InputType(MEDIASUBTYPE_H264, FORMAT_MPEG2Video, VideoInfo2Block(1280, 720, 16, 9));
  EXPECT_EQ(pin_->CheckMediaType(&h264), S_OK);
}

class Avc1ReceiveTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    // Length size 2 matches the 2-byte prefixes of the samples in these tests.
    BuildGraph(InputType(MEDIASUBTYPE_AVC1, FORMAT_MPEG2Video, Avc1Block(kAvc1Header, 2)));
    ASSERT_EQ(control_->Pause(), S_OK);
    ResetEvent(filter_->RunEvent());
    krvn::emu::ClearJournal();
  }
  // The byte counts the board was handed, one per DtsProcInput.
  std::vector<size_t> InputSizes() {
    // The size is the third argument: the first separator ends the handle and the second ends the
    // buffer. stoul stops at the comma that follows the number.
    std::vector<size_t> sizes;
    for (const std::string& line : CallsOf("DtsProcInput")) {
      // DtsProcInput(handle, buffer, size, ...)
      size_t at = line.find(", ");
      at = line.find(", ", at + 2);
      sizes.push_back(std::stoul(line.substr(at + 2)));
    }
    return sizes;
  }
};

TEST_F(Avc1ReceiveTest, SamplesGoInStartCodeFormWithTheParameterSetsFirstAndAfterAFlush) {
  // Two units behind 2-byte lengths: 2 + 5 + 2 + 3 bytes; in start-code form 4 + 5 + 4 + 3.
  const std::vector<BYTE> sample = {0x00, 0x05, 0x65, 1, 2, 3, 4, 0x00, 0x03, 0x41, 5, 6};
  const LONG size = static_cast<LONG>(sample.size());
  const size_t framed = 16;
  ASSERT_EQ(Send(sample.data(), size, 0, 1), S_OK);
  ASSERT_EQ(Send(sample.data(), size, 1, 2), S_OK);
  // The first send is 21 + 16 = 37 bytes, sets included, and the second is 16. A flush makes the
  // sets due again, so the same pair of sizes must show up afterwards.
  EXPECT_EQ(InputSizes(), (std::vector<size_t>{kAvc1StartCodedSets + framed, framed}));
  krvn::emu::ClearJournal();
  ASSERT_EQ(filter_->InputPin()->BeginFlush(), S_OK);
  ASSERT_EQ(filter_->InputPin()->EndFlush(), S_OK);
  ASSERT_EQ(Send(sample.data(), size, 2, 3), S_OK);
  ASSERT_EQ(Send(sample.data(), size, 3, 4), S_OK);
  EXPECT_EQ(InputSizes(), (std::vector<size_t>{kAvc1StartCodedSets + framed, framed}));
}

TEST_F(Avc1ReceiveTest, ASampleWhoseLengthRunsPastItsEndIsRefusedAndNothingIsSent) {
  // The prefix promises 9 bytes and 4 follow. The sample must be judged before anything goes to
  // the board, or the parameter sets would go out ahead of a refused sample.
  const std::vector<BYTE> bad = {0x00, 0x09, 0x65, 1, 2, 3};
  EXPECT_EQ(Send(bad.data(), static_cast<LONG>(bad.size()), 0, 1), E_INVALIDARG);
  EXPECT_TRUE(CallsOf("DtsProcInput").empty());
  IMediaEvent* events = nullptr;
  ASSERT_EQ(graph_->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events)), S_OK);
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  bool aborted = false;
  // Other events may be queued ahead of the abort, so the loop reads on until it finds it or the
  // queue is empty; the timeout of 0 keeps it from waiting. The parameters are compared before
  // FreeEventParams, which each fetched event needs.
  while (!aborted && events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
    aborted = code == EC_ERRORABORT && p1 == static_cast<LONG_PTR>(E_INVALIDARG);
    events->FreeEventParams(code, p1, p2);
  }
  events->Release();
  EXPECT_TRUE(aborted);
  // The parameter sets still go ahead of the next good sample.
  const std::vector<BYTE> good = {0x00, 0x03, 0x65, 1, 2};
  ASSERT_EQ(Send(good.data(), static_cast<LONG>(good.size()), 1, 2), S_OK);
  // 21 bytes of sets and 4 + 3 for the unit make 28. The refused sample must not have marked the
  // sets as sent.
  EXPECT_EQ(InputSizes(), std::vector<size_t>{kAvc1StartCodedSets + 7});
}

}  // namespace
}  // namespace krvn::filter::testing

namespace krvn::filter::testing {
namespace {

using DebugOutputTest = FilterTest;

// The start time 0x100000005 needs 33 bits, and the trace prints its low 32 bits, hence 5. The log
// path and the setting are in place before the graph is built. The file is read while the filter
// still exists, so the line must have reached it by the time the sample returns.
TEST_F(DebugOutputTest, FilterDebugTracesInputTimeStampsWithTheirLow32Bits) {
  const std::string log = dir_ + "/debug.log";
  setenv("KRVN_DEBUG_LOG", log.c_str(), 1);
  SetSetting(L"FilterDebug", 1);
  BuildGraph(
      InputType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, VideoInfo2Block(720, 480, 4, 3)));
  ASSERT_EQ(control_->Pause(), S_OK);
  ASSERT_EQ(SendFiller(0x100000005LL, 0x100000006LL), S_OK);
  unsetenv("KRVN_DEBUG_LOG");
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Get Time Stamp from Input Sample = 5\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace krvn::filter::testing
