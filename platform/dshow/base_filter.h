// Filter and pin base classes: CBaseFilter, CBasePin, CBaseInputPin, CBaseOutputPin and the
// pin and media-type enumerators.
//
// Threads and locks, for all of them: the application's thread (through the filter graph)
// connects and disconnects pins and changes the filter's state; these calls take the filter's
// lock (m_pLock of the filter, which is also each pin's m_pLock unless the filter chose
// otherwise). Streaming threads call Receive, EndOfStream, NewSegment and the Deliver family
// without that lock; they read the filter state, the pin's flushing flag and its run-time error
// flag, which are atomic for that reason. Flushes (BeginFlush, EndFlush) take the lock to change
// the flushing flag. A pin's reference count is its filter's: a pin never outlives its filter.
#ifndef KRVN_PLATFORM_DSHOW_BASE_FILTER_H_
#define KRVN_PLATFORM_DSHOW_BASE_FILTER_H_

#include "platform/dshow/allocator.h"
#include "platform/dshow/media_type.h"

class CBasePin;
class CBaseFilter;

// Registration records read by the setup functions (DllRegisterServer, IAMovieSetup).
typedef REGPINTYPES AMOVIESETUP_MEDIATYPE;
typedef REGFILTERPINS AMOVIESETUP_PIN;
typedef struct _AMOVIESETUP_FILTER {
  const CLSID* clsID;
  const WCHAR* strName;
  DWORD dwMerit;
  UINT nPins;
  const AMOVIESETUP_PIN* lpPin;
} AMOVIESETUP_FILTER;

// CBaseFilter: IBaseFilter (with IMediaFilter and IPersist) and IAMovieSetup of a filter whose
// pins are CBasePin objects.
// Derived classes supply GetPinCount and GetPin (pin n, or null), and may override Stop, Pause
// and Run, calling these to change the state: Pause from Stopped activates every connected pin
// (Active) in GetPin order and fails without changing the state when one fails; Stop
// deactivates them (Inactive); Run stores the run start time, goes through Pause (the virtual
// one) when stopped and then runs every connected pin. Each takes the filter lock. The graph
// calls JoinFilterGraph when the filter is added or removed; NotifyEvent reaches the graph's
// IMediaEventSink from any thread. StreamTime takes no lock so that streaming threads may call
// it while the application's thread holds the filter lock: the clock changes only while the
// filter is stopped.
class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
 public:
  CBaseFilter(LPCWSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid,
              HRESULT* phr = nullptr);
  ~CBaseFilter() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IPersist
  STDMETHODIMP GetClassID(CLSID* pClsID) override;

  // IMediaFilter
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;
  STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;
  STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
  STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;

  // IBaseFilter
  STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
  STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;
  STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
  STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
  STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;

  // IAMovieSetup: registers the filter's setup data with the filter mapper; S_FALSE when the
  // filter has none.
  STDMETHODIMP Register() override;
  STDMETHODIMP Unregister() override;

  // Current stream time: the clock's time minus the run start time.
  virtual HRESULT StreamTime(CRefTime& rtStream);

  BOOL IsActive() const { return m_State != State_Stopped; }
  BOOL IsStopped() const { return m_State == State_Stopped; }

  virtual int GetPinCount() = 0;
  virtual CBasePin* GetPin(int n) = 0;
  virtual LONG GetPinVersion() { return m_PinVersion; }
  void IncrementPinVersion() { ++m_PinVersion; }

  // Setup data for IAMovieSetup; none by default.
  virtual const AMOVIESETUP_FILTER* GetSetupData() { return nullptr; }

  // Sends an event to the graph. EC_COMPLETE carries this filter as its second parameter, as
  // the graph counts completions per renderer.
  HRESULT NotifyEvent(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2);

  IFilterGraph* GetFilterGraph() const { return m_pGraph; }
  // Reconnects a pin of this filter through the graph (IFilterGraph2::ReconnectEx with the
  // given type when the graph has it, else IFilterGraph::Reconnect).
  HRESULT ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* pmt);

 protected:
  std::atomic<FILTER_STATE> m_State{State_Stopped};
  IReferenceClock* m_pClock = nullptr;      // referenced; set under m_pLock while stopped
  std::atomic<REFERENCE_TIME> m_tStart{0};  // run start time
  CLSID m_clsid;
  CCritSec* m_pLock;
  WCHAR* m_pName = nullptr;            // name in the graph, owned
  IFilterGraph* m_pGraph = nullptr;    // not referenced: the graph owns the filter
  IMediaEventSink* m_pSink = nullptr;  // the graph's, not referenced
  std::atomic<LONG> m_PinVersion{1};
};

