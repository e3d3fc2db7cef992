#include "filter/input/input_pin.h"

#include <cmath>
#include <cstring>

#include "filter/input/stream_limits.h"

namespace {

// Subtypes in the order GetMediaType proposes them, with their video algorithm codes. The last
// one is accepted but never proposed.
struct InputSubtype {
  const GUID* subtype;
  DWORD algorithm;
};
const InputSubtype kSubtypes[] = {
    {&MEDIASUBTYPE_KrvnH264A, DTS_ALGO_H264_MPEG1},  {&MEDIASUBTYPE_MPEG2_VIDEO, DTS_ALGO_MPEG2},
    {&MEDIASUBTYPE_MPEG1Video, DTS_ALGO_H264_MPEG1}, {&MEDIASUBTYPE_WVC1, DTS_ALGO_VC1},
    {&MEDIASUBTYPE_H264, DTS_ALGO_H264_MPEG1},       {&MEDIASUBTYPE_KrvnH264B, DTS_ALGO_H264_MPEG1},
    {&MEDIASUBTYPE_AVC1, DTS_ALGO_H264_MPEG1},       {&MEDIASUBTYPE_KrvnVC1, DTS_ALGO_VC1},
};
constexpr int kProposedSubtypes = 7;

// Where the picture size and aspect sit in each accepted format block, and how long the block
// must be for them to be read.
struct FormatLayout {
  const GUID* format;
  ULONG minimum_size;
  ULONG width_offset;
  ULONG height_offset;
  LONG aspect_x_offset;  // -1: the block has no aspect, 4:3 is used
  LONG aspect_y_offset;
};
const FormatLayout kFormats[] = {
    {&FORMAT_VideoInfo2, 112, 76, 80, 56, 60},
    {&FORMAT_MPEGVideo, 88, 52, 56, -1, -1},
    {&FORMAT_MPEG2Video, 112, 76, 80, 56, 60},
};

const FormatLayout* LayoutFor(const GUID& format) {
  for (const auto& layout : kFormats)
    if (IsEqualGUID(*layout.format, format)) return &layout;
  return nullptr;
}

uint32_t ReadLe32(const BYTE* block, ULONG offset) {
  uint32_t value;
  memcpy(&value, block + offset, 4);
  return value;
}

// MPEG2VIDEOINFO: the sequence header's length, the flags (for AVC1 the NAL length size) and
// the header itself.
constexpr ULONG kSequenceHeaderLengthOffset = 116;
constexpr ULONG kFlagsOffset = 128;
constexpr ULONG kSequenceHeaderOffset = 132;

// The parameter sets and NAL length size of an AVC1 format block, checked against the block's
// length; false when the block has none or they do not fit in it.
bool Avc1Header(const GUID& format, const BYTE* block, ULONG size, const BYTE** header,
                ULONG* headerSize, uint32_t* lengthSize) {
  if (!IsEqualGUID(format, FORMAT_MPEG2Video) || block == nullptr || size < kSequenceHeaderOffset)
    return false;
  *headerSize = ReadLe32(block, kSequenceHeaderLengthOffset);
  if (*headerSize > size - kSequenceHeaderOffset) return false;
  *header = block + kSequenceHeaderOffset;
  *lengthSize = ReadLe32(block, kFlagsOffset);
  return Avc1Framer::Usable(*header, *headerSize, *lengthSize);
}

// Distance of an elapsed time from a whole number of frame periods, in periods (0 to 0.5).
double PeriodDistance(REFERENCE_TIME delta, double rate) {
  const double n = static_cast<double>(delta) / (1e7 / rate);
  const double f = n - std::trunc(n);
  return f >= 0.5 ? 1.0 - f : f;
}

}  // namespace

CHDDecInputPin::CHDDecInputPin(CHDDecFilter* filter, CHDDecSession* session, HRESULT* phr)
    : CBaseInputPin(nullptr, filter, filter->FilterLock(), phr, L"Input"),
      m_pOwner(filter),
      m_pSession(session) {}

