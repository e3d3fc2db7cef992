#include "filter/output/caption_pin.h"

#include <cstring>

namespace {

HRESULT SendCaptionPacket(CHDDecFilter* f, const BYTE (&triplets)[kCaptionPacketBytes],
                          REFERENCE_TIME* start, REFERENCE_TIME* stop);

}  // namespace

CHDdecCCOutputPin::CHDdecCCOutputPin(CHDDecFilter* filter, HRESULT* phr)
    : CBaseOutputPin(nullptr, filter, filter->FilterLock(), phr, L"~Line 21"), m_pOwner(filter) {}

CHDdecCCOutputPin::~CHDdecCCOutputPin() {
  if (m_hCue != nullptr) {
    WaitForSingleObject(m_hCue, INFINITE);
    CloseHandle(m_hCue);
  }
}

HRESULT CHDdecCCOutputPin::CheckMediaType(const CMediaType* type) {
  if (m_pOwner->Settings().m_bDeliverCCData == 1 && type != nullptr &&
      IsEqualGUID(type->majortype, MEDIATYPE_AUXLine21Data) &&
      IsEqualGUID(type->subtype, MEDIASUBTYPE_KrvnCaptions))
    return S_OK;
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CHDdecCCOutputPin::CompleteConnect(IPin* receivePin) {
  m_pDownstream = receivePin;
  return CBaseOutputPin::CompleteConnect(receivePin);
}

HRESULT CHDdecCCOutputPin::GetMediaType(int position, CMediaType* type) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  type->InitMediaType();
  type->SetType(&MEDIATYPE_AUXLine21Data);
  type->SetSubtype(&MEDIASUBTYPE_KrvnCaptions);
  type->SetFormatType(&FORMAT_None);
  type->SetSampleSize(1);
  type->SetTemporalCompression(FALSE);
  return S_OK;
}

HRESULT CHDdecCCOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props) {
  props->cBuffers = 1;
  props->cbBuffer = 2048;
  props->cbAlign = 1;
  props->cbPrefix = 0;
  ALLOCATOR_PROPERTIES actual = {};
  const HRESULT hr = allocator->SetProperties(props, &actual);
  if (FAILED(hr)) return hr;
  if (actual.cBuffers < 1 || actual.cbBuffer < 2048) return E_FAIL;
  return S_OK;
}

// A renderer of the platform finishes pausing only once a sample has come, and the platform's
// graph runs from Stopped only once every renderer has. Captions may not come for many
// pictures, or never, and the output thread cannot make them: the video renderer holds the
// first picture, and with it the output thread, until the graph runs. The graph pauses the
// renderers first, so a renderer that is still pausing says so here.
HRESULT CHDdecCCOutputPin::Active() {
  const HRESULT hr = CBaseOutputPin::Active();
  if (FAILED(hr) || !DownstreamPausing()) return hr;
  if (m_hCue != nullptr) {  // the last one ended late, after its Inactive gave up on it
    WaitForSingleObject(m_hCue, INFINITE);
    CloseHandle(m_hCue);
  }
  m_hCue = CreateThread(nullptr, 0, CueThread, this, 0, nullptr);
  return hr;
}

HRESULT CHDdecCCOutputPin::Inactive() {
  // Decommitting wakes a cue packet that waits for the buffer; a renderer stopped before this
  // filter (the graph stops renderers first) has let the packet go.
  const HRESULT hr = CBaseOutputPin::Inactive();
  if (m_hCue != nullptr && WaitForSingleObject(m_hCue, 5000) == WAIT_OBJECT_0) {
    CloseHandle(m_hCue);
    m_hCue = nullptr;
  }
  return hr;
}

bool CHDdecCCOutputPin::DownstreamPausing() {
  IPin* peer = GetConnected();
  PIN_INFO info = {};
  if (peer == nullptr || FAILED(peer->QueryPinInfo(&info)) || info.pFilter == nullptr) return false;
  FILTER_STATE state;
  const bool pausing = info.pFilter->GetState(0, &state) == VFW_S_STATE_INTERMEDIATE;
  info.pFilter->Release();
  return pausing;
}

// Twelve empty caption pairs (0x80 0x80: no caption), without a time: shown at once.
DWORD WINAPI CHDdecCCOutputPin::CueThread(LPVOID pin) {
  BYTE empty[kCaptionPacketBytes];
  for (DWORD i = 0; i < kCaptionPacketBytes; i += 3) {
    empty[i] = 0xFF;
    empty[i + 1] = 0x80;
    empty[i + 2] = 0x80;
  }
  SendCaptionPacket(static_cast<CHDdecCCOutputPin*>(pin)->m_pOwner, empty, nullptr, nullptr);
  return 0;
}

STDMETHODIMP CHDdecCCOutputPin::EndOfStream() {
  return m_pDownstream ? m_pDownstream->EndOfStream() : S_OK;
}

namespace {

HRESULT SendCaptionPacket(CHDDecFilter* f, const BYTE (&triplets)[kCaptionPacketBytes],
                          REFERENCE_TIME* start, REFERENCE_TIME* stop) {
  CHDdecCCOutputPin* pin = f->CaptionPin();
  IMediaSample* sample = nullptr;
  HRESULT hr = pin->GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  AM_MEDIA_TYPE* attached = nullptr;
  if (sample->GetMediaType(&attached) == S_OK && attached != nullptr) {
    CMediaType type(*attached);
    DeleteMediaType(attached);
    pin->SetMediaType(&type);
  }
  BYTE* buffer = nullptr;
  hr = sample->GetPointer(&buffer);
  if (SUCCEEDED(hr) && sample->GetSize() < kCaptionSampleBytes) hr = VFW_E_BUFFER_OVERFLOW;
  if (SUCCEEDED(hr)) {
    memset(buffer, 0, static_cast<size_t>(sample->GetSize()));
    static const BYTE kHeader[] = {0x00, 0x00, 0x01, 0xB2, 0x43, 0x43, 0x01, 0xF8, 0x0C};
    memcpy(buffer, kHeader, sizeof(kHeader));
    memcpy(buffer + sizeof(kHeader), triplets, kCaptionPacketBytes);
    sample->SetActualDataLength(kCaptionSampleBytes);
    sample->SetTime(start, stop);
    hr = pin->Deliver(sample);
    if (SUCCEEDED(hr)) f->Counters().CaptionDelivered();
  }
  sample->Release();
  return hr;
}

}  // namespace

HRESULT ReceiveCaptionBytes(CHDDecFilter* f, const BYTE* bytes, ULONG byteCount,
                            REFERENCE_TIME start, REFERENCE_TIME stop) {
  if (byteCount == 0 || bytes == nullptr || !f->CaptionPin()->IsConnected() ||
      f->Settings().m_bDeliverCCData != 1)
    return E_FAIL;
  HRESULT result = E_FAIL;
  ULONG used = 0;
  while (used < byteCount) {
    BYTE packet[kCaptionPacketBytes];
    bool full = false;
    used += f->Captions().Add(bytes + used, byteCount - used, packet, &full);
    if (full) result = SendCaptionPacket(f, packet, &start, &stop);
  }
  return result;
}