// CBasePin: IPin and IQualityControl of one pin.
// Connection (application thread, pin lock held): Connect on the output pin agrees a type
// (the given complete type, else each type of the receiving pin's and this pin's enumerations,
// in the order m_bTryMyTypesFirst sets, filtered by a partial type) by CheckConnect,
// CheckMediaType, SetMediaType, the receiving pin's ReceiveConnection and CompleteConnect;
// any failure is undone with BreakConnect. Disconnect and the two connection calls need a
// stopped filter unless m_bCanReconnectWhenActive. NewSegment records the segment. Quality
// notifications go to the sink set with SetSink.
class CBasePin : public CUnknown, public IPin, public IQualityControl {
 public:
  CBasePin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
           PIN_DIRECTION dir);
  ~CBasePin() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  // A pin's references are its filter's.
  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

  // IPin
  STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP Disconnect() override;
  STDMETHODIMP ConnectedTo(IPin** pPin) override;
  STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override;
  STDMETHODIMP QueryDirection(PIN_DIRECTION* pPinDir) override;
  STDMETHODIMP QueryId(LPWSTR* Id) override;
  // S_OK when CheckMediaType accepts the type, S_FALSE when it refuses it.
  STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
  STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override = 0;
  STDMETHODIMP EndFlush() override = 0;
  STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

  // IQualityControl
  STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;
  STDMETHODIMP SetSink(IQualityControl* piqc) override;

  // Called by the filter on state changes, with the filter lock held.
  virtual HRESULT Active() { return S_OK; }
  virtual HRESULT Inactive() { return S_OK; }
  virtual HRESULT Run(REFERENCE_TIME) { return S_OK; }

  // Negotiation, overridden by derived pins.
  virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
  virtual HRESULT SetMediaType(const CMediaType* pmt);
  virtual HRESULT CheckConnect(IPin* pPin);
  virtual HRESULT BreakConnect() { return S_OK; }
  virtual HRESULT CompleteConnect(IPin* pReceivePin);
  // Type number iPosition (from 0) that this pin proposes: S_OK, or VFW_S_NO_MORE_ITEMS past
  // the last one.
  virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType);
  virtual LONG GetMediaTypeVersion() { return m_TypeVersion; }
  void IncrementTypeVersion() { ++m_TypeVersion; }

  BOOL IsConnected() const { return m_Connected != nullptr; }
  IPin* GetConnected() const { return m_Connected; }
  BOOL IsStopped() const { return m_pFilter->IsStopped(); }
  const CMediaType& CurrentMediaType() const { return m_mt; }
  LPWSTR Name() const { return m_pName; }
  REFERENCE_TIME CurrentStartTime() const { return m_tStart; }
  REFERENCE_TIME CurrentStopTime() const { return m_tStop; }
  double CurrentRate() const { return m_dRate; }
  BOOL CanReconnectWhenActive() const { return m_bCanReconnectWhenActive; }
  void SetReconnectWhenActive(bool bCanReconnect) { m_bCanReconnectWhenActive = bCanReconnect; }

 protected:
  HRESULT AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt);
  HRESULT TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum);
  HRESULT AttemptConnection(IPin* pReceivePin, const CMediaType* pmt);
  HRESULT DisconnectInternal();

  WCHAR* m_pName = nullptr;
  IPin* m_Connected = nullptr;  // referenced
  PIN_DIRECTION m_dir;
  CCritSec* m_pLock;
  bool m_bCanReconnectWhenActive = false;
  bool m_bTryMyTypesFirst = false;
  CBaseFilter* m_pFilter;
  IQualityControl* m_pQSink = nullptr;  // not referenced
  std::atomic<LONG> m_TypeVersion{1};
  CMediaType m_mt;
  REFERENCE_TIME m_tStart = 0;
  REFERENCE_TIME m_tStop = 0x7FFFFFFFFFFFFFFFLL;
  double m_dRate = 1.0;
};

// CEnumPins: the pins of a filter at the time of creation; VFW_E_ENUM_OUT_OF_SYNC once the
// filter's pin version has changed (Reset takes the new pins).
class CEnumPins : public IEnumPins, public CBaseObject {
 public:
  CEnumPins(CBaseFilter* pFilter, CEnumPins* pEnumPins);
  ~CEnumPins() override;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override;
  STDMETHODIMP Skip(ULONG cPins) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP Clone(IEnumPins** ppEnum) override;

 private:
  bool AreWeOutOfSync() { return m_pFilter->GetPinVersion() != m_Version; }

  std::atomic<LONG> m_cRef{1};
  CBaseFilter* m_pFilter;  // referenced
  int m_Position = 0;
  int m_PinCount;
  LONG m_Version;
};

