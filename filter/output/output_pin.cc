#include "filter/output/output_pin.h"

#include <algorithm>
#include <cstring>

#include "filter/input/input_pin.h"
#include "filter/output/picture_copy.h"

namespace {

struct OutputSubtype {
  const GUID* subtype;
  DWORD fourcc;
  WORD bit_count;
};
// Indexed by the output format code, and in the order GetMediaType proposes them by position.
const OutputSubtype kByFormat[] = {
    {&MEDIASUBTYPE_NV12, 0x3231564E, 12},
    {&MEDIASUBTYPE_YV12, 0x32315659, 12},
    {&MEDIASUBTYPE_YUY2, 0x32595559, 16},
    {&MEDIASUBTYPE_UYVY, 0x59565955, 16},
};
const DWORD kFormatAtPosition[] = {kFormatNV12, kFormatYUY2, kFormatYV12, kFormatUYVY};

bool SettingSet(LPCWSTR name) {
  DWORD value = 0;
  return ReadFilterSetting(name, &value) == ERROR_SUCCESS && value != 0;
}

// The declared line stride: an odd width is carried in lines one pixel wider, so that every line
// ends on a whole chroma pair (or a whole 4:2:2 macropixel); the source and target rectangles
// then give the picture's own width.
LONG DeclaredStride(LONG width) {
  return width > 0 ? static_cast<LONG>(OutputStride(static_cast<uint32_t>(width))) : width;
}

// biSizeImage of a picture of `height` lines in `stride`-pixel lines: a 4:2:0 picture of an odd
// height has ceil(height / 2) chroma lines.
DWORD ImageSize(WORD bitCount, LONG stride, LONG height) {
  if (bitCount == 0) return 0;
  if (stride <= 0 || height <= 0)
    return static_cast<DWORD>(static_cast<LONG>(bitCount) * height * stride / 8);
  return static_cast<DWORD>(OutputImageBytes(bitCount == 16, static_cast<uint64_t>(stride),
                                             static_cast<uint64_t>(height)));
}

DWORD InterlaceFlags(const CHDDecFilter* f, bool forFormatChange) {
  const OutputFormat& format = f->Format();
  if (!format.InterlacedOutput()) return 0x81;
  if (!format.InterlacedStream() && !format.FieldWeave()) return 0;
  if (format.FieldWeave()) return forFormatChange ? 0xA1 : 0x81;
  return forFormatChange ? 0xB2 : 0x82;
}

}  // namespace

CHDdecOutputPin::CHDdecOutputPin(CHDDecFilter* filter, HRESULT* phr)
    : CBaseOutputPin(nullptr, filter, filter->FilterLock(), phr, L"OutputPin"), m_pOwner(filter) {}

CHDdecOutputPin::~CHDdecOutputPin() {
  if (m_pPosition) m_pPosition->Release();
}

STDMETHODIMP CHDdecOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (IsEqualIID(riid, IID_IMediaSeeking) || IsEqualIID(riid, IID_IMediaPosition)) {
    if (m_pPosition == nullptr) {
      const HRESULT hr = CreatePosPassThru(GetOwner(), FALSE, m_pOwner->InputPin(), &m_pPosition);
      if (FAILED(hr)) return hr;
    }
    return m_pPosition->QueryInterface(riid, ppv);
  }
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CHDdecOutputPin::CheckMediaType(const CMediaType* type) {
  if (type == nullptr || !IsEqualGUID(type->majortype, MEDIATYPE_Video)) return E_INVALIDARG;
  static const uint8_t kMode[] = {0, 0, 1, 2};
  DWORD code = 4;
  for (DWORD i = 0; i < 4; ++i)
    if (IsEqualGUID(type->subtype, *kByFormat[i].subtype)) code = i;
  if (code == 4) return E_INVALIDARG;
  // Recorded as soon as the subtype is known, also for a type refused below: the last
  // proposal checked decides the format and the device's 4:2:2 mode.
  m_pOwner->Format().OutputFormatChosen(code);
  DtsSet422Mode(m_pOwner->Session()->m_hDevice, kMode[code]);
  if (IsEqualGUID(type->formattype, FORMAT_VideoInfo2) ||
      IsEqualGUID(type->formattype, FORMAT_VideoInfo))
    return S_OK;
  return E_INVALIDARG;
}

