// Base classes: allocator, samples, pin connection and streaming between the test filters,
// driven directly (no graph).
#include "platform/dshow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/dshow/media_time_seeking.h"
#include "platform/dshow/testing/test_filters.h"
#include "tests/support/support.h"

namespace {

using krvn::dshow::testing::CTestPushSource;
using krvn::dshow::testing::CTestSink;

// Holds a reference on a CUnknown-based object for the length of a test.
template <typename T>
class Ref {
 public:
  // Takes the reference that the destructor gives back, so an object fresh from new lives exactly
  // as long as its Ref. A Ref must not be copied: two copies would release the one reference
  // twice.
  explicit Ref(T* object) : m_object(object) { m_object->NonDelegatingAddRef(); }
  ~Ref() { m_object->NonDelegatingRelease(); }
  T* operator->() const { return m_object; }
  T* get() const { return m_object; }

 private:
  T* m_object;
};

// Returns an uncommitted allocator whose one reference, taken by the query below, belongs to the
// caller, who must release it. Zero count and size pass here too; only Commit refuses them.
IMemAllocator* NewAllocator(LONG count, LONG size) {
  HRESULT hr = S_OK;
  CUnknown* object = CMemAllocator::CreateInstance(nullptr, &hr);
  IMemAllocator* allocator = nullptr;
  object->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&allocator));
  // The fields are count, size, alignment and prefix: alignment 1 puts no demand on the address.
  ALLOCATOR_PROPERTIES request = {count, size, 1, 0}, actual = {};
  EXPECT_EQ(allocator->SetProperties(&request, &actual), S_OK);
  return allocator;
}