// CEnumMediaTypes: the types a pin's GetMediaType proposes, positions 0 upward; stops at the
// first result other than S_OK.
class CEnumMediaTypes : public IEnumMediaTypes, public CBaseObject {
 public:
  CEnumMediaTypes(CBasePin* pPin, CEnumMediaTypes* pEnumMediaTypes);
  ~CEnumMediaTypes() override;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) override;
  STDMETHODIMP Skip(ULONG cMediaTypes) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP Clone(IEnumMediaTypes** ppEnum) override;

 private:
  bool AreWeOutOfSync() { return m_pPin->GetMediaTypeVersion() != m_Version; }

  std::atomic<LONG> m_cRef{1};
  CBasePin* m_pPin;  // referenced
  int m_Position = 0;
  LONG m_Version;
};

// CBaseInputPin: an input pin with IMemInputPin.
// GetAllocator offers a CMemAllocator of the pin's own unless the upstream pin has notified
// another; NotifyAllocator records the allocator that upstream decided on. Receive (streaming
// thread) checks the pin with CheckStreaming and keeps the sample's properties in m_SampleProps;
// derived pins call it first and then process the sample. BeginFlush and EndFlush set and clear
// m_bFlushing under the pin lock; while it is set CheckStreaming gives S_FALSE and samples are
// refused. Inactive decommits the allocator, which wakes an upstream thread blocked in
// GetBuffer.
class CBaseInputPin : public CBasePin, public IMemInputPin {
 public:
  CBaseInputPin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                LPCWSTR pName);
  ~CBaseInputPin() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IMemInputPin
  STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
  STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, LONG nSamples,
                               LONG* nSamplesProcessed) override;
  STDMETHODIMP ReceiveCanBlock() override;

  // IPin
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;

  HRESULT Inactive() override;
  HRESULT BreakConnect() override;

  // S_OK when samples may flow; S_FALSE while flushing; an error when the pin is not
  // connected, the filter is stopped, or a run-time error was reported.
  virtual HRESULT CheckStreaming();
  BOOL IsFlushing() const { return m_bFlushing; }
  BOOL IsReadOnly() const { return m_bReadOnly; }

 protected:
  // The media type that came with `sample` (its type changed on the fly), into `type`: S_OK with
  // the type, S_FALSE when the sample carries none, E_OUTOFMEMORY when it cannot be copied.
  static HRESULT SampleMediaType(IMediaSample* sample, CMediaType* type);

  IMemAllocator* m_pAllocator = nullptr;  // referenced
  BOOL m_bReadOnly = FALSE;
  std::atomic<BOOL> m_bFlushing{FALSE};
  std::atomic<BOOL> m_bRunTimeError{FALSE};
  AM_SAMPLE2_PROPERTIES m_SampleProps = {};  // of the sample in Receive; streaming thread only
};

// CBaseOutputPin: an output pin that delivers to an IMemInputPin.
// CompleteConnect decides the allocator (DecideAllocator: the input pin's requirements, its
// allocator or else our own CMemAllocator, sized by DecideBufferSize, then NotifyAllocator);
// Active commits it and Inactive decommits it. GetDeliveryBuffer and the Deliver family are
// called on the filter's streaming thread without the pin lock; they fail with
// VFW_E_NOT_CONNECTED when the pin is not connected. BeginFlush, EndFlush and EndOfStream are
// input-pin calls: on an output pin they return E_UNEXPECTED.
class CBaseOutputPin : public CBasePin {
 public:
  CBaseOutputPin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                 LPCWSTR pName);
  ~CBaseOutputPin() override;

  HRESULT CompleteConnect(IPin* pReceivePin) override;
  virtual HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** pAlloc);
  virtual HRESULT DecideBufferSize(IMemAllocator* pAlloc,
                                   ALLOCATOR_PROPERTIES* ppropInputRequest) = 0;
  virtual HRESULT InitAllocator(IMemAllocator** ppAlloc);
  virtual HRESULT GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                    REFERENCE_TIME* pEndTime, DWORD dwFlags);
  virtual HRESULT Deliver(IMediaSample* pSample);
  virtual HRESULT DeliverEndOfStream();
  virtual HRESULT DeliverBeginFlush();
  virtual HRESULT DeliverEndFlush();
  virtual HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

  HRESULT CheckConnect(IPin* pPin) override;
  HRESULT BreakConnect() override;
  HRESULT Active() override;
  HRESULT Inactive() override;

  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;

 protected:
  IMemAllocator* m_pAllocator = nullptr;  // referenced
  IMemInputPin* m_pInputPin = nullptr;    // referenced, the connected pin's
};

#endif  // KRVN_PLATFORM_DSHOW_BASE_FILTER_H_
