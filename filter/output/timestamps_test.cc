/*
 * Feeds single pictures to CHDDecFilter::Receive and checks the times and field flags it leaves on
 * the sample, in normal, fast and reverse play. Each test first puts the filter into a known state
 * through FilterTestView, Anchor, Queue or UseClock, then calls Stamp once per picture and
 * compares what it reads back. The filter remembers the last picture, the running reference and
 * the trick-play anchors between calls, so the order of the Stamp calls is part of each test.
 * Times are in units of 100 ns, so 10000000 is one second.
 */
#include <atomic>
#include <cstdlib>
#include <string>

#include "filter/filter_test_support.h"

namespace krvn::filter::testing {
namespace {

// A reference clock that stands still at a time the test sets.
class FixedClock : public IReferenceClock {
 public:
  std::atomic<REFERENCE_TIME> now{0};
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IReferenceClock) {
      *ppv = static_cast<IReferenceClock*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The clock is a member of the fixture, not a heap object, so the counts are fixed and Release
  // never deletes it.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetTime(REFERENCE_TIME* time) override {
    *time = now;
    return S_OK;
  }
  STDMETHODIMP AdviseTime(REFERENCE_TIME, REFERENCE_TIME, HEVENT, DWORD_PTR*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP Unadvise(DWORD_PTR) override { return E_NOTIMPL; }
};

// Drives CHDDecFilter::Receive directly with samples of a memory allocator; the session is not
// running, so pictures are stamped and recorded but not delivered.
class TimeStampTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    filter_ = MakeFilter();
    ASSERT_NE(filter_, nullptr);
    HRESULT hr = S_OK;
    allocator_ = new CMemAllocator(nullptr, nullptr, &hr);
    // The allocator starts with a count of zero; this reference is the fixture's own, and the
    // Release in TearDown gives it back.
    allocator_->AddRef();
    // Two buffers of 64 bytes, alignment 1, no prefix. The size is arbitrary, since stamping
    // touches the sample's properties and not its data.
    ALLOCATOR_PROPERTIES request = {2, 64, 1, 0}, actual = {};
    ASSERT_EQ(allocator_->SetProperties(&request, &actual), S_OK);
    ASSERT_EQ(allocator_->Commit(), S_OK);
  }
  void TearDown() override {
    // Makes the filter let go of clock_, which is destroyed with the fixture.
    filter_->SetSyncSource(nullptr);
    allocator_->Decommit();
    allocator_->Release();
    FilterTest::TearDown();
  }

  // What Receive returned and what it left on the sample. start and stop mean something only when
  // timed is true.
  struct Result {
    HRESULT hr;
    REFERENCE_TIME start, stop;
    bool timed;
    DWORD fieldFlags;
  };

  // Sends one picture through Receive without captions and reads the sample back. The sample is
  // released before returning, so the small allocator never runs dry. Flags of 0x18 mark a second
  // field.
  Result Stamp(DWORD number, DWORD tag = 1, DWORD flags = 0) {
    PictureInfo info = {};
    info.picture_number = number;
    info.picture_tag = tag;
    info.picture_flags = flags;
    IMediaSample* sample = nullptr;
    EXPECT_EQ(allocator_->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
    Result r = {};
    r.hr = filter_->Receive(sample, &info, nullptr, 0);
    // A sample without times yields an error code, and one with only a start a different success
    // code, so comparing with S_OK means both times were set.
    r.timed = sample->GetTime(&r.start, &r.stop) == S_OK;
    IMediaSample2* sample2 = nullptr;
    sample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&sample2));
    AM_SAMPLE2_PROPERTIES props = {};
    sample2->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props));
    r.fieldFlags = props.dwTypeSpecificFlags;
    sample2->Release();
    sample->Release();
    return r;
  }

  // Gives the filter a reference time and marks it as new, so that the next picture stamped starts
  // exactly there.
  void Anchor(REFERENCE_TIME reference) {
    FilterTestView::Current(filter_) = reference;
    FilterTestView::NewReference(filter_) = 1;
  }

  // Input times queued for fast or reverse play, as the input pin queues them.
  void Queue(const std::vector<REFERENCE_TIME>& times) {
    for (REFERENCE_TIME t : times) filter_->Trick().QueueInputTime(t);
  }

  // Sets the time before handing the clock over. Calling it again moves the stream time, since the
  // clock does not advance by itself.
  void UseClock(REFERENCE_TIME now) {
    clock_.now = now;
    filter_->SetSyncSource(&clock_);
  }

  CMemAllocator* allocator_ = nullptr;
  FixedClock clock_;
};