HRESULT CHDdecOutputPin::SetMediaType(const CMediaType* type) {
  HRESULT hr = CBaseOutputPin::SetMediaType(type);
  if (FAILED(hr)) return hr;
  LONG biWidth = 0;
  if (IsEqualGUID(type->formattype, FORMAT_VideoInfo) && type->pbFormat != nullptr &&
      type->cbFormat >= sizeof(VIDEOINFOHEADER)) {
    biWidth = reinterpret_cast<const VIDEOINFOHEADER*>(type->pbFormat)->bmiHeader.biWidth;
  } else if (IsEqualGUID(type->formattype, FORMAT_VideoInfo2) && type->pbFormat != nullptr &&
             type->cbFormat >= sizeof(VIDEOINFOHEADER2)) {
    biWidth = reinterpret_cast<const VIDEOINFOHEADER2*>(type->pbFormat)->bmiHeader.biWidth;
  } else {
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  const LONG width = m_pOwner->Format().OutputWidth();
  m_pOwner->Format().LinePaddingAgreed(biWidth > width ? static_cast<DWORD>(biWidth - width) : 0);
  return S_OK;
}

HRESULT CHDdecOutputPin::CompleteConnect(IPin* receivePin) {
  m_pDownstream = receivePin;
  PIN_INFO pin = {};
  if (receivePin && SUCCEEDED(receivePin->QueryPinInfo(&pin))) {
    if (pin.pFilter) {
      FILTER_INFO info = {};
      if (SUCCEEDED(pin.pFilter->QueryFilterInfo(&info))) {
        m_pOwner->Format().FieldWeaveChosen(wcscmp(info.achName, L"Overlay Mixer2") == 0);
        if (info.pGraph) info.pGraph->Release();
      }
      pin.pFilter->Release();
    }
  }
  return CBaseOutputPin::CompleteConnect(receivePin);
}

HRESULT CHDdecOutputPin::GetMediaType(int position, CMediaType* type) {
  auto* vih =
      reinterpret_cast<VIDEOINFOHEADER2*>(type->AllocFormatBuffer(sizeof(VIDEOINFOHEADER2)));
  if (vih == nullptr) return E_OUTOFMEMORY;
  memset(vih, 0, sizeof(*vih));
  const LONG width = m_pOwner->Format().OutputWidth();
  const LONG height = m_pOwner->Format().OutputHeight();
  vih->rcSource = RECT{0, 0, width, height};
  vih->rcTarget = RECT{0, 0, width, height};
  vih->dwPictAspectRatioX = m_pOwner->Format().AspectX();
  vih->dwPictAspectRatioY = m_pOwner->Format().AspectY();
  vih->dwInterlaceFlags = InterlaceFlags(m_pOwner, false);
  vih->bmiHeader.biSize = 40;
  vih->bmiHeader.biWidth = DeclaredStride(width);
  vih->bmiHeader.biHeight = height;
  vih->bmiHeader.biPlanes = 1;
  if (position < 0) return E_INVALIDARG;
  const bool yv12Only = SettingSet(L"YV12Only");
  const bool yuy2Only = SettingSet(L"YUY2Only");
  const bool uyvyOnly = SettingSet(L"UYVYOnly");
  if (position > 3) return VFW_S_NO_MORE_ITEMS;
  const bool can422 = m_pOwner->Format().Supports422();
  const bool offered[] = {!yv12Only && !yuy2Only && !uyvyOnly, !yv12Only && !uyvyOnly && can422,
                          !uyvyOnly && !yuy2Only, !yv12Only && !yuy2Only && can422};
  if (offered[position]) {
    const OutputSubtype& row = kByFormat[kFormatAtPosition[position]];
    type->SetSubtype(row.subtype);
    vih->bmiHeader.biCompression = row.fourcc;
    vih->bmiHeader.biBitCount = row.bit_count;
  }
  vih->bmiHeader.biSizeImage = ImageSize(vih->bmiHeader.biBitCount, vih->bmiHeader.biWidth, height);
  type->SetSampleSize(vih->bmiHeader.biSizeImage);
  type->SetType(&MEDIATYPE_Video);
  type->SetFormatType(&FORMAT_VideoInfo2);
  type->SetTemporalCompression(FALSE);
  return S_OK;
}

// Downstream's allocator when it offers one; otherwise one of the pin's own, as the platform's
// base output pin does (the platform's renderers offer none).
HRESULT CHDdecOutputPin::DecideAllocator(IMemInputPin* inputPin, IMemAllocator** allocator) {
  *allocator = nullptr;
  HRESULT hr = inputPin->GetAllocator(allocator);
  if (FAILED(hr) || *allocator == nullptr) {
    *allocator = nullptr;
    hr = InitAllocator(allocator);
    if (FAILED(hr)) return hr;
  }
  ALLOCATOR_PROPERTIES request = {};
  hr = DecideBufferSize(*allocator, &request);
  if (SUCCEEDED(hr)) hr = inputPin->NotifyAllocator(*allocator, FALSE);
  if (FAILED(hr)) {
    (*allocator)->Release();
    *allocator = nullptr;
  }
  return hr;
}

HRESULT CHDdecOutputPin::BreakConnect() {
  m_bTypeForNextSample = false;
  return CBaseOutputPin::BreakConnect();
}

HRESULT CHDdecOutputPin::Deliver(IMediaSample* sample) {
  if (m_bTypeForNextSample && sample != nullptr) {
    sample->SetMediaType(&m_typeForNextSample);
    m_bTypeForNextSample = false;
  }
  return CBaseOutputPin::Deliver(sample);
}

HRESULT CHDdecOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props) {
  const DWORD format = m_pOwner->Format().PixelFormat();
  const bool packed = format == kFormatYUY2 || format == kFormatUYVY;
  // Room for a 1920 x 1080 picture, or for the current one in its padded lines when larger, and
  // a word of slack: the board takes buffer sizes in whole 32-bit words, and a picture whose
  // last word is partial must still fit the room the sample really has.
  uint64_t bytes = packed ? 1920 * 1080 * 2 : 1920 * 1080 * 3 / 2;
  const LONG width = m_pOwner->Format().OutputWidth(), height = m_pOwner->Format().OutputHeight();
  if (width > 0 && height > 0) {
    const uint64_t stride = std::max<uint64_t>(uint64_t(DeclaredStride(width)),
                                               uint64_t(width) + m_pOwner->Format().LinePadding());
    bytes = std::max(bytes, OutputImageBytes(packed, stride, uint64_t(height)));
  }
  constexpr uint64_t kSlack = 4;
  props->cBuffers = 4;
  props->cbBuffer = static_cast<LONG>(std::min<uint64_t>(bytes + kSlack, 0x7FFFFFFF));
  props->cbAlign = 1;
  props->cbPrefix = 0;
  ALLOCATOR_PROPERTIES actual = {};
  return allocator->SetProperties(props, &actual);
}

