/*
 * Answers IMediaSeeking on an output pin and turns an accepted seek into a restart of the source's
 * stream. CSourcePin does the position arithmetic and leaves the length, the position and the seek
 * itself to virtual methods; CStreamingSourcePin forwards these to its CStreamingSource, which
 * also supplies the media type and buffer size for connecting. A seek runs from SetPositions
 * through SeekTo to SetPosition, which records the new start and, unless the filter is stopped,
 * stops and starts streaming around that. The pin reads m_type and m_current directly from the
 * source.
 */
#include "tools/filters/source_pin.h"

#include <algorithm>

namespace krvn::tools {

CSourcePin::CSourcePin(LPCWSTR objectName, CPushSource* filter, CCritSec* lock, HRESULT* phr)
    : CPushPin(objectName, filter, lock, phr, L"Output") {}

STDMETHODIMP CSourcePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (IsEqualGUID(riid, IID_IMediaSeeking)) {
    return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  }
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CSourcePin::GetCapabilities(DWORD* p) {
  if (p == nullptr) return E_POINTER;
  *p = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards |
       AM_SEEKING_CanGetCurrentPos | AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration |
       AM_SEEKING_Source;
  return S_OK;
}

STDMETHODIMP CSourcePin::GetDuration(LONGLONG* p) {
  if (p == nullptr) return E_POINTER;
  *p = StreamDuration();
  return S_OK;
}

STDMETHODIMP CSourcePin::GetCurrentPosition(LONGLONG* p) {
  if (p == nullptr) return E_POINTER;
  *p = StreamPosition();
  return S_OK;
}

STDMETHODIMP CSourcePin::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG*, DWORD) {
  const DWORD how = dwCurrentFlags & AM_SEEKING_PositioningBitsMask;
  // Tested before the pointer, so a caller that leaves the position alone may pass null for it.
  if (how == AM_SEEKING_NoPositioning) return S_OK;
  if (pCurrent == nullptr) return E_POINTER;
  REFERENCE_TIME position = *pCurrent;
  // Relative to the last delivered sample: at 50,000,000 (5 s), an offset of -80,000,000 gives
  // -30,000,000, which is raised to 0 below, as SeekTo takes no negative position.
  if (how == AM_SEEKING_RelativePositioning) position += StreamPosition();
  if (how != AM_SEEKING_AbsolutePositioning && how != AM_SEEKING_RelativePositioning) {
    return E_INVALIDARG;
  }
  if (position < 0) position = 0;
  return SeekTo(position);
}

// CStreamingSourcePin ------------------------------------------------------------------------

namespace {
constexpr LONG kBuffers = 3;
}  // namespace

CStreamingSourcePin::CStreamingSourcePin(LPCWSTR objectName, CStreamingSource* source,
                                         CCritSec* lock, HRESULT* phr)
    : CSourcePin(objectName, source, lock, phr), m_pSource(source) {}

HRESULT CStreamingSourcePin::CheckMediaType(const CMediaType* pmt) {
  const CMediaType& mine = m_pSource->m_type;
  // Just the three GUIDs are compared, not the format block, so a type that differs only in, say,
  // picture size passes.
  if (pmt == nullptr || !IsEqualGUID(pmt->majortype, mine.majortype) ||
      !IsEqualGUID(pmt->subtype, mine.subtype) || !IsEqualGUID(pmt->formattype, mine.formattype)) {
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  return S_OK;
}

HRESULT CStreamingSourcePin::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (iPosition < 0) return E_INVALIDARG;
  // VFW_S_NO_MORE_ITEMS is a success code: callers must compare with S_OK, not use SUCCEEDED, to
  // know that a type was set.
  if (iPosition > 0 || !m_pSource->m_type.IsValid()) return VFW_S_NO_MORE_ITEMS;
  return pMediaType->Set(m_pSource->m_type);
}

HRESULT CStreamingSourcePin::DecideBufferSize(IMemAllocator* pAlloc,
                                              ALLOCATOR_PROPERTIES* pRequest) {
  const LONG wanted = m_pSource->BufferSize();
  ALLOCATOR_PROPERTIES request = *pRequest;
  // The request can only grow: 1 buffer of 1000 bytes with a BufferSize of 4096 becomes 3 of 4096.
  request.cBuffers = std::max(request.cBuffers, kBuffers);
  request.cbBuffer = std::max(request.cbBuffer, wanted);
  if (request.cbAlign <= 0) request.cbAlign = 1;
  ALLOCATOR_PROPERTIES actual = {};
  const HRESULT hr = pAlloc->SetProperties(&request, &actual);
  if (FAILED(hr)) return hr;
  // An allocator may settle on other values than requested. Fewer than kBuffers is accepted, but a
  // buffer too small for the source's largest sample is not.
  if (actual.cBuffers < 1 || actual.cbBuffer < wanted) return E_FAIL;
  return S_OK;
}

REFERENCE_TIME CStreamingSourcePin::StreamDuration() const { return m_pSource->StreamDuration(); }

REFERENCE_TIME CStreamingSourcePin::StreamPosition() const { return m_pSource->m_current; }

HRESULT CStreamingSourcePin::SeekTo(REFERENCE_TIME position) {
  return m_pSource->SetPosition(position);
}

// CStreamingSource ---------------------------------------------------------------------------

CStreamingSource::CStreamingSource(LPCWSTR name, LPCWSTR pinName, LPUNKNOWN pUnk, REFCLSID clsid,
                                   HRESULT* phr)
    : CPushSource(name, pUnk, clsid, phr), m_pin(pinName, this, &m_lock, phr) {}

HRESULT CStreamingSource::SetPosition(REFERENCE_TIME position) {
  if (!HasStream()) return E_UNEXPECTED;
  CAutoLock lock(&m_lock);
  const bool active = !IsStopped();
  if (active) {
    // Flush downstream first, so that a streaming thread blocked downstream gives way.
    m_pin.DeliverBeginFlush();
    StopStreaming();
    // Ends the flush only after streaming has stopped, so that no sample from the old position
    // follows it downstream.
    m_pin.DeliverEndFlush();
  }
  m_segmentStart = position;
  // Set here too, so that GetCurrentPosition reports the seek's target before the first sample
  // from there is delivered.
  m_current = position;
  if (active) StartStreaming();
  return S_OK;
}

}  // namespace krvn::tools