TEST_F(TimeStampTest, PictureDurationFollowsTheFrameRate) {
  struct Case {
    double rate;
    bool doubled;
    REFERENCE_TIME d;
  };
  // The period is 10000000 / rate, cut to an integer, and doubled only afterwards for interlaced
  // output: 60.0 gives 166666 and then 333332, not 333333.
  for (const Case& c :
       {Case{60.0, false, 166666}, Case{59.94, false, 166833}, Case{29.97, false, 333667},
        Case{23.976, false, 417083}, Case{59.94, true, 333666}, Case{60.0, true, 333332},
        Case{50.0, true, 400000}}) {
    FilterTestView::FrameRate(filter_) = c.rate;
    filter_->Format().InterlacingChanged(c.doubled, c.doubled, false);
    EXPECT_EQ(filter_->PictureDuration(), c.d) << c.rate;
  }
}

TEST_F(TimeStampTest, ProgressivePicturesFollowEachOtherAtTheFramePeriod) {
  FilterTestView::FrameRate(filter_) = 23.976;
  Anchor(10000000);
  Result r = Stamp(100);
  EXPECT_EQ(r.start, 10000000);
  // Numbers 101 and 102 are missing, so the picture lands three periods after the first: 10000000
  // + 3 * 417083 = 11251249. The gap stays visible instead of being closed up.
  r = Stamp(103);
  EXPECT_EQ(r.start, 11251249);
  EXPECT_EQ(r.stop, 11668332);
  EXPECT_EQ(filter_->Time().Current(), 11668332);
  EXPECT_EQ(filter_->LastDelivered().picture_number, 103u);
}

TEST_F(TimeStampTest, OneFieldPerSampleSpacesFieldsAndRepeatedFields) {
  FilterTestView::FrameRate(filter_) = 59.94;
  filter_->Format().InterlacingChanged(true, true, false);
  const REFERENCE_TIME b = 50000000;
  Anchor(b);
  struct Expect {
    DWORD number;
    DWORD flags;
    REFERENCE_TIME start, stop;
    DWORD fieldFlags;
  };
  // A field lasts half the picture's 333666, which is 166833. The third sample repeats the first
  // field of picture 7 and takes a slot of its own, so picture 8 starts at b + 500499 instead of b
  // + 333666.
  for (const Expect& e : {Expect{7, 0, b, b + 166833, AM_VIDEO_FLAG_FIELD1},
                          Expect{7, 0x18, b + 166833, b + 333666, AM_VIDEO_FLAG_FIELD2},
                          Expect{7, 0, b + 333666, b + 500499, AM_VIDEO_FLAG_FIELD1},
                          Expect{8, 0, b + 500499, b + 667332, AM_VIDEO_FLAG_FIELD1}}) {
    const Result r = Stamp(e.number, 1, e.flags);
    EXPECT_EQ(r.start, e.start) << e.number;
    EXPECT_EQ(r.stop, e.stop) << e.number;
    // The mask leaves out the bit for the field order, which SamplesSayWhichFieldComesFirst
    // covers.
    EXPECT_EQ(r.fieldFlags & AM_VIDEO_FLAG_FIELD_MASK, e.fieldFlags);
  }
}