// The pool has a single buffer, so whoever holds the first sample makes the next GetBuffer wait.
TEST(AllocatorTest, GetBufferWaitsForAFreeSampleAndDecommitWakesWaiters) {
  IMemAllocator* allocator = NewAllocator(1, 64);
  ASSERT_EQ(allocator->Commit(), S_OK);
  IMediaSample* held = nullptr;
  ASSERT_EQ(allocator->GetBuffer(&held, nullptr, nullptr, 0), S_OK);
  IMediaSample* none = nullptr;
  EXPECT_EQ(allocator->GetBuffer(&none, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);

  // A blocked caller gets the sample as soon as it is released.
  std::atomic<HRESULT> result{S_FALSE + 100};
  // S_FALSE + 100 is 101, a value GetBuffer does not return here, so any other value in result
  // means that the thread is out of the call.
  IMediaSample* second = nullptr;
  std::thread waiter([&] { result = allocator->GetBuffer(&second, nullptr, nullptr, 0); });
  // The thread may not have reached GetBuffer yet. The outcome is the same: it finds the sample on
  // the free list instead of waiting for it.
  held->Release();
  const ::testing::AssertionResult got = krvn::testing::WaitUntil(
      [&] { return result.load() != S_FALSE + 100; }, krvn::testing::kWaitDeadline,
      "the blocked GetBuffer to return the released sample");
  // A plain EXPECT, since an ASSERT would return here with the thread still joinable, and
  // destroying a joinable std::thread ends the process.
  EXPECT_TRUE(got);
  if (!got) allocator->Decommit();  // lets the waiter go, so that the test can end
  waiter.join();
  ASSERT_EQ(result.load(), S_OK);

  // Decommit wakes a caller blocked on the empty free list.
  result = S_FALSE + 100;
  // The sample in second still takes up the only buffer, so this call can end only through
  // Decommit or a release.
  IMediaSample* third = nullptr;
  std::thread blocked([&] { result = allocator->GetBuffer(&third, nullptr, nullptr, 0); });
  // Decommitted again until the caller is out: only a missed wake-up keeps it in.
  const ::testing::AssertionResult woken = krvn::testing::WaitUntil(
      [&] {
        // If Decommit comes before the thread has entered GetBuffer, the call fails at once with
        // the same code, so the checks below hold in either order.
        allocator->Decommit();
        return result.load() != S_FALSE + 100;
      },
      krvn::testing::kWaitDeadline, "the blocked GetBuffer to return after Decommit");
  EXPECT_TRUE(woken);
  if (!woken) {
    second->Release();  // lets the caller go, so that the test can end
    second = nullptr;
  }
  blocked.join();
  EXPECT_EQ(result.load(), VFW_E_NOT_COMMITTED);
  EXPECT_EQ(third, nullptr);
  // With the allocator decommitted the call fails at once, without AM_GBF_NOWAIT and although the
  // free list is empty.
  EXPECT_EQ(allocator->GetBuffer(&third, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  // A sample may outlive Decommit; it goes back before the test drops its reference on the
  // allocator.
  if (second != nullptr) second->Release();
  allocator->Release();
}

TEST(AllocatorTest, RefusesBadPropertiesAndChangesWhileCommitted) {
  IMemAllocator* allocator = NewAllocator(0, 0);
  EXPECT_EQ(allocator->Commit(), VFW_E_SIZENOTSET);
  // Alignment 3 is not a power of two. The same request with 16 is accepted below.
  ALLOCATOR_PROPERTIES request = {2, 100, 3, 0}, actual = {};
  EXPECT_EQ(allocator->SetProperties(&request, &actual), VFW_E_BADALIGN);
  request.cbAlign = 16;
  ASSERT_EQ(allocator->SetProperties(&request, &actual), S_OK);
  // 100 is not a multiple of 16, so the size has to be rounded up: 112 is the smallest that passes
  // both checks. Callers must therefore read the actual size and not rely on the one they asked
  // for.
  EXPECT_EQ(actual.cbBuffer % 16, 0);
  EXPECT_GE(actual.cbBuffer, 100);
  ASSERT_EQ(allocator->Commit(), S_OK);
  EXPECT_EQ(allocator->SetProperties(&request, &actual), VFW_E_ALREADY_COMMITTED);
  IMediaSample* sample = nullptr;
  ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
  BYTE* data = nullptr;
  ASSERT_EQ(sample->GetPointer(&data), S_OK);
  // The alignment holds for the address of the data itself, not just for the buffer size.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 16, 0u);
  // The length may go up to GetSize(); one byte more is refused.
  EXPECT_EQ(sample->SetActualDataLength(sample->GetSize() + 1), VFW_E_BUFFER_OVERFLOW);
  allocator->Decommit();
  // Memory stays until the last sample is back; then the allocator can change.
  sample->Release();
  EXPECT_EQ(allocator->SetProperties(&request, &actual), S_OK);
  allocator->Release();
}

// Writes a whole property record to one sample, reads it back, and checks that the older
// IMediaSample getters see the same state.
TEST(MediaSampleTest, Sample2PropertiesRoundTrip) {
  IMemAllocator* allocator = NewAllocator(1, 32);
  ASSERT_EQ(allocator->Commit(), S_OK);
  IMediaSample* sample = nullptr;
  ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
  // A second reference on the same sample, which is why both sample2 and sample are released at
  // the end.
  IMediaSample2* sample2 = nullptr;
  ASSERT_EQ(sample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&sample2)), S_OK);

  // The rows cover the three answers of GetTime: start and stop set, no time at all, and a start
  // without a stop. The type-specific values are 0x5, 0x42 and 0x8;
  // AM_VIDEO_FLAG_INTERLEAVED_FRAME is zero and adds no bit.
  const struct {
    DWORD typeSpecific;
    DWORD flags;
  } cases[] = {
      {AM_VIDEO_FLAG_FIELD1 | AM_VIDEO_FLAG_FIELD1FIRST,
       AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID | AM_SAMPLE_SPLICEPOINT},
      {AM_VIDEO_FLAG_FIELD2 | AM_VIDEO_FLAG_REPEAT_FIELD, AM_SAMPLE_DATADISCONTINUITY},
      {AM_VIDEO_FLAG_INTERLEAVED_FRAME | AM_VIDEO_FLAG_WEAVE, AM_SAMPLE_TIMEVALID},
  };
  for (const auto& c : cases) {
    // Filled from the sample first, so that the fields the test leaves alone go back as they were
    // read.
    AM_SAMPLE2_PROPERTIES props = {};
    ASSERT_EQ(sample2->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props)), S_OK);
    EXPECT_EQ(props.cbBuffer, 32);
    props.dwTypeSpecificFlags = c.typeSpecific;
    // The flags replace the earlier ones and are not added to them. The sample is reused, so the
    // time flags of the first row must be gone in the second, where GetTime has to fail although
    // tStart is still filled in.
    props.dwSampleFlags = c.flags;
    props.tStart = 400000;
    props.tStop = 566833;
    props.lActual = 20;
    ASSERT_EQ(sample2->SetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props)), S_OK);

    AM_SAMPLE2_PROPERTIES back = {};
    ASSERT_EQ(sample2->GetProperties(sizeof(back), reinterpret_cast<BYTE*>(&back)), S_OK);
    EXPECT_EQ(back.dwTypeSpecificFlags, c.typeSpecific);
    EXPECT_EQ(back.dwSampleFlags, c.flags);
    EXPECT_EQ(back.lActual, 20);
    EXPECT_EQ(sample->GetActualDataLength(), 20);
    // IsDiscontinuity answers S_OK or S_FALSE, both success codes, so it is compared with S_OK
    // before it is matched against the flag.
    EXPECT_EQ(sample->IsDiscontinuity() == S_OK, (c.flags & AM_SAMPLE_DATADISCONTINUITY) != 0);
    REFERENCE_TIME start = 0, stop = 0;
    const HRESULT hr = sample->GetTime(&start, &stop);
    if (c.flags & AM_SAMPLE_TIMEVALID) {
      EXPECT_EQ(start, 400000);
      // VFW_S_NO_STOP_TIME is a success code: the start is valid, and the stop is left unchecked.
      EXPECT_EQ(hr, (c.flags & AM_SAMPLE_STOPVALID) ? S_OK : VFW_S_NO_STOP_TIME);
    } else {
      EXPECT_EQ(hr, VFW_E_SAMPLE_TIME_NOT_SET);
    }
  }
  // A short record touches only the fields it covers.
  AM_SAMPLE2_PROPERTIES partial = {};
  partial.dwTypeSpecificFlags = AM_VIDEO_FLAG_FIELD2;
  // Eight bytes cover the first two DWORDs, cbData and dwTypeSpecificFlags. The zeros in the rest
  // of partial must not reach the sample, so lActual keeps the 20 from the last row.
  ASSERT_EQ(sample2->SetProperties(8, reinterpret_cast<BYTE*>(&partial)), S_OK);
  AM_SAMPLE2_PROPERTIES back = {};
  sample2->GetProperties(sizeof(back), reinterpret_cast<BYTE*>(&back));
  EXPECT_EQ(back.dwTypeSpecificFlags, static_cast<DWORD>(AM_VIDEO_FLAG_FIELD2));
  EXPECT_EQ(back.lActual, 20);

  sample2->Release();
  sample->Release();
  allocator->Release();
}

