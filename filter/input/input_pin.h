// CHDDecInputPin: the filter's compressed-video input pin "Input".
//
// Connection calls (CheckMediaType, SetMediaType, GetMediaType) come from the application's
// thread with the filter lock held. Receive, EndOfStream and NewSegment come from the upstream
// streaming thread; Receive, EndOfStream, BeginFlush and EndFlush hold the filter's receive
// lock while the filter acts. IKsPropertySet (rate change, frame step) runs on the caller's
// thread without a lock. The pin's references are the filter's; the filter owns the pin.
#ifndef KRVN_FILTER_INPUT_INPUT_PIN_H_
#define KRVN_FILTER_INPUT_INPUT_PIN_H_

#include "filter/core/filter.h"
#include "filter/input/avc1.h"

#ifndef E_PROP_ID_UNSUPPORTED
#define E_PROP_ID_UNSUPPORTED ((HRESULT)0x80070490L)
#endif
#ifndef KSPROPERTY_SUPPORT_GET
#define KSPROPERTY_SUPPORT_GET 1
#define KSPROPERTY_SUPPORT_SET 2
#endif

class CHDDecInputPin : public CBaseInputPin, public IKsPropertySet {
 public:
  CHDDecInputPin(CHDDecFilter* filter, CHDDecSession* session, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT CheckMediaType(const CMediaType* type) override;
  HRESULT SetMediaType(const CMediaType* type) override;
  HRESULT GetMediaType(int position, CMediaType* type) override;
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override;

  STDMETHODIMP Receive(IMediaSample* sample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

  // IKsPropertySet: the rate-change and frame-step property sets.
  STDMETHODIMP Set(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data,
                   DWORD dataSize) override;
  STDMETHODIMP Get(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data,
                   DWORD dataSize, DWORD* returned) override;
  STDMETHODIMP QuerySupported(REFGUID set, DWORD id, DWORD* support) override;

  // The video algorithm code of an input subtype, or -1 when the subtype is not accepted.
  static int AlgorithmForSubtype(const GUID& subtype);

 private:
  HRESULT SendToDecoder(LONG length, const BYTE* data) KRVN_REQUIRES(m_pOwner->ReceiveLock());
  // AVC1: the sample in start-code form, the parameter sets ahead of it when due.
  HRESULT SendLengthPrefixed(const BYTE* data, size_t length, bool discontinuity)
      KRVN_REQUIRES(m_pOwner->ReceiveLock());
  void ReestimateFrameRate(REFERENCE_TIME start) KRVN_REQUIRES(m_pOwner->ReceiveLock());
  // A Receive that waits on the device gives way to Stop and to a pending BeginFlush.
  bool MayKeepWaiting() const {
    return m_pSession->IsRunning() && !m_pOwner->Control().FlushPending();
  }

  CHDDecFilter* const m_pOwner;
  CHDDecSession* const m_pSession;
  // AVC1 streams: set at connection (SetMediaType), read and used under the receive lock.
  bool m_bLengthPrefixed = false;
  Avc1Framer m_avc1;
};

#endif  // KRVN_FILTER_INPUT_INPUT_PIN_H_
