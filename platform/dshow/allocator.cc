/*
 * Recycles a fixed set of media samples over one block of memory. SetProperties records the
 * layout, Commit turns it into samples through Alloc, GetBuffer takes one from the free list, and
 * the last Release hands it back through ReleaseBuffer. m_all owns the samples and m_lFree holds
 * those at home, so equal sizes mean that nothing is outstanding; that test guards both a change
 * of layout and the freeing of memory. The memory goes away in Decommit, or in the ReleaseBuffer
 * that brings the last sample back after it.
 */
#include "platform/dshow/allocator.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "platform/dshow/base_filter.h"

// CMediaSample ------------------------------------------------------------------------------

CMediaSample::CMediaSample(LPCWSTR, CBaseAllocator* pAllocator, HRESULT* phr, BYTE* pBuffer,
                           LONG length)
    : m_pAllocator(pAllocator), m_pBuffer(pBuffer), m_cbBuffer(length), m_lActual(length) {
  // *phr is written only on failure, so the caller sets it to S_OK beforehand.
  if (pAllocator == nullptr && phr != nullptr) *phr = VFW_E_NEED_OWNER;
}

CMediaSample::~CMediaSample() { DeleteMediaType(m_pMediaType); }

STDMETHODIMP CMediaSample::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IMediaSample) ||
      IsEqualGUID(riid, IID_IMediaSample2)) {
    // IMediaSample2 extends IMediaSample, so one pointer serves all three identifiers and IUnknown
    // keeps a single identity.
    return GetInterface(static_cast<IMediaSample2*>(this), ppv);
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMediaSample::AddRef() { return static_cast<ULONG>(++m_cRef); }

STDMETHODIMP_(ULONG) CMediaSample::Release() {
  // The count is kept in a local because the sample may already be freed, or handed out again,
  // when it is returned.
  const LONG left = --m_cRef;
  if (left == 0 && m_pAllocator != nullptr) {
    // The allocator may free this sample before ReleaseBuffer returns: touch nothing after it.
    m_pAllocator->ReleaseBuffer(this);
  }
  return static_cast<ULONG>(left);
}

HRESULT CMediaSample::SetPointer(BYTE* pBuffer, LONG cBytes) {
  // The sample borrows the memory and never frees it. After a successful call the whole buffer
  // counts as data until SetActualDataLength says less.
  if (cBytes < 0) return VFW_E_BUFFER_OVERFLOW;
  m_pBuffer = pBuffer;
  m_cbBuffer = cBytes;
  m_lActual = cBytes;
  return S_OK;
}

void CMediaSample::Reset() {
  // The buffer pointer, its size and the reference count survive a reset; times, flags, stream id
  // and media type do not. The data length goes back to the full buffer size.
  m_dwFlags = 0;
  m_dwTypeSpecificFlags = 0;
  m_dwStreamId = 0;
  m_Start = m_End = 0;
  m_MediaStart = m_MediaEnd = 0;
  m_bMediaTimeValid = false;
  m_lActual = m_cbBuffer;
  DeleteMediaType(m_pMediaType);
  m_pMediaType = nullptr;
}

STDMETHODIMP CMediaSample::GetPointer(BYTE** ppBuffer) {
  if (ppBuffer == nullptr) return E_POINTER;
  *ppBuffer = m_pBuffer;
  // The null pointer is still stored in *ppBuffer when the code is VFW_E_BUFFER_NOTSET.
  return m_pBuffer != nullptr ? S_OK : VFW_E_BUFFER_NOTSET;
}

STDMETHODIMP_(LONG) CMediaSample::GetSize() { return m_cbBuffer; }

STDMETHODIMP CMediaSample::GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
  if ((m_dwFlags & AM_SAMPLE_TIMEVALID) == 0) return VFW_E_SAMPLE_TIME_NOT_SET;
  if (pTimeStart == nullptr || pTimeEnd == nullptr) return E_POINTER;
  *pTimeStart = m_Start;
  // A start without a stop is a success with its own code, and the end is made up as one unit
  // later: a start of 500 gives 500 and 501. A caller that compares with S_OK takes this for a
  // failure.
  if ((m_dwFlags & AM_SAMPLE_STOPVALID) == 0) {
    *pTimeEnd = m_Start + 1;
    return VFW_S_NO_STOP_TIME;
  }
  *pTimeEnd = m_End;
  return S_OK;
}