STDMETHODIMP CHDdecOutputPin::EndOfStream() {
  if (m_pDownstream == nullptr) return VFW_E_NOT_CONNECTED;
  return m_pDownstream->EndOfStream();
}

STDMETHODIMP CHDdecOutputPin::Notify(IBaseFilter*, Quality quality) {
  if (quality.Late > 0) {
    const LONGLONG lateMs = quality.Late / 10000;
    const double rate = m_pOwner->FrameRate();
    const auto frameMs = rate > 0.0 ? static_cast<LONGLONG>(1000.0 / rate) : 0;
    if (frameMs > 0) {
      const LONGLONG framesLate = lateMs / frameMs;
      if (framesLate > 1) m_pOwner->Control().SkipRequested(static_cast<DWORD>(framesLate));
    }
  }
  return S_OK;
}

// The output type of the filter's current output fields (size, flags, format code) at `rate`
// frames per second; false when no format block can be had.
bool CHDdecOutputPin::BuildOutputType(double rate, CMediaType* type) {
  CHDDecFilter* f = m_pOwner;
  auto* vih =
      reinterpret_cast<VIDEOINFOHEADER2*>(type->AllocFormatBuffer(sizeof(VIDEOINFOHEADER2)));
  if (vih == nullptr) return false;
  memset(vih, 0, sizeof(*vih));
  const LONG width = f->Format().OutputWidth(), height = f->Format().OutputHeight();
  vih->dwPictAspectRatioX = 16;
  vih->dwPictAspectRatioY = 9;
  if (rate != 0.0) vih->AvgTimePerFrame = static_cast<REFERENCE_TIME>(10000000.0 / rate);
  vih->dwInterlaceFlags = InterlaceFlags(f, true);
  vih->bmiHeader.biSize = 40;
  vih->bmiHeader.biWidth = DeclaredStride(width);
  vih->bmiHeader.biHeight = height;
  if (vih->bmiHeader.biWidth != width) {
    // Empty rectangles would show the whole line, the pixel that only pads it included.
    vih->rcSource = RECT{0, 0, width, height};
    vih->rcTarget = vih->rcSource;
  }
  vih->bmiHeader.biPlanes = 1;
  const OutputSubtype& row = kByFormat[f->Format().PixelFormat() & 3];
  type->SetSubtype(row.subtype);
  vih->bmiHeader.biCompression = row.fourcc;
  vih->bmiHeader.biBitCount = row.bit_count;
  vih->bmiHeader.biSizeImage = ImageSize(row.bit_count, vih->bmiHeader.biWidth, height);
  type->SetSampleSize(vih->bmiHeader.biSizeImage);
  type->SetType(&MEDIATYPE_Video);
  type->SetFormatType(&FORMAT_VideoInfo2);
  type->SetTemporalCompression(FALSE);
  return true;
}

