// Media samples and the memory allocator of the base classes.
#ifndef KRVN_PLATFORM_DSHOW_ALLOCATOR_H_
#define KRVN_PLATFORM_DSHOW_ALLOCATOR_H_

#include <condition_variable>
#include <vector>

#include "platform/dshow/media_type.h"
#include "sync/mutex.h"

class CBaseAllocator;

// CMediaSample: one buffer of an allocator, answering IMediaSample and IMediaSample2.
// A sample is handed out by GetBuffer with one reference; when the last reference is released
// it goes back to its allocator's free list (it is never deleted by Release). Only the thread
// that holds the sample uses it, so its fields take no lock. The allocator outlives its samples.
class CMediaSample : public IMediaSample2 {
 public:
  CMediaSample(LPCWSTR pName, CBaseAllocator* pAllocator, HRESULT* phr, BYTE* pBuffer = nullptr,
               LONG length = 0);
  virtual ~CMediaSample();
  CMediaSample(const CMediaSample&) = delete;
  CMediaSample& operator=(const CMediaSample&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // Points the sample at a buffer of the allocator.
  HRESULT SetPointer(BYTE* pBuffer, LONG cBytes);

  STDMETHODIMP GetPointer(BYTE** ppBuffer) override;
  STDMETHODIMP_(LONG) GetSize() override;
  STDMETHODIMP GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
  STDMETHODIMP SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
  STDMETHODIMP IsSyncPoint() override;
  STDMETHODIMP SetSyncPoint(BOOL bIsSyncPoint) override;
  STDMETHODIMP IsPreroll() override;
  STDMETHODIMP SetPreroll(BOOL bIsPreroll) override;
  STDMETHODIMP_(LONG) GetActualDataLength() override;
  STDMETHODIMP SetActualDataLength(LONG length) override;
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** ppMediaType) override;
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* pMediaType) override;
  STDMETHODIMP IsDiscontinuity() override;
  STDMETHODIMP SetDiscontinuity(BOOL bDiscontinuity) override;
  STDMETHODIMP GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
  STDMETHODIMP SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
  // The leading cbProperties bytes of AM_SAMPLE2_PROPERTIES are read or written.
  STDMETHODIMP GetProperties(DWORD cbProperties, BYTE* pbProperties) override;
  STDMETHODIMP SetProperties(DWORD cbProperties, const BYTE* pbProperties) override;

 protected:
  friend class CBaseAllocator;
  friend class CMemAllocator;

  // Back to the state of a sample fresh from the allocator.
  void Reset();

  CBaseAllocator* m_pAllocator;
  BYTE* m_pBuffer;
  LONG m_cbBuffer;
  LONG m_lActual;
  DWORD m_dwFlags = 0;  // AM_SAMPLE_* flags
  DWORD m_dwTypeSpecificFlags = 0;
  DWORD m_dwStreamId = 0;
  REFERENCE_TIME m_Start = 0;
  REFERENCE_TIME m_End = 0;
  LONGLONG m_MediaStart = 0;
  LONGLONG m_MediaEnd = 0;
  bool m_bMediaTimeValid = false;
  AM_MEDIA_TYPE* m_pMediaType = nullptr;
  std::atomic<LONG> m_cRef{0};
};

// CBaseAllocator: IMemAllocator with the free list, commit state and blocking GetBuffer.
// Called by the output pin that decided on it (SetProperties during connection, Commit at
// Active, Decommit at Inactive, GetBuffer on its streaming thread) and by samples going back
// (ReleaseBuffer, any thread). All state is under one internal mutex; GetBuffer waits on a
// condition until a sample is free or the allocator is decommitted, so Decommit wakes every
// blocked caller with VFW_E_NOT_COMMITTED. Memory is allocated at Commit and freed once the
// allocator is decommitted and every sample has come back. A sample handed out holds a
// reference on the allocator until it returns.
class CBaseAllocator : public CUnknown, public IMemAllocator {
 public:
  CBaseAllocator(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
  ~CBaseAllocator() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest,
                             ALLOCATOR_PROPERTIES* pActual) override;
  STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
  STDMETHODIMP Commit() override;
  STDMETHODIMP Decommit() override;
  STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime,
                         REFERENCE_TIME* pEndTime, DWORD dwFlags) override;
  STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override;

 protected:
  // Creates the m_lCount samples of m_lSize bytes (plus prefix and alignment). Called under
  // the mutex with no sample outstanding.
  virtual HRESULT Alloc() KRVN_REQUIRES(m_mutex) = 0;
  // Frees the samples and their memory. Called under the mutex with every sample back.
  virtual void Free() KRVN_REQUIRES(m_mutex) = 0;

  krvn::Mutex m_mutex;
  std::condition_variable m_freed;
  std::vector<CMediaSample*> m_lFree KRVN_GUARDED_BY(m_mutex);  // samples not handed out
  std::vector<CMediaSample*> m_all KRVN_GUARDED_BY(m_mutex);    // every sample of the memory
  LONG m_lCount KRVN_GUARDED_BY(m_mutex) = 0;
  LONG m_lSize KRVN_GUARDED_BY(m_mutex) = 0;
  LONG m_lAlignment KRVN_GUARDED_BY(m_mutex) = 1;
  LONG m_lPrefix KRVN_GUARDED_BY(m_mutex) = 0;
  bool m_bCommitted KRVN_GUARDED_BY(m_mutex) = false;
  // Properties changed since the memory was allocated.
  bool m_bChanged KRVN_GUARDED_BY(m_mutex) = false;
};

// CMemAllocator: the allocator of the base classes, with one contiguous block of memory.
class CMemAllocator : public CBaseAllocator {
 public:
  CMemAllocator(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
  ~CMemAllocator() override;

  // Creation function for a factory template.
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest,
                             ALLOCATOR_PROPERTIES* pActual) override;

 protected:
  HRESULT Alloc() KRVN_REQUIRES(m_mutex) override;
  void Free() KRVN_REQUIRES(m_mutex) override;

 private:
  BYTE* m_pBuffer KRVN_GUARDED_BY(m_mutex) = nullptr;
};

#endif  // KRVN_PLATFORM_DSHOW_ALLOCATOR_H_