// Builds a complete 64 by 32 video type. Two results differ only in their subtype, so the tests
// can compare types as wholes.
CMediaType VideoType(const GUID& subtype) {
  CMediaType type(&MEDIATYPE_Video);
  type.SetSubtype(&subtype);
  type.SetFormatType(&FORMAT_VideoInfo2);
  // The format block belongs to the type. It is cleared before the size goes in, because equality
  // also looks at the block's contents.
  auto* info =
      reinterpret_cast<VIDEOINFOHEADER2*>(type.AllocFormatBuffer(sizeof(VIDEOINFOHEADER2)));
  *info = {};
  info->bmiHeader.biWidth = 64;
  info->bmiHeader.biHeight = 32;
  return type;
}

// A source that offers NV12 in 3 buffers of 1000 bytes, and a sink that accepts YUY2 and then
// NV12. NV12 is the one type they share, YUY2 is one that only the sink takes, and UYVY is one
// that the sink refuses. The pins start unconnected.
class PinTest : public ::testing::Test {
 protected:
  PinTest()
      : m_source(new CTestPushSource(nullptr, nullptr)), m_sink(new CTestSink(nullptr, nullptr)) {
    m_source->SetMediaType(VideoType(MEDIASUBTYPE_NV12));
    m_source->SetBuffers(3, 1000);
    m_sink->Accept(MEDIATYPE_Video, MEDIASUBTYPE_YUY2);
    m_sink->Accept(MEDIATYPE_Video, MEDIASUBTYPE_NV12);
  }
  // Both filters stop first, because a pin refuses to disconnect while its filter is streaming.
  // The pins then let go of each other before the members release the filters.
  ~PinTest() override {
    m_source->Stop();
    m_sink->Stop();
    m_source->Pin()->Disconnect();
    m_sink->Pin()->Disconnect();
  }
  // Needs connected pins to be of use. The sink runs first, so that it is ready before the source
  // can deliver.
  void Run() {
    ASSERT_EQ(m_sink->Run(0), S_OK);
    ASSERT_EQ(m_source->Run(0), S_OK);
  }