STDMETHODIMP CHDDecInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (IsEqualIID(riid, IID_IKsPropertySet))
    return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
  return CBaseInputPin::NonDelegatingQueryInterface(riid, ppv);
}

int CHDDecInputPin::AlgorithmForSubtype(const GUID& subtype) {
  for (const auto& entry : kSubtypes)
    if (IsEqualGUID(*entry.subtype, subtype)) return static_cast<int>(entry.algorithm);
  return -1;
}

HRESULT CHDDecInputPin::CheckMediaType(const CMediaType* type) {
  if (type == nullptr || !IsEqualGUID(type->majortype, MEDIATYPE_Video)) return E_INVALIDARG;
  const int algorithm = AlgorithmForSubtype(type->subtype);
  if (algorithm < 0) return E_INVALIDARG;
  // Recorded before the format type is judged, on every check: the last type checked decides
  // the code the decoder is opened with.
  m_pOwner->SetVideoAlgorithm(static_cast<DWORD>(algorithm));
  if (LayoutFor(type->formattype) == nullptr) return E_INVALIDARG;
  // Length-prefixed H.264 is framed for the board from the block's parameter sets: without
  // them, or with a length size other than 1, 2 or 4, the board would get no picture.
  if (IsEqualGUID(type->subtype, MEDIASUBTYPE_AVC1)) {
    const BYTE* header = nullptr;
    ULONG headerSize = 0;
    uint32_t lengthSize = 0;
    if (!Avc1Header(type->formattype, type->pbFormat, type->cbFormat, &header, &headerSize,
                    &lengthSize)) {
      m_pOwner->Trace(L"AVC1 stream refused: no usable parameter sets or NAL length size\n");
      return VFW_E_TYPE_NOT_ACCEPTED;
    }
  }
  // A stream the board would turn into no picture at all is refused here, where a player can
  // still choose another decoder.
  const StreamCodec codec =
      algorithm == DTS_ALGO_MPEG2 || IsEqualGUID(type->subtype, MEDIASUBTYPE_MPEG1Video)
          ? StreamCodec::kMpeg2
      : algorithm == DTS_ALGO_H264_MPEG1 ? StreamCodec::kH264
                                         : StreamCodec::kOther;
  const StreamTraits traits =
      ReadStreamTraits(type->formattype, type->pbFormat, type->cbFormat, codec);
  if (!BoardDecodes(traits, codec)) {
    m_pOwner->Trace(L"Stream refused: %ux%u, profile %d, chroma format %d, %d bits\n", traits.width,
                    traits.height, traits.profile, traits.chroma_format, traits.bit_depth);
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  return S_OK;
}

HRESULT CHDDecInputPin::SetMediaType(const CMediaType* type) {
  const FormatLayout* layout = type ? LayoutFor(type->formattype) : nullptr;
  // A block shorter than the structure its format type names is refused before anything of
  // it is read.
  if (layout == nullptr || type->pbFormat == nullptr || type->cbFormat < layout->minimum_size)
    return E_INVALIDARG;
  const bool lengthPrefixed = IsEqualGUID(type->subtype, MEDIASUBTYPE_AVC1);
  if (lengthPrefixed) {
    const BYTE* header = nullptr;
    ULONG headerSize = 0;
    uint32_t lengthSize = 0;
    if (!Avc1Header(type->formattype, type->pbFormat, type->cbFormat, &header, &headerSize,
                    &lengthSize) ||
        !m_avc1.Configure(header, headerSize, lengthSize))
      return VFW_E_TYPE_NOT_ACCEPTED;
  }
  m_bLengthPrefixed = lengthPrefixed;
  const BYTE* block = type->pbFormat;
  DWORD aspectX = 4, aspectY = 3;  // a block without an aspect
  if (layout->aspect_x_offset >= 0) {
    aspectX = ReadLe32(block, static_cast<ULONG>(layout->aspect_x_offset));
    aspectY = ReadLe32(block, static_cast<ULONG>(layout->aspect_y_offset));
  }
  OutputFormat& format = m_pOwner->Format();
  format.InputConnected(static_cast<LONG>(ReadLe32(block, layout->width_offset)),
                        static_cast<LONG>(ReadLe32(block, layout->height_offset)), aspectX,
                        aspectY);
  if (m_pOwner->Settings().m_bForcedInterlaced) format.ForceInterlacedOutput(true);
  if (m_pOwner->Settings().m_bForcedProgressive) format.ForceInterlacedOutput(false);
  m_pOwner->Counters().InputConnected(type->subtype);
  return CBasePin::SetMediaType(type);
}

HRESULT CHDDecInputPin::GetMediaType(int position, CMediaType* type) {
  if (position < 0 || position >= kProposedSubtypes) return VFW_S_NO_MORE_ITEMS;
  type->SetType(&MEDIATYPE_Video);
  type->SetSubtype(kSubtypes[position].subtype);
  return S_OK;
}

STDMETHODIMP CHDDecInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) {
  if (props == nullptr) return E_POINTER;
  props->cbAlign = 4;
  return S_OK;
}