// The samples of an interlaced picture say which field comes first, from the order of the
// picture being delivered, in one field per sample and in woven frames alike.
TEST_F(TimeStampTest, SamplesSayWhichFieldComesFirst) {
  FilterTestView::FrameRate(filter_) = 59.94;
  filter_->Format().InterlacingChanged(true, true, false);
  Anchor(1000);
  // In woven frames the second-field flag makes no difference, as the sample holds both fields. A
  // bottom field first is expressed by the absence of FIELD1FIRST, not by a flag of its own.
  const struct {
    bool weave, second, bottomFirst;
    DWORD flags;
  } cases[] = {
      {false, false, false, AM_VIDEO_FLAG_FIELD1 | AM_VIDEO_FLAG_FIELD1FIRST},
      {false, true, false, AM_VIDEO_FLAG_FIELD2 | AM_VIDEO_FLAG_FIELD1FIRST},
      {false, false, true, AM_VIDEO_FLAG_FIELD1},
      {false, true, true, AM_VIDEO_FLAG_FIELD2},
      {true, true, false, AM_VIDEO_FLAG_INTERLEAVED_FRAME | AM_VIDEO_FLAG_FIELD1FIRST},
      {true, true, true, AM_VIDEO_FLAG_INTERLEAVED_FRAME},
  };
  DWORD number = 1;
  for (const auto& c : cases) {
    filter_->Format().FieldWeaveChosen(c.weave);
    // Must precede Stamp: the order is read while the sample is being marked.
    filter_->Format().DeliveringFirstFieldBottom(c.bottomFirst);
    EXPECT_EQ(Stamp(number++, 1, c.second ? 0x18 : 0).fieldFlags, c.flags)
        << c.weave << c.second << c.bottomFirst;
  }
}

TEST_F(TimeStampTest, FieldWeaveShiftsRepeatedPicturesByAWholePeriod) {
  FilterTestView::FrameRate(filter_) = 59.94;
  filter_->Format().InterlacingChanged(true, true, true);
  const REFERENCE_TIME b = 1000;
  Anchor(b);
  EXPECT_EQ(Stamp(5).start, b);
  // The same number again means the picture is shown once more, a whole period of 333666 later.
  // The shift is kept, so picture 6 follows at 2 * 333666 = 667332.
  EXPECT_EQ(Stamp(5).start, b + 333666);
  const Result r = Stamp(6);
  EXPECT_EQ(r.start, b + 667332);
  EXPECT_EQ(r.fieldFlags & AM_VIDEO_FLAG_FIELD_MASK,
            static_cast<DWORD>(AM_VIDEO_FLAG_INTERLEAVED_FRAME));
  // Interlaced output of a progressive stream is marked as weave.
  filter_->Format().InterlacingChanged(false, true, false);
  // Compared without a mask: a progressive stream must not carry the field order bit either.
  EXPECT_EQ(Stamp(7).fieldFlags, static_cast<DWORD>(AM_VIDEO_FLAG_WEAVE));
}

TEST_F(TimeStampTest, PicturesWaitForAReferenceAndSkipTheLastTagAfterAFlush) {
  FilterTestView::NewReference(filter_) = 1;
  // A new reference is announced but its time is not known yet. Pictures are dropped in this
  // state, with S_OK and no times.
  FilterTestView::Current(filter_) = kNoReference;
  Result r = Stamp(1);
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_FALSE(r.timed);
  // The dropped picture must not use up the announcement, or the reference would be missed when
  // its time arrives.
  EXPECT_EQ(filter_->Time().NewReference(), 1);

  PictureInfo last = {};
  last.picture_number = 20;
  last.picture_tag = 77;
  filter_->SetLastDelivered(last);
  // In this state a picture that still has the tag of the last delivered one is dropped, though it
  // is recorded as last delivered and as drain reference. The first picture with another tag is
  // stamped at the reference and clears the state.
  FilterTestView::FlushState(filter_) = 2;
  Anchor(3000000);
  r = Stamp(21, 77);
  EXPECT_FALSE(r.timed);
  EXPECT_EQ(filter_->DrainReference().picture_number, 21u);
  EXPECT_EQ(filter_->Time().FlushState(), 2);
  r = Stamp(22, 78);
  EXPECT_TRUE(r.timed);
  EXPECT_EQ(r.start, 3000000);
  EXPECT_EQ(filter_->Time().FlushState(), 0);
}