  Ref<CTestPushSource> m_source;
  Ref<CTestSink> m_sink;
};

TEST_F(PinTest, ConnectionAgreesTypeAndAllocator) {
  // Asks for 5 buffers aligned to 16 and leaves the size open. Together with the source's 3
  // buffers of 1000 bytes this must give 5 buffers of at least 1000, so the larger count wins and
  // the size comes from the source.
  m_sink->SetAllocatorRequirements({5, 0, 16, 0});
  ASSERT_EQ(m_source->Pin()->Connect(m_sink->Pin(), nullptr), S_OK);
  AM_MEDIA_TYPE out = {}, in = {};
  ASSERT_EQ(m_source->Pin()->ConnectionMediaType(&out), S_OK);
  ASSERT_EQ(m_sink->Pin()->ConnectionMediaType(&in), S_OK);
  EXPECT_EQ(CMediaType(out), CMediaType(in));
  EXPECT_EQ(out.subtype, MEDIASUBTYPE_NV12);
  // The comparison worked on CMediaType objects of its own; the format blocks in out and in still
  // belong to the test.
  FreeMediaType(out);
  FreeMediaType(in);
  const ALLOCATOR_PROPERTIES props = m_source->Negotiated();
  EXPECT_EQ(props.cBuffers, 5);
  EXPECT_GE(props.cbBuffer, 1000);
  EXPECT_EQ(props.cbAlign, 16);

  IPin* peer = nullptr;
  ASSERT_EQ(m_sink->Pin()->ConnectedTo(&peer), S_OK);
  EXPECT_EQ(peer, static_cast<IPin*>(m_source->Pin()));
  // ConnectedTo hands out a reference along with the pointer.
  peer->Release();
  EXPECT_EQ(m_source->Pin()->Connect(m_sink->Pin(), nullptr), VFW_E_ALREADY_CONNECTED);
}