STDMETHODIMP CHDDecInputPin::Receive(IMediaSample* sample) {
  CAutoLock lock(m_pOwner->ReceiveLock());
  CHDDecFilter* f = m_pOwner;
  if (f->Control().Flushing()) {
    f->Control().InputCountRestart();
    return S_FALSE;
  }
  if (sample == nullptr) return E_POINTER;

  if (sample->IsDiscontinuity() == S_OK) {
    if (f->Control().InputSendCount() > 0) {
      f->Control().DrainRequested();
      DtsFlushInput(m_pSession->m_hDevice, 0);
      while (f->Control().DrainPending() && MayKeepWaiting()) Sleep(5);
      f->Control().InputCountRestart();
    } else {
      f->SetDrainReference(f->LastDelivered());
    }
    f->Time().ReferenceLost();
    f->Control().DrainDone();
  }

  REFERENCE_TIME start = 0, stop = 0;
  if (SUCCEEDED(sample->GetTime(&start, &stop))) {
    f->Control().InputStartSeen(start);
    if (f->Control().ReestimateRequested()) ReestimateFrameRate(start);
    f->Trace(L"Get Time Stamp from Input Sample = %lu\n", static_cast<DWORD>(start));
    if (f->FastOrReverse() && start > 0) f->Trick().QueueInputTime(start);
    f->Time().InputTimeSeen(start);
  }

  BYTE* buffer = nullptr;
  const LONG length = sample->GetActualDataLength();
  if (FAILED(sample->GetPointer(&buffer))) return E_FAIL;
  if (!m_bLengthPrefixed) return SendToDecoder(length, buffer);
  return SendLengthPrefixed(buffer, length < 0 ? 0 : static_cast<size_t>(length),
                            sample->IsDiscontinuity() == S_OK);
}

HRESULT CHDDecInputPin::SendLengthPrefixed(const BYTE* data, size_t length, bool discontinuity) {
  // A discontinuity may follow a restart of the board's stream: the parameter sets go again.
  if (discontinuity) m_avc1.ResendParameterSets();
  const uint8_t* framed = nullptr;
  size_t framedLength = 0;
  switch (m_avc1.Frame(data, length, &framed, &framedLength)) {
    case Avc1Framer::Result::kOk:
      break;
    case Avc1Framer::Result::kTruncated:
      // A damaged sample is not guessed at: the player learns of it at once.
      m_pOwner->Trace(L"AVC1 sample refused: a NAL unit runs past the sample's %lu bytes\n",
                      static_cast<unsigned long>(length));
      m_pOwner->NotifyEvent(EC_ERRORABORT, static_cast<LONG_PTR>(E_INVALIDARG), 0);
      return E_INVALIDARG;
    case Avc1Framer::Result::kNoMemory:
      m_pOwner->NotifyEvent(EC_ERRORABORT, static_cast<LONG_PTR>(E_OUTOFMEMORY), 0);
      return E_OUTOFMEMORY;
  }
  if (framedLength > 0x7FFFFFFF) return E_INVALIDARG;
  return SendToDecoder(static_cast<LONG>(framedLength), framed);
}

