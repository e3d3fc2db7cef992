/*
 * Ends a DirectShow graph with two renderers: one times pictures and hands them to a writer, the
 * other turns caption byte pairs into SCC text. A video sample passes through Receive, which takes
 * up a type change, waits for the start time in real-time mode, and writes with the layout and
 * field kind of the connection type. Flush and Stop first end that wait, then take back the kept
 * field sample. Caption packets are parsed and their pairs spread over pictures by the time since
 * the packet before. While not running, both sinks hold back the completion event until Run.
 */
#include "tools/filters/sinks.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "filter/core/guids.h"

namespace krvn::tools {

namespace {

// {3E5A91C4-7B2D-4F08-A6E1-5C9D0B84F217}
constexpr GUID kVideoSinkClsid = {
    0x3e5a91c4, 0x7b2d, 0x4f08, {0xa6, 0xe1, 0x5c, 0x9d, 0x0b, 0x84, 0xf2, 0x17}};
// {3E5A91C5-7B2D-4F08-A6E1-5C9D0B84F217}
constexpr GUID kCaptionSinkClsid = {
    0x3e5a91c5, 0x7b2d, 0x4f08, {0xa6, 0xe1, 0x5c, 0x9d, 0x0b, 0x84, 0xf2, 0x17}};

// A sample later than this on the reference clock is late enough to tell upstream.
constexpr REFERENCE_TIME kLateThreshold = 200000;  // 20 ms

// Checks the format block's size before casting it, and fills *layout only on success, so a
// caller's layout survives a refused type.
bool LayoutOf(const CMediaType& type, SampleLayout* layout) {
  const BITMAPINFOHEADER* bmi = nullptr;
  const RECT* target = nullptr;
  if (IsEqualGUID(type.formattype, FORMAT_VideoInfo2) && type.pbFormat != nullptr &&
      type.cbFormat >= sizeof(VIDEOINFOHEADER2)) {
    auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(type.pbFormat);
    bmi = &vih->bmiHeader;
    target = &vih->rcTarget;
  } else if (IsEqualGUID(type.formattype, FORMAT_VideoInfo) && type.pbFormat != nullptr &&
             type.cbFormat >= sizeof(VIDEOINFOHEADER)) {
    auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(type.pbFormat);
    bmi = &vih->bmiHeader;
    target = &vih->rcTarget;
  } else {
    return false;
  }
  SampleLayout l;
  if (IsEqualGUID(type.subtype, MEDIASUBTYPE_NV12)) {
    l.format = PixelFormat::kNV12;
  } else if (IsEqualGUID(type.subtype, MEDIASUBTYPE_YV12)) {
    l.format = PixelFormat::kYV12;
  } else if (IsEqualGUID(type.subtype, MEDIASUBTYPE_YUY2)) {
    l.format = PixelFormat::kYUY2;
  } else if (IsEqualGUID(type.subtype, MEDIASUBTYPE_UYVY)) {
    l.format = PixelFormat::kUYVY;
  } else {
    return false;
  }
  // biWidth is the stride; a target rectangle, when given, the visible width.
  l.stride = bmi->biWidth;
  // An empty rectangle falls back to biWidth. With biWidth 2048 and a target of 0 to 1920, the
  // stride is 2048 and the width 1920.
  l.width = target->right > target->left ? target->right - target->left : bmi->biWidth;
  // A negative biHeight marks top-down rows; only its magnitude is kept.
  l.height = bmi->biHeight < 0 ? -bmi->biHeight : bmi->biHeight;
  if (l.width > 8192 || l.height > 8192 || l.stride > 8192 || SampleBytes(l) == 0) return false;
  *layout = l;
  return true;
}

// VIDEOINFOHEADER has no interlace flags, so a type with that format counts as whole frames.
bool OneFieldPerSample(const CMediaType& type) {
  if (!IsEqualGUID(type.formattype, FORMAT_VideoInfo2) || type.cbFormat < sizeof(VIDEOINFOHEADER2))
    return false;
  auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(type.pbFormat);
  return (vih->dwInterlaceFlags & AMINTERLACE_1FieldPerSample) != 0;
}

// Whether a type's samples are frames of both fields of interlaced pictures: the decoder's
// woven frames come with a regular field pattern.
bool WovenFrames(const CMediaType& type) {
  if (!IsEqualGUID(type.formattype, FORMAT_VideoInfo2) || type.cbFormat < sizeof(VIDEOINFOHEADER2))
    return false;
  const DWORD flags = reinterpret_cast<const VIDEOINFOHEADER2*>(type.pbFormat)->dwInterlaceFlags;
  return (flags & AMINTERLACE_IsInterlaced) != 0 && (flags & AMINTERLACE_1FieldPerSample) == 0 &&
         (flags & AMINTERLACE_FieldPatternMask) == AMINTERLACE_FieldPatBothRegular;
}

// The frame rate a type gives, as a fraction (0 when it gives none). An interlaced picture's
// AvgTimePerFrame is a field's: one field per sample, or fields woven in a regular pattern.
void TypeFrameRate(const CMediaType& type, int* num, int* den) {
  *num = 0, *den = 1;
  if (!IsEqualGUID(type.formattype, FORMAT_VideoInfo2) || type.cbFormat < sizeof(VIDEOINFOHEADER2))
    return;
  auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(type.pbFormat);
  if (vih->AvgTimePerFrame <= 0) return;
  const bool fields = (vih->dwInterlaceFlags & AMINTERLACE_1FieldPerSample) != 0 ||
                      (vih->dwInterlaceFlags & AMINTERLACE_FieldPatternMask) != 0;
  // Interlaced 29.97 gives a field period of 166833, doubled to 333666, which is also what
  // 10000000 * 1001 / 30000 truncates to.
  const int64_t period = vih->AvgTimePerFrame * (fields ? 2 : 1);
  // The decoder truncates its periods: the standard rate within a few 100 ns is the rate.
  static constexpr int kRates[][2] = {{24000, 1001}, {24, 1}, {25, 1},       {30000, 1001},
                                      {30, 1},       {50, 1}, {60000, 1001}, {60, 1}};
  // A period that matches no entry ends as a rate in thousandths: 1000000 (100 ms) gives
  // 10000/1000.
  for (const auto& r : kRates) {
    const int64_t exact = 10000000LL * r[1] / r[0];
    // Doubling a truncated field period doubles its error, hence 4 units of tolerance instead of
    // 2. The closest neighbours, 60000/1001 and 60, lie at 166833 and 166666, so two entries
    // cannot both match.
    if (std::llabs(exact - period) <= 2 * (fields ? 2 : 1)) {
      *num = r[0], *den = r[1];
      return;
    }
  }
  *num = static_cast<int>(std::min<int64_t>(10000000000LL / period, INT32_MAX));
  *den = 1000;
}

}  // namespace

// CVideoSinkPin -----------------------------------------------------------------------------

CVideoSinkPin::CVideoSinkPin(CVideoSink* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBaseInputPin(NAME("Video sink pin"), pFilter, pLock, phr, L"Input"), m_pSink(pFilter) {}

HRESULT CVideoSinkPin::CheckMediaType(const CMediaType* pmt) {
  if (pmt == nullptr || !IsEqualGUID(pmt->majortype, MEDIATYPE_Video)) {
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  // The subtype must be one the application listed, and its layout must also be computable. The
  // layout is dropped here; SetMediaType works it out again when the type is taken.
  bool wanted = false;
  for (const GUID& subtype : m_pSink->m_options.subtypes) {
    wanted = wanted || IsEqualGUID(subtype, pmt->subtype);
  }
  SampleLayout layout;
  if (!wanted || !LayoutOf(*pmt, &layout)) return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

// The layout is parsed before anything changes, so a type without a usable layout leaves the kept
// sample and the current type as they were.
HRESULT CVideoSinkPin::SetMediaType(const CMediaType* pmt) {
  SampleLayout layout;
  if (!LayoutOf(*pmt, &layout)) return VFW_E_TYPE_NOT_ACCEPTED;
  // The kept first field was laid out by the type before.
  m_pSink->ReleaseHeldSample();
  const HRESULT hr = CBaseInputPin::SetMediaType(pmt);
  if (FAILED(hr)) return hr;
  // Layout, field flags and subtype change under one lock, so that Receive cannot pair a new
  // layout with the old field kind.
  krvn::LockGuard lock(m_pSink->m_layoutMutex);
  m_pSink->m_layout = layout;
  m_pSink->m_fieldSamples = OneFieldPerSample(*pmt);
  m_pSink->m_wovenFrames = WovenFrames(*pmt);
  m_pSink->m_subtype = pmt->subtype;
  if (PictureWriter* writer = m_pSink->m_options.writer) {
    int num = 0, den = 1;
    TypeFrameRate(*pmt, &num, &den);
    writer->SetTypeFrameRate(num, den);
  }
  return S_OK;
}

// A repeated call from the pin already connected is a format change: the type is checked and taken
// without breaking the connection. A call from another pin goes to the base class as an ordinary
// connection attempt.
STDMETHODIMP CVideoSinkPin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
  if (pConnector == nullptr || pmt == nullptr) return E_POINTER;
  {
    CAutoLock lock(m_pLock);
    if (m_Connected != nullptr && m_Connected == pConnector) {
      // The decoder announces the real picture format, possibly while streaming.
      CMediaType type;
      HRESULT hr = type.Set(*pmt);
      if (SUCCEEDED(hr)) hr = CheckMediaType(&type);
      if (hr != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
      return SetMediaType(&type);
    }
  }
  return CBaseInputPin::ReceiveConnection(pConnector, pmt);
}

STDMETHODIMP CVideoSinkPin::Receive(IMediaSample* pSample) {
  // The base call checks the streaming state and fills m_SampleProps, which everything below
  // reads. S_FALSE, its answer during a flush, also ends the call here.
  HRESULT hr = CBaseInputPin::Receive(pSample);
  if (hr != S_OK) return hr;
  if (m_SampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED) {
    // The base pin accepted the type that came with the sample; from now on it is the picture's.
    CMediaType newType;
    hr = SampleMediaType(pSample, &newType);
    if (hr == S_OK) hr = SetMediaType(&newType);
    if (FAILED(hr)) return hr;
  }
  const bool timed = (m_SampleProps.dwSampleFlags & AM_SAMPLE_TIMEVALID) != 0;
  const REFERENCE_TIME start = m_SampleProps.tStart, stop = m_SampleProps.tStop;
  // An interrupted wait drops the sample before it is written or counted, and S_FALSE tells
  // upstream to stop sending.
  if (m_pSink->m_options.realtime && timed && !m_pSink->WaitUntil(start)) return S_FALSE;

  const DWORD typeFlags = m_SampleProps.dwTypeSpecificFlags;
  SampleLayout layout;
  bool fieldSamples, wovenFrames;
  {
    // Copied out so that the file work below does not hold m_layoutMutex.
    krvn::LockGuard lock(m_pSink->m_layoutMutex);
    layout = m_pSink->m_layout;
    fieldSamples = m_pSink->m_fieldSamples;
    wovenFrames = m_pSink->m_wovenFrames;
  }
  if (FILE* ts = m_pSink->m_options.timestamps) {
    if (timed) {
      std::fprintf(ts, "%" PRId64 " %" PRId64, int64_t{start}, int64_t{stop});
    } else {
      std::fputs("- -", ts);
    }
    std::fprintf(ts, " 0x%lx 0x%lx\n", static_cast<unsigned long>(typeFlags),
                 static_cast<unsigned long>(m_SampleProps.dwSampleFlags));
  }
  if (PictureWriter* writer = m_pSink->m_options.writer) {
    PictureWriter::Field field = PictureWriter::Field::kFrame;
    // The connection type says whether samples are single fields; the sample's own bits say which
    // field it is. Both must agree before the sample is treated as anything but a plain frame.
    const DWORD fieldBits = typeFlags & AM_VIDEO_FLAG_FIELD_MASK;
    if (fieldSamples && fieldBits == AM_VIDEO_FLAG_FIELD1) field = PictureWriter::Field::kFirst;
    if (!fieldSamples && wovenFrames && fieldBits == AM_VIDEO_FLAG_INTERLEAVED_FRAME)
      field = PictureWriter::Field::kWoven;
    // Each picture's samples say its field order.
    if (field == PictureWriter::Field::kFirst || field == PictureWriter::Field::kWoven) {
      krvn::LockGuard lock(m_pSink->m_writerMutex);
      writer->SetTopFieldFirst((typeFlags & AM_VIDEO_FLAG_FIELD1FIRST) != 0);
    }
    // Set after the field order block on purpose: a second field does not set the order again, so
    // the one given with its first field stands for the pair.
    if (fieldSamples && fieldBits == AM_VIDEO_FLAG_FIELD2) field = PictureWriter::Field::kSecond;
    // lActual is signed, and a negative length would become a huge size_t.
    const size_t size = m_SampleProps.lActual > 0 ? size_t(m_SampleProps.lActual) : 0;
    m_pSink->WriteSample(pSample, m_SampleProps.pbBuffer, size, layout, field);
  }
  // Sample times count from the segment start. After a seek to 10 s, a sample at 5000000 gives
  // 100000000 + 5000000, or 10.5 s. An untimed sample leaves the position alone.
  if (timed) m_pSink->m_position = m_pSink->m_segmentStart + start;
  ++m_pSink->m_samples;
  // Sixty single-field samples of complete pairs count as 60 samples and 30 pictures.
  if (!fieldSamples || (typeFlags & AM_VIDEO_FLAG_FIELD_MASK) != AM_VIDEO_FLAG_FIELD2) {
    ++m_pSink->m_pictures;
  }
  return S_OK;
}

STDMETHODIMP CVideoSinkPin::EndOfStream() {
  // No second field comes after the end of the stream.
  m_pSink->ReleaseHeldSample();
  // Checked after the release above, so the kept sample goes back even when the pin refuses the
  // end of stream.
  const HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  FILTER_STATE state = State_Stopped;
  m_pSink->GetState(0, &state);
  {
    krvn::LockGuard lock(m_pSink->m_waitMutex);
    m_pSink->m_completionPending = state != State_Running;
  }
  // A renderer reports completion once it runs: the graph counts completions of running
  // renderers only.
  if (state == State_Running) m_pSink->NotifyEvent(EC_COMPLETE, S_OK, 0);
  return S_OK;
}

STDMETHODIMP CVideoSinkPin::BeginFlush() {
  {
    // WaitUntil tests the flag under this mutex, so the wake below cannot fall between its test
    // and its sleep. A completion still pending belongs to the data being flushed and is dropped.
    krvn::LockGuard lock(m_pSink->m_waitMutex);
    m_pSink->m_interrupted = true;
    m_pSink->m_completionPending = false;
  }
  m_pSink->m_wake.notify_all();
  // Flushing first: a sample that Receive takes after this is not kept.
  const HRESULT hr = CBaseInputPin::BeginFlush();
  m_pSink->ReleaseHeldSample();
  return hr;
}

// The kept sample comes from this connection's allocator, so it goes back before the connection is
// taken down.
HRESULT CVideoSinkPin::BreakConnect() {
  m_pSink->ReleaseHeldSample();
  return CBaseInputPin::BreakConnect();
}

STDMETHODIMP CVideoSinkPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  // Receive adds this to each timed sample's start to get the position.
  m_pSink->m_segmentStart = tStart;
  return CBasePin::NewSegment(tStart, tStop, dRate);
}

// CVideoSink --------------------------------------------------------------------------------

CVideoSink::CVideoSink(LPUNKNOWN pUnk, HRESULT* phr, const Options& options)
    : CBaseFilter(NAME("Video sink"), pUnk, &m_lock, kVideoSinkClsid, phr),
      m_pin(this, &m_lock, phr),
      m_options(options) {}

// The writer outlives the sink, so a sample it still keeps must be taken back here.
CVideoSink::~CVideoSink() {
  ReleaseHeldSample();
  if (m_pPosition != nullptr) m_pPosition->Release();
}

// The pass-through is made once, under the filter lock, so that two first requests cannot make
// two. It gets the filter's owner as its outer object, and the sink keeps the reference it was
// created with until destruction. Other interfaces go to the base class.
STDMETHODIMP CVideoSink::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (IsEqualGUID(riid, IID_IMediaSeeking)) {
    CAutoLock lock(&m_lock);
    if (m_pPosition == nullptr) {
      const HRESULT hr = CreatePosPassThru(GetOwner(), TRUE, &m_pin, &m_pPosition);
      if (FAILED(hr)) return hr;
    }
    return m_pPosition->QueryInterface(riid, ppv);
  }
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

GUID CVideoSink::Subtype() {
  // A GUID is too large to be read in one step, so the lock keeps a caller from seeing half of a
  // new one.
  krvn::LockGuard lock(m_layoutMutex);
  return m_subtype;
}

STDMETHODIMP CVideoSink::Stop() {
  {
    // Raised before the base class stops, because Receive may be asleep in WaitUntil. Dropping the
    // pending completion keeps a later Run from announcing the end of an earlier stream.
    krvn::LockGuard lock(m_waitMutex);
    m_interrupted = true;
    m_completionPending = false;
  }
  m_wake.notify_all();
  // Stopped first: a sample that Receive takes after this is not kept. The allocator's
  // memory goes once the kept sample is back.
  const HRESULT hr = CBaseFilter::Stop();
  ReleaseHeldSample();
  return hr;
}

STDMETHODIMP CVideoSink::Run(REFERENCE_TIME tStart) {
  const HRESULT hr = CBaseFilter::Run(tStart);
  if (FAILED(hr)) return hr;
  bool notify;
  {
    // Taking and clearing the flag in one locked step sends a held completion once. The event
    // itself is sent after the lock is released.
    krvn::LockGuard lock(m_waitMutex);
    m_interrupted = false;
    notify = m_completionPending;
    m_completionPending = false;
  }
  if (notify) NotifyEvent(EC_COMPLETE, S_OK, 0);
  return hr;
}

// Hands one sample to the writer. For a first field, the COM reference is wrapped in a shared_ptr
// whose deleter calls Release, so the writer gives the sample back simply by dropping its keep.
void CVideoSink::WriteSample(IMediaSample* sample, const uint8_t* data, size_t size,
                             const SampleLayout& layout, PictureWriter::Field field) {
  PictureWriter* writer = m_options.writer;
  krvn::LockGuard lock(m_writerMutex);
  PictureWriter::Keep keep;
  // Tested under m_writerMutex, which ReleaseHeldSample also takes. Flush and Stop change the pin
  // or filter state first and release afterwards, so either this test sees the new state or their
  // release finds the sample.
  if (field == PictureWriter::Field::kFirst && !m_pin.IsFlushing() && !IsStopped()) {
    sample->AddRef();
    keep = std::shared_ptr<IMediaSample>(sample, [](IMediaSample* s) { s->Release(); });
  }
  writer->Write(layout, data, size, field, std::move(keep));
  // Set and not cleared again, so one failure stays visible to the application.
  if (writer->Failed()) m_writeFailed = true;
}

void CVideoSink::ReleaseHeldSample() {
  if (m_options.writer == nullptr) return;
  // Waits for a write in progress, so the sample is not taken away while the writer works with it.
  krvn::LockGuard lock(m_writerMutex);
  m_options.writer->ReleaseHeld();
}

bool CVideoSink::WaitUntil(REFERENCE_TIME start) {
  krvn::UniqueLock lock(m_waitMutex);
  // Clears what an earlier flush left behind; otherwise the next sample would be refused at once.
  m_interrupted = false;
  for (;;) {
    if (m_interrupted) return false;
    CRefTime now;
    // Without a clock or a stream time there is nothing to wait for, so the sample goes straight
    // on.
    if (m_pClock == nullptr || FAILED(StreamTime(now))) return true;
    // Run does not signal m_wake, so the paused wait goes in 10 ms steps and sees the new state at
    // the next one.
    if (m_State != State_Running) {
      // Paused: a renderer holds the picture until the graph runs.
      lock.WaitFor(m_wake, std::chrono::milliseconds(10));
      continue;
    }
    const REFERENCE_TIME ahead = start - REFERENCE_TIME(now);
    if (ahead <= 0) {
      // A start of 1000000 seen at 1300000 is 300000 (30 ms) late and is reported; 150000 (15 ms)
      // late is rendered without a report.
      if (-ahead > kLateThreshold) {
        // Upstream is called without the lock, so a flush or Stop can still set its flag
        // meanwhile.
        lock.Unlock();
        ReportLate(-ahead, start);
      }
      return true;
    }
    // Dividing by 10 turns 100 ns units into microseconds. The wait may end early or by a wake, so
    // the loop tests everything again.
    lock.WaitFor(m_wake, std::chrono::microseconds(ahead / 10));
  }
}

void CVideoSink::ReportLate(REFERENCE_TIME late, REFERENCE_TIME start) {
  // Counted even when nobody upstream takes quality messages; m_quality counts only those
  // accepted.
  ++m_late;
  // GetConnected adds no reference, so only the interface queried below is released.
  IPin* upstream = m_pin.GetConnected();
  if (upstream == nullptr) return;
  IQualityControl* quality = nullptr;
  if (FAILED(upstream->QueryInterface(IID_IQualityControl, reinterpret_cast<void**>(&quality))))
    return;
  Quality q = {};
  q.Type = Famine;
  q.Proportion = 1000;
  q.Late = late;
  q.TimeStamp = start;
  if (SUCCEEDED(quality->Notify(this, q))) ++m_quality;
  quality->Release();
}

// Captions ----------------------------------------------------------------------------------

namespace {

// The rate SCC time codes count frames at: the stream's, halved while above 30 a second.
void TimecodeRate(int* num, int* den) {
  // A missing rate becomes 29.97. The loop then doubles the denominator while the rate exceeds
  // about 30.5: 60000/1001 becomes 60000/2002, and 50/1 becomes 50/2. The half unit of slack
  // leaves 30 itself alone.
  if (*num <= 0 || *den <= 0) *num = 30000, *den = 1001;
  while (*num > 30 * int64_t{*den} + *den / 2) *den *= 2;
}

}  // namespace

std::string SccTimecode(REFERENCE_TIME time, int rateNum, int rateDen) {
  TimecodeRate(&rateNum, &rateDen);
  if (time < 0) time = 0;
  // Frames to the nearest: picture times are whole periods truncated to 100 ns.
  const int64_t scale = 10000000LL * rateDen;
  // At 29.97 the second picture's time is 333666, just under one exact period of 333666.67.
  // Truncating would give frame 0; adding half the scale gives 1.
  int64_t frames = (time * rateNum + scale / 2) / scale;
  // Cross-multiplied so that an unreduced 60000/2002 is also recognised: both sides are 60060000.
  const bool dropFrame = int64_t{rateNum} * 1001 == int64_t{rateDen} * 30000;
  // The whole rate, rounded: 24000/1001 counts 24 frames to the second.
  int64_t fps = (rateNum + rateDen / 2) / rateDen;
  if (dropFrame) {
    // Frame numbers 0 and 1 of every minute but each tenth are skipped, so that the time code
    // keeps to the clock: 17982 frames each ten minutes, 1798 in each later minute.
    fps = 30;
    const int64_t tens = frames / 17982, rest = frames % 17982;
    // Frame 1799 adds nothing and reads 00:00:59;29. Frame 1800 has (1800 - 2) / 1798 = 1, becomes
    // 1802 and reads 00:01:00;02. Frame 17982 adds 18, becomes 18000 and reads 00:10:00;00. With
    // rest 0 or 1 the negative quotient truncates to 0.
    frames += 18 * tens + 2 * ((rest - 2) / 1798);
  }
  char text[32];
  // Hours wrap at 100, which keeps the field at two digits.
  std::snprintf(text, sizeof(text), "%02d:%02d:%02d%c%02d", int(frames / fps / 3600 % 100),
                int(frames / fps / 60 % 60), int(frames / fps % 60), dropFrame ? ';' : ':',
                int(frames % fps));
  return text;
}

std::string SccLine(REFERENCE_TIME time, int rateNum, int rateDen,
                    const std::vector<uint8_t>& pairs) {
  std::string line = SccTimecode(time, rateNum, rateDen);
  // An odd last byte has no partner and is left out. A tab precedes the first pair and a space
  // each later one.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    char pair[8];
    std::snprintf(pair, sizeof(pair), "%c%02x%02x", i == 0 ? '\t' : ' ', pairs[i], pairs[i + 1]);
    line += pair;
  }
  return line;
}

// If either part of the rate is unusable, both are replaced, so the two stay a matching fraction.
// The period and the pictures per pair are computed from the stored members, which must therefore
// stay declared before them. The starting pictures per pair is 2.002 at 60 a second, and 24 a
// second gives 0.8, raised to 1.
SccWriter::SccWriter(FILE* file, int rateNum, int rateDen)
    : m_file(file),
      m_rateNum(rateNum > 0 && rateDen > 0 ? rateNum : 30000),
      m_rateDen(rateNum > 0 && rateDen > 0 ? rateDen : 1001),
      m_framePeriod(1e7 * m_rateDen / m_rateNum),
      m_picturesPerPair(std::max(1.0, double(m_rateNum) * 1001 / (double(m_rateDen) * 30000))) {}

void SccWriter::Packet(const std::vector<uint8_t>& pairs, const REFERENCE_TIME* time) {
  const size_t count = pairs.size() / 2;
  // An empty packet leaves the previous time alone, so the next one is measured from the last
  // packet that had pairs.
  if (count == 0) return;
  const REFERENCE_TIME last = time != nullptr ? *time : m_previous;
  // The pictures the packet covers, the last one at its time.
  if (m_hasPrevious && time != nullptr) {
    // Five pairs 1668333 after the previous packet measure 5 periods at 29.97, so one picture per
    // pair. A time that goes back, or a gap of more than four pictures per pair, keeps the last
    // ratio.
    const double measured = std::round(double(last - m_previous) / m_framePeriod);
    if (measured >= 1 && measured <= 4.0 * count) m_picturesPerPair = measured / count;
  }
  // At least one picture, since a packet's pairs need somewhere to go. The cap below holds a
  // packet at time 0 to one picture and one at 333667, at 29.97, to two.
  int64_t pictures = std::max<int64_t>(1, std::llround(m_picturesPerPair * count));
  // No picture comes before the segment's start.
  if (last >= 0) pictures = std::min<int64_t>(pictures, std::llround(last / m_framePeriod) + 1);
  m_hasPrevious = true;
  m_previous = last;
  // Without a file the timing state is still kept up to date, but no text is made.
  if (m_file == nullptr) return;
  std::vector<uint8_t> line;
  int64_t lineFrom = -1;  // pictures before the last one
  auto writeLine = [&] {
    if (line.empty()) return;
    // Counts back from the packet's time, as the last picture is the one the time belongs to.
    const REFERENCE_TIME at = last - std::llround(double(lineFrom) * m_framePeriod);
    std::fprintf(m_file, "%s\n\n", SccLine(at, m_rateNum, m_rateDen, line).c_str());
    line.clear();
  };
  for (size_t k = 0; k < count; ++k) {
    const uint8_t b1 = pairs[2 * k], b2 = pairs[2 * k + 1];
    // Pair k came with picture ceil((k + 1) * pictures / count) of the packet's, counted from 1.
    const int64_t picture = (int64_t(k + 1) * pictures + int64_t(count) - 1) / int64_t(count);
    const int64_t before = pictures - picture;
    if (before != lineFrom) {
      // Written before lineFrom moves on, since the finished line takes its time from the old
      // value. On the first pair the line is empty and nothing is written.
      writeLine();
      lineFrom = before;
    }
    // Skipped only after the picture change is handled, so null pairs still take their place in
    // the spread. A picture with nothing else gets no line.
    if (b1 == 0x80 && b2 == 0x80) continue;
    line.push_back(b1);
    line.push_back(b2);
  }
  writeLine();
}

// Both length checks come before the first append, so *pairs is unchanged when the result is
// false.
bool ParseCaptionPacket(const uint8_t* data, size_t size, std::vector<uint8_t>* pairs) {
  static const uint8_t kHeader[] = {0x00, 0x00, 0x01, 0xB2, 0x43, 0x43, 0x01, 0xF8};
  if (data == nullptr || size < sizeof(kHeader) + 1 ||
      std::memcmp(data, kHeader, sizeof(kHeader)) != 0) {
    return false;
  }
  const size_t count = data[8] & 0x1F;
  // A count of 5 needs 9 + 15 = 24 bytes. Extra bytes after the triplets are ignored.
  if (size < 9 + 3 * count) return false;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* t = data + 9 + 3 * i;
    pairs->push_back(t[1]);
    pairs->push_back(t[2]);
  }
  return true;
}

CCaptionSinkPin::CCaptionSinkPin(CCaptionSink* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBaseInputPin(NAME("Caption sink pin"), pFilter, pLock, phr, L"Input"), m_pSink(pFilter) {}

HRESULT CCaptionSinkPin::CheckMediaType(const CMediaType* pmt) {
  if (pmt != nullptr && IsEqualGUID(pmt->majortype, MEDIATYPE_AUXLine21Data) &&
      IsEqualGUID(pmt->subtype, MEDIASUBTYPE_KrvnCaptions)) {
    return S_OK;
  }
  return VFW_E_TYPE_NOT_ACCEPTED;
}

STDMETHODIMP CCaptionSinkPin::Receive(IMediaSample* pSample) {
  const HRESULT hr = CBaseInputPin::Receive(pSample);
  if (hr != S_OK) return hr;
  std::vector<uint8_t> pairs;
  const size_t size = m_SampleProps.lActual > 0 ? size_t(m_SampleProps.lActual) : 0;
  // A sample that is no caption packet is passed over uncounted, and S_OK keeps the stream going.
  if (!ParseCaptionPacket(m_SampleProps.pbBuffer, size, &pairs)) return S_OK;
  ++m_pSink->m_packets;
  // Null pairs are counted here too; only the SCC text leaves them out.
  m_pSink->m_pairs += int64_t(pairs.size() / 2);
  const bool timed = (m_SampleProps.dwSampleFlags & AM_SAMPLE_TIMEVALID) != 0;
  krvn::LockGuard lock(m_pSink->m_mutex);
  // A null time makes the writer use the time of the packet before.
  m_pSink->m_writer.Packet(pairs, timed ? &m_SampleProps.tStart : nullptr);
  return S_OK;
}

STDMETHODIMP CCaptionSinkPin::BeginFlush() {
  {
    // The lock keeps the restart from falling into the middle of a packet that the streaming
    // thread is writing.
    krvn::LockGuard lock(m_pSink->m_mutex);
    m_pSink->m_writer.Restart();
  }
  return CBaseInputPin::BeginFlush();
}

STDMETHODIMP CCaptionSinkPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop,
                                         double dRate) {
  {
    krvn::LockGuard lock(m_pSink->m_mutex);
    // Times start from a new origin, so the distance to the last packet would not measure
    // pictures.
    m_pSink->m_writer.Restart();
  }
  return CBaseInputPin::NewSegment(tStart, tStop, dRate);
}

STDMETHODIMP CCaptionSinkPin::EndOfStream() {
  const HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  FILTER_STATE state = State_Stopped;
  m_pSink->GetState(0, &state);
  {
    krvn::LockGuard lock(m_pSink->m_mutex);
    // If the graph is not running yet, the completion is left for Run to send.
    m_pSink->m_completionPending = state != State_Running;
  }
  if (state == State_Running) m_pSink->NotifyEvent(EC_COMPLETE, S_OK, 0);
  return S_OK;
}

CCaptionSink::CCaptionSink(LPUNKNOWN pUnk, HRESULT* phr, FILE* scc, int rateNum, int rateDen)
    : CBaseFilter(NAME("Caption sink"), pUnk, &m_lock, kCaptionSinkClsid, phr),
      m_pin(this, &m_lock, phr),
      m_scc(scc),
      m_writer(scc, rateNum, rateDen) {
  // The heading must come before any caption line, so it is written at construction. The sink does
  // not close the file.
  if (m_scc != nullptr) std::fputs("Scenarist_SCC V1.0\n\n", m_scc);
}

CCaptionSink::~CCaptionSink() = default;

STDMETHODIMP CCaptionSink::Stop() {
  {
    krvn::LockGuard lock(m_mutex);
    m_completionPending = false;
    // The packets after the next start are not measured against the last one before the stop.
    m_writer.Restart();
  }
  return CBaseFilter::Stop();
}

STDMETHODIMP CCaptionSink::Run(REFERENCE_TIME tStart) {
  const HRESULT hr = CBaseFilter::Run(tStart);
  if (FAILED(hr)) return hr;
  bool notify;
  {
    // As in the video sink, the flag is taken and cleared in one step, and the event is sent
    // outside the lock.
    krvn::LockGuard lock(m_mutex);
    notify = m_completionPending;
    m_completionPending = false;
  }
  if (notify) NotifyEvent(EC_COMPLETE, S_OK, 0);
  return hr;
}

}  // namespace krvn::tools