TEST_F(PinTest, RefusedTypeLeavesBothPinsUnconnected) {
  // The source now offers only a type that is not on the sink's list, so the attempt must fail and
  // be undone on both sides.
  m_source->SetMediaType(VideoType(MEDIASUBTYPE_UYVY));
  EXPECT_TRUE(FAILED(m_source->Pin()->Connect(m_sink->Pin(), nullptr)));
  EXPECT_FALSE(m_source->Pin()->IsConnected());
  EXPECT_FALSE(m_sink->Pin()->IsConnected());
  // A complete type the source cannot give is refused before the sink is asked.
  const CMediaType yuy2 = VideoType(MEDIASUBTYPE_YUY2);
  // The sink would take YUY2, so this refusal can only come from the source, which is set to UYVY.
  EXPECT_EQ(m_source->Pin()->Connect(m_sink->Pin(), &yuy2), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_FALSE(m_sink->Pin()->IsConnected());
}

TEST_F(PinTest, StateChangesCommitAndDecommitTheAllocator) {
  ASSERT_EQ(m_source->Pin()->Connect(m_sink->Pin(), nullptr), S_OK);
  // Connecting agrees on the allocator but does not commit it, so a stopped graph has no buffers
  // to deliver in.
  EXPECT_EQ(m_source->DeliverSample(0, 1, 0), VFW_E_NOT_COMMITTED);
  Run();
  EXPECT_EQ(m_source->DeliverSample(0, 1, 0), S_OK);
  // Streaming needs stopped filters to disconnect.
  EXPECT_EQ(m_sink->Pin()->Disconnect(), VFW_E_NOT_STOPPED);
  ASSERT_EQ(m_sink->Stop(), S_OK);
  // The source is still running: stopping the sink alone is enough to decommit the allocator they
  // share.
  EXPECT_EQ(m_source->DeliverSample(0, 1, 0), VFW_E_NOT_COMMITTED);
}

// Four samples go out, numbered in their first byte, and the one sent during the flush must be
// missing at the end.
TEST_F(PinTest, SamplesFlushEndOfStreamAndSegmentsPropagate) {
  ASSERT_EQ(m_source->Pin()->Connect(m_sink->Pin(), nullptr), S_OK);
  Run();
  CBaseOutputPin* out = m_source->Pin();
  // The segment goes ahead of the samples it applies to; its start and stop are checked on the
  // sink's side at the end.
  EXPECT_EQ(out->DeliverNewSegment(1000, 9000, 1.0), S_OK);
  EXPECT_EQ(m_source->DeliverSample(0, 333, 1, AM_VIDEO_FLAG_FIELD1), S_OK);
  EXPECT_EQ(m_source->DeliverSample(333, 666, 2), S_OK);
  ASSERT_EQ(out->DeliverBeginFlush(), S_OK);
  // Between begin and end of a flush the sink turns samples away with S_FALSE, which is not a
  // failure code, so a caller that tests only FAILED would miss it.
  EXPECT_EQ(m_source->DeliverSample(666, 999, 3), S_FALSE);
  ASSERT_EQ(out->DeliverEndFlush(), S_OK);
  EXPECT_EQ(m_source->DeliverSample(999, 1332, 4), S_OK);
  EXPECT_EQ(out->DeliverEndOfStream(), S_OK);

  const auto samples = m_sink->Samples();
  // Samples 1, 2 and 4. The sink's record keeps what arrived before the flush.
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].firstByte, 1);
  EXPECT_EQ(samples[0].start, 0);
  EXPECT_EQ(samples[0].stop, 333);
  EXPECT_EQ(samples[0].typeSpecificFlags, static_cast<DWORD>(AM_VIDEO_FLAG_FIELD1));
  EXPECT_EQ(samples[1].firstByte, 2);
  EXPECT_EQ(samples[2].firstByte, 4);
  EXPECT_EQ(samples[2].start, 999);
  EXPECT_EQ(m_sink->BeginFlushCount(), 1);
  EXPECT_EQ(m_sink->EndFlushCount(), 1);
  EXPECT_EQ(m_sink->EndOfStreamCount(), 1);
  EXPECT_EQ(m_sink->SegmentStarts(), std::vector<REFERENCE_TIME>{1000});
  EXPECT_EQ(m_sink->Pin()->CurrentStopTime(), 9000);
}