HRESULT CHDDecInputPin::SendToDecoder(LONG length, const BYTE* data) {
  if (!m_pSession->IsRunning()) return S_FALSE;
  for (;;) {
    if (m_pSession->m_hDevice == 0) return S_FALSE;
    const DtsStatus status = DtsProcInput(m_pSession->m_hDevice, data,
                                          static_cast<uint32_t>(length < 0 ? 0 : length), 0, 0, 0);
    m_pOwner->Control().InputSent();
    if (status == DTS_STS_SUCCESS) return S_OK;
    if (status != DTS_STS_BUSY) return E_FAIL;
    if (!MayKeepWaiting()) return S_FALSE;
    Sleep(10);
    if (!MayKeepWaiting()) return S_FALSE;
  }
}

void CHDDecInputPin::ReestimateFrameRate(REFERENCE_TIME start) {
  CHDDecFilter* f = m_pOwner;
  const REFERENCE_TIME first = f->Control().ReestimateStart();
  if (first == kNoReestimateStart) {
    f->Control().ReestimateFrom(start);
    return;
  }
  const REFERENCE_TIME delta = start - first;
  const double rate = f->FrameRate();
  const double period = 1e7 / rate;
  if (!(9.0 * period < static_cast<double>(delta))) return;
  f->Control().ReestimateDone();
  double candidate;
  if (rate == 23.976) {
    candidate = 24.0;
  } else if (rate == 59.94) {
    candidate = 60.0;
  } else if (rate == 60.0) {
    candidate = 59.94;
  } else {
    return;
  }
  if (PeriodDistance(delta, candidate) < PeriodDistance(delta, rate))
    f->FrameRateReestimated(rate, candidate);
}

STDMETHODIMP CHDDecInputPin::EndOfStream() {
  CAutoLock lock(m_pOwner->ReceiveLock());
  return m_pOwner->EndOfStream();
}

STDMETHODIMP CHDDecInputPin::BeginFlush() {
  // Marked before the receive lock is asked for: a Receive that holds it while it retries a
  // busy device or waits for a drain sees the mark and returns.
  m_pOwner->Control().FlushRequested();
  CBaseInputPin::BeginFlush();
  CAutoLock lock(m_pOwner->ReceiveLock());
  return m_pOwner->BeginFlush();
}

STDMETHODIMP CHDDecInputPin::EndFlush() {
  CBaseInputPin::EndFlush();
  CAutoLock lock(m_pOwner->ReceiveLock());
  // The board drops the stream's parameter sets with the flush.
  m_avc1.ResendParameterSets();
  return m_pOwner->EndFlush();
}

STDMETHODIMP CHDDecInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  CBasePin::NewSegment(tStart, tStop, dRate);
  return m_pOwner->NewSegment(tStart, tStop, dRate);
}

// ---- IKsPropertySet ---------------------------------------------------------------------------