STDMETHODIMP CMediaSample::SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
  if (pTimeStart == nullptr) {
    // Without a start there is no stop either, so both flags go and pTimeEnd is ignored.
    m_dwFlags &= ~(AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID);
    return S_OK;
  }
  m_Start = *pTimeStart;
  m_dwFlags |= AM_SAMPLE_TIMEVALID;
  if (pTimeEnd != nullptr) {
    m_End = *pTimeEnd;
    m_dwFlags |= AM_SAMPLE_STOPVALID;
  } else {
    // Clears the flag of an earlier call, or GetTime would pair the new start with the old m_End.
    m_dwFlags &= ~AM_SAMPLE_STOPVALID;
  }
  return S_OK;
}

STDMETHODIMP CMediaSample::IsSyncPoint() {
  // S_FALSE is a success code, so callers compare with S_OK instead of using SUCCEEDED. IsPreroll
  // and IsDiscontinuity answer the same way.
  return (m_dwFlags & AM_SAMPLE_SPLICEPOINT) ? S_OK : S_FALSE;
}

STDMETHODIMP CMediaSample::SetSyncPoint(BOOL bIsSyncPoint) {
  if (bIsSyncPoint) {
    m_dwFlags |= AM_SAMPLE_SPLICEPOINT;
  } else {
    m_dwFlags &= ~AM_SAMPLE_SPLICEPOINT;
  }
  return S_OK;
}