TEST_F(PinTest, ConnectedUpstreamPinChangesTheTypeWhileRunning) {
  ASSERT_EQ(m_source->Pin()->Connect(m_sink->Pin(), nullptr), S_OK);
  Run();
  const CMediaType yuy2 = VideoType(MEDIASUBTYPE_YUY2);
  const CMediaType uyvy = VideoType(MEDIASUBTYPE_UYVY);
  IPin* sinkPin = m_sink->Pin();
  // A refusal by QueryAccept is S_FALSE, a success code, so callers have to compare with S_OK.
  EXPECT_EQ(sinkPin->QueryAccept(&uyvy), S_FALSE);
  EXPECT_EQ(sinkPin->QueryAccept(&yuy2), S_OK);
  EXPECT_EQ(sinkPin->ReceiveConnection(m_source->Pin(), &uyvy), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_EQ(sinkPin->ReceiveConnection(m_source->Pin(), &yuy2), S_OK);
  // Only the accepted ReceiveConnection counts: neither the two queries nor the refused UYVY
  // changed the format.
  EXPECT_EQ(m_sink->FormatChangeCount(), 1);
  EXPECT_EQ(m_sink->Pin()->CurrentMediaType(), yuy2);
}

// A type that comes with a sample: one the sink accepts becomes its connection's; one it refuses
// is a run-time error, after which the pin takes no more samples.
TEST_F(PinTest, TypeThatComesWithASampleIsCheckedThenKept) {
  ASSERT_EQ(m_source->Pin()->Connect(m_sink->Pin(), nullptr), S_OK);
  Run();
  // Sends one sample with the given type attached and returns what Deliver answered. The type is
  // taken by value because SetMediaType wants a non-const pointer.
  auto deliver = [&](CMediaType type) {
    IMediaSample* sample = nullptr;
    HRESULT hr = m_source->Pin()->GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    sample->SetMediaType(&type);
    hr = m_source->Pin()->Deliver(sample);
    // Drops the test's own reference whatever Deliver returned; otherwise the buffer would never
    // go back to the pool.
    sample->Release();
    return hr;
  };
  const CMediaType yuy2 = VideoType(MEDIASUBTYPE_YUY2);
  EXPECT_EQ(deliver(yuy2), S_OK);
  EXPECT_EQ(m_sink->Pin()->CurrentMediaType(), yuy2);
  EXPECT_EQ(m_sink->TypedSamples(), 1);

  // The refused type must leave no trace: the connection keeps YUY2 and the count of typed samples
  // stays at 1.
  EXPECT_EQ(deliver(VideoType(MEDIASUBTYPE_UYVY)), VFW_E_INVALIDMEDIATYPE);
  EXPECT_EQ(m_sink->Pin()->CurrentMediaType(), yuy2);
  EXPECT_EQ(m_sink->TypedSamples(), 1);
  // YUY2 was fine before, so this failure comes from the error state that the refused sample left
  // behind, not from the type.
  EXPECT_EQ(deliver(yuy2), VFW_E_RUNTIME_ERROR);
  EXPECT_EQ(m_sink->Samples().size(), 1u);
}

TEST_F(PinTest, FilterAnswersPinAndFilterQueries) {
  IPin* pin = nullptr;
  ASSERT_EQ(m_sink->FindPin(L"Input", &pin), S_OK);
  PIN_INFO info = {};
  ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(info.dir, PINDIR_INPUT);
  EXPECT_STREQ(info.achName, L"Input");
  EXPECT_EQ(info.pFilter, static_cast<IBaseFilter*>(m_sink.get()));
  // QueryPinInfo returns the filter with a reference that the caller has to release.
  info.pFilter->Release();
  pin->Release();
  EXPECT_EQ(m_sink->FindPin(L"Output", &pin), VFW_E_NOT_FOUND);
  // The variable still held the address of the released pin, so this shows that a failed FindPin
  // clears it.
  EXPECT_EQ(pin, nullptr);

  IEnumMediaTypes* types = nullptr;
  ASSERT_EQ(m_sink->Pin()->EnumMediaTypes(&types), S_OK);
  AM_MEDIA_TYPE* got[3] = {};
  ULONG fetched = 0;
  // Three are asked for and two exist, so the call returns S_FALSE with fetched at 2. The order is
  // that of the Accept calls in the fixture.
  EXPECT_EQ(types->Next(3, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(got[0]->subtype, MEDIASUBTYPE_YUY2);
  EXPECT_EQ(got[1]->subtype, MEDIASUBTYPE_NV12);
  DeleteMediaType(got[0]);
  DeleteMediaType(got[1]);
  types->Release();

  // Interfaces of a pin share the filter's reference count and answer for each other.
  IMemInputPin* memInput = nullptr;
  ASSERT_EQ(m_sink->Pin()->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&memInput)),
            S_OK);
  IQualityControl* quality = nullptr;
  // Asked through IMemInputPin on purpose: the query must reach the pin's other interfaces from
  // there too.
  ASSERT_EQ(memInput->QueryInterface(IID_IQualityControl, reinterpret_cast<void**>(&quality)),
            S_OK);
  quality->Release();
  memInput->Release();
  CLSID clsid;
  EXPECT_EQ(m_sink->GetClassID(&clsid), S_OK);
  EXPECT_EQ(m_sink->Register(), S_FALSE);
}

TEST(MediaTypeTest, PartialTypesMatchOnTheirNonNullFields) {
  const CMediaType full = VideoType(MEDIASUBTYPE_NV12);
  // Only the major type is set; the null subtype and format act as wildcards until a subtype is
  // filled in. YV12 then fails against NV12.
  CMediaType partial(&MEDIATYPE_Video);
  EXPECT_TRUE(partial.IsPartiallySpecified());
  EXPECT_TRUE(full.MatchesPartial(&partial));
  partial.SetSubtype(&MEDIASUBTYPE_YV12);
  EXPECT_FALSE(full.MatchesPartial(&partial));
  CMediaType copy(full);
  EXPECT_EQ(copy, full);
  // The copy has a format block of its own, so the write below cannot reach full. Width 65 against
  // 64 then makes the types unequal, although their GUIDs are the same.
  EXPECT_NE(copy.Format(), full.Format());
  reinterpret_cast<VIDEOINFOHEADER2*>(copy.Format())->bmiHeader.biWidth = 65;
  EXPECT_NE(copy, full);
}

// Seeking in media time alone, over capabilities the test sets, in a stream of 9000 units
// whose position is 3000.
class MediaTimeOnly final : public CMediaTimeSeeking {
 public:
  explicit MediaTimeOnly(DWORD caps) : m_caps(caps) {}
  STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOTIMPL; }
  // The object lives on the test's stack, so the count is a constant and Release never deletes.
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetCapabilities(DWORD* p) override {
    *p = m_caps;
    return S_OK;
  }
  STDMETHODIMP GetDuration(LONGLONG* p) override {
    *p = 9000;
    return S_OK;
  }
  STDMETHODIMP GetCurrentPosition(LONGLONG* p) override {
    *p = 3000;
    return S_OK;
  }
  // Only here to complete the interface; no test in this fixture-free group moves the position.
  STDMETHODIMP SetPositions(LONGLONG*, DWORD, LONGLONG*, DWORD) override { return E_NOTIMPL; }

 private:
  const DWORD m_caps;
};