STDMETHODIMP CHDDecInputPin::Set(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data,
                                 DWORD dataSize) {
  if (IsEqualGUID(set, AM_KSPROPSETID_TSRateChange)) {
    if (id == AM_RATE_UseRateVersion || id == AM_RATE_CorrectTS) return S_OK;
    if (id != AM_RATE_SimpleRateChange) return E_PROP_ID_UNSUPPORTED;
    // The rate sits at byte 8 of the record: a missing or shorter record is refused whole.
    if (data == nullptr) return E_POINTER;
    if (dataSize < 12) return E_INVALIDARG;
    LONG rate;
    memcpy(&rate, static_cast<const BYTE*>(data) + 8, sizeof(rate));
    const uint32_t magnitude =
        rate < 0 ? 0u - static_cast<uint32_t>(rate) : static_cast<uint32_t>(rate);
    DtsSetRateChange(m_pSession->m_hDevice, magnitude, rate < 0 ? 1 : 0);
    TrickClock& trick = m_pOwner->Trick();
    if (rate > 0) {
      trick.SpeedChanged(static_cast<float>(1.0 / (rate / 10000.0)));
    } else if (rate < 0) {
      const float speed = static_cast<float>(-1.0 / (rate / 10000.0));
      trick.SpeedChanged(speed);
      if (speed == 1.0f) trick.ReverseStarted();
    } else {
      trick.NormalRateRestored();
    }
    return S_OK;
  }
  if (IsEqualGUID(set, AM_KSPROPSETID_FrameStep)) {
    if (id != AM_PROPERTY_FRAMESTEP_STEP && id != AM_PROPERTY_FRAMESTEP_CANCEL)
      return E_PROP_ID_UNSUPPORTED;
    if (m_pSession->m_dwPaused) DtsStepDecoder(m_pSession->m_hDevice);
    return S_OK;
  }
  return E_NOTIMPL;
}

STDMETHODIMP CHDDecInputPin::Get(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD dataSize,
                                 DWORD* returned) {
  auto write = [&](DWORD value) -> HRESULT {
    if (data == nullptr) return E_POINTER;
    if (dataSize < sizeof(DWORD)) return E_INVALIDARG;
    memcpy(data, &value, sizeof(value));
    if (returned) *returned = sizeof(DWORD);
    return S_OK;
  };
  if (IsEqualGUID(set, AM_KSPROPSETID_TSRateChange)) {
    switch (id) {
      case AM_RATE_MaxFullDataRate:
        return write(16000);
      case AM_RATE_QueryFullFrameRate:
        return write(60);
      case AM_RATE_QueryLastRateSegPTS:
        return E_NOTIMPL;
      default:
        return E_PROP_ID_UNSUPPORTED;
    }
  }
  if (IsEqualGUID(set, AM_KSPROPSETID_FrameStep)) {
    if (id == AM_PROPERTY_FRAMESTEP_CANSTEP) return S_OK;
    if (id == AM_PROPERTY_FRAMESTEP_CANSTEPMULTIPLE) return S_FALSE;
    return E_PROP_ID_UNSUPPORTED;
  }
  return E_NOTIMPL;
}

STDMETHODIMP CHDDecInputPin::QuerySupported(REFGUID set, DWORD id, DWORD* support) {
  DWORD value = 0;
  if (IsEqualGUID(set, AM_KSPROPSETID_TSRateChange)) {
    if (id == AM_RATE_SimpleRateChange || id == AM_RATE_UseRateVersion) {
      value = KSPROPERTY_SUPPORT_SET;
    } else if (id == AM_RATE_MaxFullDataRate || id == AM_RATE_QueryFullFrameRate) {
      value = KSPROPERTY_SUPPORT_GET;
    } else {
      return E_PROP_ID_UNSUPPORTED;
    }
  } else if (IsEqualGUID(set, AM_KSPROPSETID_FrameStep)) {
    if (id == AM_PROPERTY_FRAMESTEP_STEP || id == AM_PROPERTY_FRAMESTEP_CANCEL) {
      value = KSPROPERTY_SUPPORT_SET;
    } else if (id == AM_PROPERTY_FRAMESTEP_CANSTEP) {
      value = KSPROPERTY_SUPPORT_GET;
    } else {
      return E_PROP_ID_UNSUPPORTED;
    }
  } else {
    return E_NOTIMPL;
  }
  if (support) *support = value;
  return S_OK;
}