TEST_F(TimeStampTest, WithoutAReferencePicturesGoOutShortlyAfterTheStreamTime) {
  FilterTestView::FrameRate(filter_) = 60.0;
  // No reference and none announced: unlike in the test above, pictures are not held back but go
  // out 20 ms after the stream time, which is 0 here without a clock.
  FilterTestView::NewReference(filter_) = 0;
  FilterTestView::Current(filter_) = kNoReference;
  FilterTestView::Settings(filter_).m_bFilterDebug =
      0;  // the message goes out whatever the debug setting
  setenv("KRVN_DEBUG_LOG", "-", 1);
  ::testing::internal::CaptureStderr();
  const Result r = Stamp(4);
  const std::string debug = ::testing::internal::GetCapturedStderr();
  unsetenv("KRVN_DEBUG_LOG");
  EXPECT_EQ(debug, "CHDDecFilter::Receive():: m_rtCurrent =0\n");
  EXPECT_EQ(r.start, 200000);
  EXPECT_EQ(r.stop, 200000 + 166666);
  // The fallback time does not become a reference, so a later real one still finds the filter
  // unanchored.
  EXPECT_EQ(filter_->Time().Current(), kNoReference);
}

TEST_F(TimeStampTest, FastPlayScalesInputTimesByTheSpeed) {
  FilterTestView::PlaybackSpeed(filter_) = 2.0f;
  Queue({1000000, 1400000});
  UseClock(1150000);
  Result r = Stamp(1);
  EXPECT_FALSE(r.timed);
  EXPECT_EQ(filter_->Trick().InputAnchor(), 1000000);
  EXPECT_EQ(filter_->Trick().OutputAnchor(), 1000000);
  r = Stamp(2);
  // Output anchor plus the input distance over the speed: 1000000 + (1400000 - 1000000) / 2 =
  // 1200000.
  EXPECT_EQ(r.start, 1200000);
  EXPECT_EQ(r.stop, 1400000);
  EXPECT_EQ(filter_->Trick().TrickDuration(), 200000);

  // More than 50 ms from the stream time: both anchors move to it.
  Queue({3000000});
  // Scaling would give 1000000 + 2000000 / 2 = 2000000, which is 85 ms ahead of the stream time of
  // 1150000 and so beyond the limit.
  r = Stamp(3);
  EXPECT_EQ(r.start, 1400000);  // the stream time, but not before the last stop
  EXPECT_EQ(filter_->Trick().InputAnchor(), 3000000);
  EXPECT_EQ(filter_->Trick().OutputAnchor(), 1150000);
}

TEST_F(TimeStampTest, FastPlayDurationsAreCappedAtHalfASecond) {
  FilterTestView::PlaybackSpeed(filter_) = 2.0f;
  UseClock(0);
  // At double speed the distances become 2500000 and 10000000. The second exceeds half a second
  // and is discarded, not cut down to 5000000.
  const REFERENCE_TIME times[] = {5000000, 10000000, 30000000};
  Queue({times[0], times[1], times[2]});
  Stamp(1);  // anchors
  Stamp(2);
  EXPECT_EQ(filter_->Trick().TrickDuration(), 2500000);
  Stamp(3);  // d = 10000000: the previous duration stays
  EXPECT_EQ(filter_->Trick().TrickDuration(), 2500000);
}