TEST(MediaTimeSeekingTest, CapabilitiesAskedAreCutToThoseHeld) {
  const DWORD held = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetDuration;
  // The mask is both input and output: asked goes in, left is what the call must leave in it.
  struct Case {
    DWORD asked;
    HRESULT result;
    DWORD left;
  };
  // All asked bits held gives S_OK, some gives S_FALSE, none gives E_FAIL. In the third row the
  // backwards bit is dropped and the two held bits remain.
  const Case cases[] = {{held, S_OK, held},
                        {AM_SEEKING_CanGetDuration, S_OK, AM_SEEKING_CanGetDuration},
                        {held | AM_SEEKING_CanSeekBackwards, S_FALSE, held},
                        {AM_SEEKING_CanSeekBackwards, E_FAIL, 0}};
  MediaTimeOnly seeking(held);
  for (const Case& c : cases) {
    DWORD caps = c.asked;
    EXPECT_EQ(seeking.CheckCapabilities(&caps), c.result) << c.asked;
    EXPECT_EQ(caps, c.left) << c.asked;
  }
  EXPECT_EQ(seeking.CheckCapabilities(nullptr), E_POINTER);
}

TEST(MediaTimeSeekingTest, AStreamAtItsNormalRateAnswersFromItsDurationAndPosition) {
  MediaTimeOnly seeking(0);
  // The start values differ from the expected ones, so a call that succeeds without writing its
  // result is caught.
  LONGLONG current = 0, stop = 0, earliest = -1, latest = 0;
  EXPECT_EQ(seeking.GetStopPosition(&stop), S_OK);
  EXPECT_EQ(stop, 9000);
  stop = 0;
  EXPECT_EQ(seeking.GetPositions(&current, &stop), S_OK);
  EXPECT_EQ(current, 3000);
  EXPECT_EQ(stop, 9000);
  // Both pointers may be null here, unlike those of GetRate and GetPreroll.
  EXPECT_EQ(seeking.GetPositions(nullptr, nullptr), S_OK);
  EXPECT_EQ(seeking.GetAvailable(&earliest, &latest), S_OK);
  EXPECT_EQ(earliest, 0);
  EXPECT_EQ(latest, 9000);
  EXPECT_EQ(seeking.SetRate(1.0), S_OK);
  // Any change of speed is refused, and the rate read back afterwards is still 1.0.
  EXPECT_EQ(seeking.SetRate(2.0), E_NOTIMPL);
  double rate = 0;
  EXPECT_EQ(seeking.GetRate(&rate), S_OK);
  EXPECT_EQ(rate, 1.0);
  LONGLONG preroll = -1;
  EXPECT_EQ(seeking.GetPreroll(&preroll), S_OK);
  EXPECT_EQ(preroll, 0);
  EXPECT_EQ(seeking.GetRate(nullptr), E_POINTER);
  EXPECT_EQ(seeking.GetPreroll(nullptr), E_POINTER);
}