// Agrees `type` with the connected pin: QueryAccept, then up to five reconnections. `accepted`
// gets QueryAccept's answer.
HRESULT CHDdecOutputPin::Reconnect(IPin* connected, const CMediaType& type, HRESULT* accepted) {
  *accepted = connected->QueryAccept(&type);
  if (FAILED(*accepted)) return *accepted;
  HRESULT hr = S_OK;
  for (int attempt = 0; attempt < 5; ++attempt) {
    hr = connected->ReceiveConnection(this, &type);
    if (hr == S_OK) break;
    Sleep(100);
  }
  return hr;
}

// Whether the connection type is a whole-frame type of the current output size and format:
// woven frames then need no new type at all.
bool CHDdecOutputPin::ConnectedForFrames() const {
  if (!IsEqualGUID(m_mt.formattype, FORMAT_VideoInfo2) || m_mt.pbFormat == nullptr ||
      m_mt.cbFormat < sizeof(VIDEOINFOHEADER2))
    return false;
  const auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(m_mt.pbFormat);
  const OutputSubtype& row = kByFormat[m_pOwner->Format().PixelFormat() & 3];
  return IsEqualGUID(m_mt.subtype, *row.subtype) &&
         (vih->dwInterlaceFlags & AMINTERLACE_1FieldPerSample) == 0 &&
         vih->bmiHeader.biWidth == DeclaredStride(m_pOwner->Format().OutputWidth()) &&
         vih->bmiHeader.biHeight == m_pOwner->Format().OutputHeight();
}

HRESULT CHDdecOutputPin::ChangeOutputFormat(PictureInfo* info) {
  CHDDecFilter* f = m_pOwner;
  CAutoLock lock(f->FilterLock());
  if (info->height == kCodedHeight) info->height = kCroppedHeight;

  OutputFormat& format = f->Format();
  if (info->picture_flags & (DTS_PIC_FLAG_INTERLACED | DTS_PIC_FLAG_FIELD_CONTENT)) {
    format.InterlacingChanged(true, true, format.FieldWeave());
  } else {
    format.InterlacingChanged(false, f->Settings().m_bForcedInterlaced != 0, false);
  }
  const double rate = f->FrameRate();
  if (rate == 0.0 || rate == 23.976) format.InterlacingChanged(false, false, false);
  format.PictureSizeChanged(
      static_cast<LONG>(info->width),
      static_cast<LONG>(format.OneFieldPerSample() ? info->height / 2 : info->height), 16, 9);

  CMediaType type;
  if (!BuildOutputType(rate, &type)) return E_FAIL;
  IPin* connected = GetConnected();
  if (connected == nullptr) return VFW_E_NOT_CONNECTED;
  // The decoder announces the first picture's format too: when nothing changed, nothing needs
  // to be agreed again.
  if (type == m_mt) return S_OK;
  HRESULT accepted = S_OK;
  HRESULT hr = Reconnect(connected, type, &accepted);
  if (FAILED(accepted)) return accepted;
  // A renderer that will not reconnect while running (the platform's do not) keeps drawing
  // with its frame type whatever type comes with a sample: instead of one field per sample, the
  // two fields of each picture are woven into one frame of the type it has, each field on its
  // own lines, the sample saying which comes first.
  if (hr != S_OK && f->OneFieldPerSample()) {
    format.WeaveFieldsInto(static_cast<LONG>(info->height));
    f->Trace(L"Downstream does not reconnect: fields woven into %ldx%ld frames\n",
             format.OutputWidth(), format.OutputHeight());
    if (ConnectedForFrames()) return S_OK;
    type.ResetFormatBuffer();
    if (!BuildOutputType(rate, &type)) return E_FAIL;
    hr = Reconnect(connected, type, &accepted);
    if (FAILED(accepted)) return accepted;
  }
  // A renderer that takes the type but will not reconnect while running (the platform's do
  // not) gets it with the next sample, when the buffers agreed already hold the picture.
  if (hr != S_OK && accepted == S_OK && m_pAllocator != nullptr) {
    ALLOCATOR_PROPERTIES props = {};
    if (SUCCEEDED(m_pAllocator->GetProperties(&props)) && props.cbBuffer > 0 &&
        static_cast<ULONG>(props.cbBuffer) >= type.GetSampleSize()) {
      m_typeForNextSample = type;
      m_bTypeForNextSample = true;
      hr = S_OK;
    }
  }
  // The pin's connection type tells the truth once downstream has taken the new one, and the
  // line padding follows its stride (downstream may ask for a wider one on a sample later).
  if (hr == S_OK) SetMediaType(&type);
  return hr;
}

HRESULT ChangeOutputFormat(CHDDecFilter* filter, PictureInfo* info) {
  return filter->OutputPin()->ChangeOutputFormat(info);
}