TEST_F(TimeStampTest, ReversePlayReanchorsEveryPictureAtTheStreamTime) {
  FilterTestView::PlaybackSpeed(filter_) = 1.0f;
  FilterTestView::Reverse(filter_) = 1;
  FilterTestView::FrameRate(filter_) = 30.0;
  UseClock(7000000);
  const REFERENCE_TIME times[] = {9000000, 8000000, 7000000};
  Queue({times[0], times[1], times[2]});
  Stamp(1);
  REFERENCE_TIME clock = 7000000;
  for (DWORD n : {2u, 3u}) {
    clock += 400000;  // the clock has passed the previous picture's end
    UseClock(clock);
    const Result r = Stamp(n);
    EXPECT_EQ(r.start, clock);
    EXPECT_EQ(filter_->Trick().OutputAnchor(), clock);
    // Half the frame period of 333333, so 166666 after integer division; the distance of 1000000
    // between the queued inputs plays no part.
    EXPECT_EQ(r.stop - r.start, 333333 / 2);
  }
  // A picture that comes before the clock has passed the previous one's end starts at that end.
  Queue({6000000});
  const Result r = Stamp(4);
  // The clock still stands at 7800000, so the picture is pushed back to 7966666 to avoid
  // overlapping the one before.
  EXPECT_EQ(r.start, clock + 333333 / 2);
}

// Samples arrive in decode order (I P B B), pictures come out in display order: fast and reverse
// play take the queued times in display order, so each picture starts where the previous ended.
TEST_F(TimeStampTest, TrickPlayTakesQueuedTimesInDisplayOrder) {
  struct Case {
    bool reverse;
    std::vector<REFERENCE_TIME> queued;  // decode order
    std::vector<REFERENCE_TIME> taken;   // the input times the pictures take
  } cases[] = {
      {false,
       {1000000, 2200000, 1400000, 1800000, 3400000, 2600000, 3000000},
       {1000000, 1400000, 1800000, 2200000, 2600000, 3000000, 3400000}},
      {true, {9000000, 7800000, 8600000, 8200000}, {9000000, 8600000, 8200000, 7800000}},
      // Times that already arrive in order are taken as queued.
      {false, {1000000, 1400000, 1800000}, {1000000, 1400000, 1800000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reverse);
    FilterTestView::PlaybackSpeed(filter_) = 2.0f;
    FilterTestView::Reverse(filter_) = c.reverse;
    // All cases share one filter, so the input time, last stop and queued times of the previous
    // case are cleared; a leftover stop would push the new pictures back.
    FilterTestView::CurInput(filter_) = 0;
    FilterTestView::LastOutputStop(filter_) = 0;
    FilterTestView::Ring(filter_).Clear();
    Queue(c.queued);
    REFERENCE_TIME previousStop = 0;
    for (size_t i = 0; i < c.taken.size(); ++i) {
      // Neighbouring inputs lie 400000 apart, 200000 at double speed, so the clock advances at the
      // pace of the pictures.
      UseClock(500000 + static_cast<REFERENCE_TIME>(i) * 200000);
      const Result r = Stamp(static_cast<DWORD>(i + 1));
      EXPECT_EQ(filter_->Trick().CurInput(), c.taken[i]) << i;
      if (i == 0) continue;  // the first picture only anchors
      EXPECT_GE(r.start, previousStop) << i;
      EXPECT_GT(r.stop, r.start) << i;
      previousStop = r.stop;
    }
  }
}

}  // namespace
}  // namespace krvn::filter::testing

namespace krvn::filter::testing {
namespace {

// Zero is a valid reference, distinct from kNoReference: the first picture is stamped at 0 instead
// of being dropped or sent to the stream-time fallback.
TEST_F(TimeStampTest, AStreamThatStartsAtTimeZeroIsAnchoredThere) {
  FilterTestView::FrameRate(filter_) = 25.0;
  Anchor(0);
  EXPECT_EQ(Stamp(1).start, 0);
  const Result r = Stamp(2);
  EXPECT_EQ(r.start, 400000);
  EXPECT_EQ(r.stop, 800000);
}

}  // namespace
}  // namespace krvn::filter::testing