STDMETHODIMP CMediaSample::IsPreroll() { return (m_dwFlags & AM_SAMPLE_PREROLL) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetPreroll(BOOL bIsPreroll) {
  if (bIsPreroll) {
    m_dwFlags |= AM_SAMPLE_PREROLL;
  } else {
    m_dwFlags &= ~AM_SAMPLE_PREROLL;
  }
  return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetActualDataLength() { return m_lActual; }

STDMETHODIMP CMediaSample::SetActualDataLength(LONG length) {
  // The limit is the buffer size, inclusive: with 4096 bytes, 4096 is accepted and 4097 is
  // refused, leaving the old length in place.
  if (length < 0 || length > m_cbBuffer) return VFW_E_BUFFER_OVERFLOW;
  m_lActual = length;
  return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaType(AM_MEDIA_TYPE** ppMediaType) {
  if (ppMediaType == nullptr) return E_POINTER;
  *ppMediaType = nullptr;
  // S_FALSE with a null output means that the format has not changed with this sample. Otherwise
  // the caller gets its own copy and frees it with DeleteMediaType.
  if ((m_dwFlags & AM_SAMPLE_TYPECHANGED) == 0 || m_pMediaType == nullptr) return S_FALSE;
  *ppMediaType = CreateMediaType(m_pMediaType);
  return *ppMediaType != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CMediaSample::SetMediaType(AM_MEDIA_TYPE* pMediaType) {
  // The old type is gone even if the copy below fails; the flag is then cleared, so that flag and
  // pointer agree.
  DeleteMediaType(m_pMediaType);
  m_pMediaType = nullptr;
  if (pMediaType == nullptr) {
    m_dwFlags &= ~AM_SAMPLE_TYPECHANGED;
    return S_OK;
  }
  m_pMediaType = CreateMediaType(pMediaType);
  if (m_pMediaType == nullptr) {
    m_dwFlags &= ~AM_SAMPLE_TYPECHANGED;
    return E_OUTOFMEMORY;
  }
  m_dwFlags |= AM_SAMPLE_TYPECHANGED;
  return S_OK;
}

STDMETHODIMP CMediaSample::IsDiscontinuity() {
  return (m_dwFlags & AM_SAMPLE_DATADISCONTINUITY) ? S_OK : S_FALSE;
}

STDMETHODIMP CMediaSample::SetDiscontinuity(BOOL bDiscontinuity) {
  if (bDiscontinuity) {
    m_dwFlags |= AM_SAMPLE_DATADISCONTINUITY;
  } else {
    m_dwFlags &= ~AM_SAMPLE_DATADISCONTINUITY;
  }
  return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
  // Media times have their own validity flag, separate from the AM_SAMPLE_* bits, so they do not
  // show up in GetProperties.
  if (!m_bMediaTimeValid) return VFW_E_MEDIA_TIME_NOT_SET;
  if (pTimeStart == nullptr || pTimeEnd == nullptr) return E_POINTER;
  *pTimeStart = m_MediaStart;
  *pTimeEnd = m_MediaEnd;
  return S_OK;
}

STDMETHODIMP CMediaSample::SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
  if (pTimeStart == nullptr) {
    m_bMediaTimeValid = false;
    return S_OK;
  }
  // Unlike SetTime, a start needs an end here; the check comes before any field is changed.
  if (pTimeEnd == nullptr) return E_POINTER;
  m_MediaStart = *pTimeStart;
  m_MediaEnd = *pTimeEnd;
  m_bMediaTimeValid = true;
  return S_OK;
}

STDMETHODIMP CMediaSample::GetProperties(DWORD cbProperties, BYTE* pbProperties) {
  if (cbProperties == 0) return S_OK;
  if (pbProperties == nullptr) return E_POINTER;
  AM_SAMPLE2_PROPERTIES props = {};
  // A caller with a shorter record gets just its leading bytes, and cbData says how many. With 16
  // bytes it receives cbData, the two flag fields and lActual, but no times.
  const DWORD size = cbProperties < sizeof(props) ? cbProperties : DWORD{sizeof(props)};
  props.cbData = size;
  props.dwTypeSpecificFlags = m_dwTypeSpecificFlags;
  props.dwSampleFlags = m_dwFlags;
  props.lActual = m_lActual;
  props.tStart = m_Start;
  props.tStop = m_End;
  props.dwStreamId = m_dwStreamId;
  // This pointer is lent, not copied as in GetMediaType: the caller must not free it, and it dies
  // when the sample's type is replaced or reset.
  props.pMediaType = (m_dwFlags & AM_SAMPLE_TYPECHANGED) ? m_pMediaType : nullptr;
  props.pbBuffer = m_pBuffer;
  props.cbBuffer = m_cbBuffer;
  memcpy(pbProperties, &props, size);
  return S_OK;
}

STDMETHODIMP CMediaSample::SetProperties(DWORD cbProperties, const BYTE* pbProperties) {
  if (cbProperties == 0) return S_OK;
  if (pbProperties == nullptr) return E_POINTER;
  AM_SAMPLE2_PROPERTIES props = {};
  const DWORD size = cbProperties < sizeof(props) ? cbProperties : DWORD{sizeof(props)};
  memcpy(&props, pbProperties, size);
  // A field is taken only if it lies wholly inside the bytes passed. With 12 bytes, lActual at
  // offset 12 would end at 16, so it is left alone. The size comes from cbProperties; the record's
  // own cbData is not consulted.
  auto covers = [size](size_t offset, size_t field) { return offset + field <= size; };
#define KRVN_COVERS(f) covers(offsetof(AM_SAMPLE2_PROPERTIES, f), sizeof(props.f))
  // Check everything before changing anything, so that a refused call leaves the sample as it
  // was.
  if (KRVN_COVERS(lActual) && (props.lActual < 0 || props.lActual > m_cbBuffer)) {
    return VFW_E_BUFFER_OVERFLOW;
  }
  // The buffer cannot be moved through this call. Null, or zero for cbBuffer below, means no
  // opinion, and the current value is accepted too, so a record from GetProperties can be passed
  // back.
  if (KRVN_COVERS(pbBuffer) && props.pbBuffer != nullptr && props.pbBuffer != m_pBuffer) {
    return E_INVALIDARG;
  }
  if (KRVN_COVERS(cbBuffer) && props.cbBuffer != 0 && props.cbBuffer != m_cbBuffer) {
    return E_INVALIDARG;
  }
  if (KRVN_COVERS(dwTypeSpecificFlags)) m_dwTypeSpecificFlags = props.dwTypeSpecificFlags;
  if (KRVN_COVERS(lActual)) m_lActual = props.lActual;
  if (KRVN_COVERS(tStart)) m_Start = props.tStart;
  if (KRVN_COVERS(tStop)) m_End = props.tStop;
  if (KRVN_COVERS(dwStreamId)) m_dwStreamId = props.dwStreamId;
  if (KRVN_COVERS(dwSampleFlags)) {
    // The type-changed bit is held at its old value here and left to SetMediaType, which sets or
    // clears it together with the pointer.
    const DWORD typeChanged = m_dwFlags & AM_SAMPLE_TYPECHANGED;
    m_dwFlags = (props.dwSampleFlags & ~AM_SAMPLE_TYPECHANGED) | typeChanged;
    // Getting back the pointer that GetProperties lent means no change. Passing it on would make
    // SetMediaType free the type before copying it.
    if (KRVN_COVERS(pMediaType) && (props.dwSampleFlags & AM_SAMPLE_TYPECHANGED) &&
        props.pMediaType != m_pMediaType) {
      const HRESULT hr = SetMediaType(props.pMediaType);
      if (FAILED(hr)) return hr;
    } else if ((props.dwSampleFlags & AM_SAMPLE_TYPECHANGED) == 0) {
      // A caller that leaves the bit out drops any type the sample carries, even if its record is
      // too short to include pMediaType.
      SetMediaType(nullptr);
    }
  }
#undef KRVN_COVERS
  return S_OK;
}

// CBaseAllocator ----------------------------------------------------------------------------

CBaseAllocator::CBaseAllocator(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT*) : CUnknown(pName, pUnk) {}

CBaseAllocator::~CBaseAllocator() = default;

STDMETHODIMP CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsEqualGUID(riid, IID_IMemAllocator)) {
    return GetInterface(static_cast<IMemAllocator*>(this), ppv);
  }
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest,
                                           ALLOCATOR_PROPERTIES* pActual) {
  if (pRequest == nullptr || pActual == nullptr) return E_POINTER;
  krvn::LockGuard lock(m_mutex);
  if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
  // Samples still out point into memory of the old layout, so the numbers must not change under
  // them.
  if (m_lFree.size() != m_all.size()) return VFW_E_BUFFERS_OUTSTANDING;
  // A power of two shares no bit with the number below it: 16 & 15 is 0, while 24 & 23 is 16 and
  // is refused.
  if (pRequest->cbAlign <= 0 || (pRequest->cbAlign & (pRequest->cbAlign - 1)) != 0) {
    return VFW_E_BADALIGN;
  }
  // Zero passes here; Commit is what insists on a positive count and size.
  if (pRequest->cBuffers < 0 || pRequest->cbBuffer < 0 || pRequest->cbPrefix < 0) {
    return E_INVALIDARG;
  }
  m_lCount = pRequest->cBuffers;
  m_lSize = pRequest->cbBuffer;
  m_lAlignment = pRequest->cbAlign;
  m_lPrefix = pRequest->cbPrefix;
  // The memory is not touched now; the next Commit sees this flag and rebuilds it, even if the
  // values are the same as before.
  m_bChanged = true;
  *pActual = {m_lCount, m_lSize, m_lAlignment, m_lPrefix};
  return S_OK;
}

STDMETHODIMP CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps) {
  if (pProps == nullptr) return E_POINTER;
  krvn::LockGuard lock(m_mutex);
  *pProps = {m_lCount, m_lSize, m_lAlignment, m_lPrefix};
  return S_OK;
}