TEST(MediaTimeSeekingTest, MediaTimeIsTheOneFormat) {
  MediaTimeOnly seeking(0);
  EXPECT_EQ(seeking.IsFormatSupported(&TIME_FORMAT_MEDIA_TIME), S_OK);
  // Asking about another format is answered with S_FALSE, while trying to set it is an error.
  EXPECT_EQ(seeking.IsFormatSupported(&TIME_FORMAT_FRAME), S_FALSE);
  EXPECT_EQ(seeking.IsUsingTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
  EXPECT_EQ(seeking.SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
  EXPECT_EQ(seeking.SetTimeFormat(&TIME_FORMAT_FRAME), E_INVALIDARG);
  GUID format = GUID_NULL;
  EXPECT_EQ(seeking.GetTimeFormat(&format), S_OK);
  EXPECT_EQ(format, TIME_FORMAT_MEDIA_TIME);
  format = GUID_NULL;
  EXPECT_EQ(seeking.QueryPreferredFormat(&format), S_OK);
  EXPECT_EQ(format, TIME_FORMAT_MEDIA_TIME);

  // Media time to media time (a format left out is the one in use) is the same number.
  LONGLONG target = 0;
  EXPECT_EQ(seeking.ConvertTimeFormat(&target, nullptr, 12345, &TIME_FORMAT_MEDIA_TIME), S_OK);
  EXPECT_EQ(target, 12345);
  // One unsupported format is enough to refuse the conversion, whether it is the target, as here,
  // or the source, as in the next call.
  EXPECT_EQ(seeking.ConvertTimeFormat(&target, &TIME_FORMAT_FRAME, 1, nullptr), E_INVALIDARG);
  EXPECT_EQ(seeking.ConvertTimeFormat(&target, nullptr, 1, &TIME_FORMAT_FRAME), E_INVALIDARG);
  EXPECT_EQ(seeking.ConvertTimeFormat(nullptr, nullptr, 1, nullptr), E_POINTER);
}

}  // namespace