STDMETHODIMP CBaseAllocator::Commit() {
  krvn::LockGuard lock(m_mutex);
  if (m_bCommitted) return S_OK;
  // Both start at zero, so a Commit before any SetProperties ends here.
  if (m_lCount <= 0 || m_lSize <= 0) return VFW_E_SIZENOTSET;
  // Memory of an earlier commit whose samples are still out is reused as it is; it can only be
  // replaced once every sample is back.
  if (m_bChanged || m_all.empty()) {
    if (m_lFree.size() != m_all.size()) return VFW_E_BUFFERS_OUTSTANDING;
    // The old block goes first. If Alloc then fails, m_all is empty and m_bChanged keeps its
    // value, so a later Commit tries again.
    Free();
    const HRESULT hr = Alloc();
    if (FAILED(hr)) return hr;
    m_bChanged = false;
  }
  m_bCommitted = true;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::Decommit() {
  {
    krvn::LockGuard lock(m_mutex);
    if (!m_bCommitted) return S_OK;
    m_bCommitted = false;
    // With samples still out the memory has to stay; the last ReleaseBuffer frees it instead.
    if (m_lFree.size() == m_all.size()) Free();
  }
  // Every waiter has to wake, since none will get a sample now. The mutex is already released, so
  // they can take it at once.
  m_freed.notify_all();
  return S_OK;
}

STDMETHODIMP CBaseAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime,
                                       REFERENCE_TIME* pEndTime, DWORD dwFlags) {
  if (ppBuffer == nullptr) return E_POINTER;
  *ppBuffer = nullptr;
  CMediaSample* sample = nullptr;
  {
    krvn::UniqueLock lock(m_mutex);
    for (;;) {
      // Tested again after each wake and before the free list: a waiter may have been woken by
      // Decommit, by a returned sample that another thread took first, or for no reason.
      if (!m_bCommitted) return VFW_E_NOT_COMMITTED;
      if (!m_lFree.empty()) break;
      if (dwFlags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
      lock.Wait(m_freed);
    }
    // The list works as a stack, so the sample returned last goes out first.
    sample = m_lFree.back();
    m_lFree.pop_back();
  }
  // The sample keeps the allocator alive until it comes back.
  NonDelegatingAddRef();
  // No lock is needed from here on: the sample has left the free list and no other thread can
  // reach it.
  sample->Reset();
  sample->m_cRef = 1;
  // An end time without a start time is ignored.
  if (pStartTime != nullptr) sample->SetTime(pStartTime, pEndTime);
  if (dwFlags & AM_GBF_PREVFRAMESKIPPED) sample->SetDiscontinuity(TRUE);
  *ppBuffer = sample;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::ReleaseBuffer(IMediaSample* pBuffer) {
  if (pBuffer == nullptr) return E_POINTER;
  // The cast is unchecked, so the sample must be a CMediaSample of this very allocator.
  auto* sample = static_cast<CMediaSample*>(pBuffer);
  {
    krvn::LockGuard lock(m_mutex);
    sample->Reset();
    m_lFree.push_back(sample);
    // The last sample home after Decommit releases the memory, and this sample object with it.
    if (!m_bCommitted && m_lFree.size() == m_all.size()) Free();
  }
  m_freed.notify_one();
  // Balances the reference taken in GetBuffer. It can destroy the allocator, mutex and condition
  // included, so it comes after the unlock and the notify.
  NonDelegatingRelease();
  return S_OK;
}

// CMemAllocator -----------------------------------------------------------------------------

CMemAllocator::CMemAllocator(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseAllocator(pName, pUnk, phr) {}

CMemAllocator::~CMemAllocator() {
  // Free is called here and not in the base destructor, where the override would no longer exist.
  // If nothing was ever allocated the lists are empty and the pointer is null, which free accepts.
  krvn::LockGuard lock(m_mutex);
  Free();
}

CUnknown* WINAPI CMemAllocator::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  auto* allocator = new (std::nothrow) CMemAllocator(NAME("CMemAllocator"), pUnk, phr);
  if (allocator == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
  return allocator;
}

STDMETHODIMP CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest,
                                          ALLOCATOR_PROPERTIES* pActual) {
  if (pRequest == nullptr || pActual == nullptr) return E_POINTER;
  // Each buffer starts on an aligned address after its prefix: round the size up so that the
  // next buffer's prefix starts aligned too.
  ALLOCATOR_PROPERTIES request = *pRequest;
  // An invalid alignment skips the rounding, which also keeps the remainder from dividing by zero,
  // and is then refused by the base class.
  if (request.cbAlign > 0 && (request.cbAlign & (request.cbAlign - 1)) == 0) {
    // For 1000 bytes, no prefix and an alignment of 16 the remainder is 8, so the size becomes
    // 1008. The caller's request stays as it was and the larger size shows in pActual.
    const LONG span = request.cbBuffer + request.cbPrefix;
    const LONG rem = span % request.cbAlign;
    if (rem != 0) request.cbBuffer += request.cbAlign - rem;
  }
  return CBaseAllocator::SetProperties(&request, pActual);
}

HRESULT CMemAllocator::Alloc() {
  const size_t span = static_cast<size_t>(m_lSize) + static_cast<size_t>(m_lPrefix);
  // The extra alignment bytes leave room to move the first prefix up to an aligned address.
  const size_t total = span * static_cast<size_t>(m_lCount) + static_cast<size_t>(m_lAlignment);
  m_pBuffer = static_cast<BYTE*>(malloc(total));
  if (m_pBuffer == nullptr) return E_OUTOFMEMORY;
  // The first prefix starts at an aligned address, so every buffer does.
  const uintptr_t base = reinterpret_cast<uintptr_t>(m_pBuffer);
  const uintptr_t mask = static_cast<uintptr_t>(m_lAlignment) - 1;
  // With a block at 0x1008 and an alignment of 16, the address rounds up to 0x1010 and the first 8
  // bytes are skipped.
  BYTE* next = m_pBuffer + (((base + mask) & ~mask) - base);
  for (LONG i = 0; i < m_lCount; ++i, next += span) {
    HRESULT hr = S_OK;
    auto* sample = new (std::nothrow)
        CMediaSample(NAME("Default memory media sample"), this, &hr, next + m_lPrefix, m_lSize);
    if (sample == nullptr) {
      // Undoes the samples made so far, so a failed Commit leaves both lists empty and no memory
      // held.
      Free();
      return E_OUTOFMEMORY;
    }
    m_all.push_back(sample);
    m_lFree.push_back(sample);
  }
  return S_OK;
}

void CMemAllocator::Free() {
  // Deleting through m_all reaches each sample once, as m_lFree holds the same pointers. Clearing
  // both lists and the pointer makes a second call harmless.
  for (CMediaSample* sample : m_all) delete sample;
  m_all.clear();
  m_lFree.clear();
  free(m_pBuffer);
  m_pBuffer = nullptr;
}
