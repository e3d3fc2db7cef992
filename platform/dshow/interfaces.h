// DirectShow interfaces and records for hosts without Windows: the layouts, method order and
// identifiers that the platform publishes, limited to what our filters, the graph run time and the
// tools use. On Windows platform/dshow.h includes the system headers instead.
//
// The automation interfaces (IMediaControl, IMediaEvent, IMediaPosition) derive from IUnknown
// here, not IDispatch: nothing on these hosts calls them through a dispatch table, and the methods
// that the product calls keep their names and signatures.
#ifndef KRVN_PLATFORM_DSHOW_INTERFACES_H_
#define KRVN_PLATFORM_DSHOW_INTERFACES_H_

#ifdef _WIN32
#error "platform/dshow/interfaces.h is for hosts without Windows; include platform/dshow.h"
#endif

#include "platform/com/com.h"
#include "platform/dshow/codes.h"
#include "platform/dshow/guids.h"

// Records -------------------------------------------------------------------------------------

typedef struct _AMMediaType {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  GUID formattype;
  // Counted reference or null. CopyMediaType adds a reference and FreeMediaType releases it, so a
  // plain struct assignment must not be freed as if it were a second owner.
  IUnknown* pUnk;
  // Length in bytes of the block at pbFormat. The two fields change together; a zero length goes
  // with a null pointer.
  ULONG cbFormat;
  // Block from the COM task allocator, owned by this struct and freed by FreeMediaType. The
  // formattype GUID says which structure it holds.
  BYTE* pbFormat;
} AM_MEDIA_TYPE;

typedef enum _PinDirection { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 } PIN_DIRECTION;

// The values also travel as plain LONGs through IMediaControl::GetState, so they must stay as
// numbered.
typedef enum _FilterState { State_Stopped = 0, State_Paused = 1, State_Running = 2 } FILTER_STATE;

typedef double REFTIME;
// Handles travel as pointer-sized integers, so a handle that is a pointer keeps all its bits on
// 64-bit hosts.
typedef DWORD_PTR HSEMAPHORE;
typedef DWORD_PTR HEVENT;
typedef LONG OAFilterState;
typedef LONG_PTR OAHWND;
typedef LONG_PTR OAEVENT;

// Counts the terminator, so a name has at most 127 characters. It fixes the size of PIN_INFO,
// which callers and filters must agree on.
#define MAX_PIN_NAME 128
#define MAX_FILTER_NAME 128

// The request and answer of IMemAllocator::SetProperties. cbPrefix bytes lie ahead of the address
// a sample returns and are not counted in cbBuffer.
typedef struct _AllocatorProperties {
  LONG cBuffers;
  LONG cbBuffer;
  LONG cbAlign;
  LONG cbPrefix;
} ALLOCATOR_PROPERTIES;

// On 64-bit targets dwStreamId ends at 36, so 4 bytes of padding put pMediaType at 40; cbBuffer
// ends at 60 and the tail is padded to 64. With 4-byte pointers the same fields fill 48 bytes
// without gaps.
typedef struct tagAM_SAMPLE2_PROPERTIES {
  DWORD cbData;
  DWORD dwTypeSpecificFlags;
  DWORD dwSampleFlags;
  // Bytes of valid data, as against cbBuffer, the capacity of the buffer.
  LONG lActual;
  REFERENCE_TIME tStart;
  REFERENCE_TIME tStop;
  DWORD dwStreamId;
  AM_MEDIA_TYPE* pMediaType;
  BYTE* pbBuffer;
  LONG cbBuffer;
} AM_SAMPLE2_PROPERTIES;

typedef enum tagQualityMessageType { Famine = 0, Flood = 1 } QualityMessageType;

typedef struct tagQuality {
  QualityMessageType Type;
  // In thousandths of the current rate: 1000 asks for no change, 800 for 80 percent of the data.
  LONG Proportion;
  // How far behind the samples arrive, in 100-nanosecond units; a negative value means they are
  // early.
  REFERENCE_TIME Late;
  REFERENCE_TIME TimeStamp;
} Quality;

// Declared ahead because the info records below point to them before they are defined.
struct IBaseFilter;
struct IFilterGraph;

typedef struct _PinInfo {
  // QueryPinInfo returns this with a reference added, so the caller must release it when it is not
  // null.
  IBaseFilter* pFilter;
  PIN_DIRECTION dir;
  WCHAR achName[MAX_PIN_NAME];
} PIN_INFO;

typedef struct _FilterInfo {
  WCHAR achName[MAX_FILTER_NAME];
  // Null while the filter is in no graph; otherwise QueryFilterInfo adds a reference that the
  // caller must release.
  IFilterGraph* pGraph;
} FILTER_INFO;

typedef struct tagBITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  // For uncompressed RGB a positive height means that the bottom row comes first, a negative one
  // the top row.
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
} BITMAPINFOHEADER, *PBITMAPINFOHEADER, *LPBITMAPINFOHEADER;

#define BI_RGB 0L

// The two rectangles take 32 bytes, the rates 8 and the frame time 8, which puts bmiHeader at 48
// and the end at 88.
typedef struct tagVIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  // In 100-nanosecond units: 25 frames a second give 400000.
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
} VIDEOINFOHEADER;

// Shares its first 48 bytes with VIDEOINFOHEADER, but bmiHeader lies at 72 instead of 48, so code
// must check the format type before it reaches for the bitmap header.
typedef struct tagVIDEOINFOHEADER2 {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  DWORD dwInterlaceFlags;
  DWORD dwCopyProtectFlags;
  DWORD dwPictAspectRatioX;
  DWORD dwPictAspectRatioY;
  // Both names share the same 4 bytes, so the union leaves the later offsets unchanged.
  union {
    DWORD dwControlFlags;
    DWORD dwReserved1;
  };
  DWORD dwReserved2;
  BITMAPINFOHEADER bmiHeader;
} VIDEOINFOHEADER2;

typedef struct tagMPEG1VIDEOINFO {
  VIDEOINFOHEADER hdr;
  DWORD dwStartTimeCode;
  DWORD cbSequenceHeader;
  // First byte of a variable tail of cbSequenceHeader bytes. The tail starts at offset 96, so a
  // 20-byte header needs a format block of at least 116 bytes; sizeof does not give that length.
  BYTE bSequenceHeader[1];
} MPEG1VIDEOINFO;

typedef struct tagMPEG2VIDEOINFO {
  VIDEOINFOHEADER2 hdr;
  DWORD dwStartTimeCode;
  // Counts bytes although the array below is of DWORDs: 12 bytes fill three elements.
  DWORD cbSequenceHeader;
  DWORD dwProfile;
  DWORD dwLevel;
  DWORD dwFlags;
  // Start of a variable tail at offset 132. Its length comes from cbSequenceHeader, not from the
  // declared bound.
  DWORD dwSequenceHeader[1];
} MPEG2VIDEOINFO;

typedef struct {
  CLSID clsMedium;
  DWORD dw1;
  DWORD dw2;
} REGPINMEDIUM;

// Holds pointers, so the GUIDs must outlive the registration call. RegisteredPinType, by contrast,
// holds the GUIDs read back by value.
typedef struct {
  const CLSID* clsMajorType;
  const CLSID* clsMinorType;
} REGPINTYPES;

// The version 1 pin description, with separate BOOLs where REGFILTERPINS2 packs its choices into
// dwFlags.
typedef struct {
  LPWSTR strName;
  BOOL bRendered;
  BOOL bOutput;
  BOOL bZero;
  BOOL bMany;
  const CLSID* clsConnectsToFilter;
  const WCHAR* strConnectsToPin;
  UINT nMediaTypes;
  const REGPINTYPES* lpMediaType;
} REGFILTERPINS;

// DecodeFilterData reads back the flags, the instances and the types of such a pin; mediums and
// category are stepped over.
typedef struct {
  DWORD dwFlags;
  UINT cInstances;
  UINT nMediaTypes;
  const REGPINTYPES* lpMediaType;
  UINT nMediums;
  const REGPINMEDIUM* lpMedium;
  const CLSID* clsPinCategory;
} REGFILTERPINS2;

typedef struct {
  DWORD dwVersion;
  DWORD dwMerit;
  // dwVersion selects the member: 1 for rgPins, 2 for rgPins2. Both overlay a count and a pointer,
  // so reading the wrong one would walk the array with the wrong element layout.
  union {
    struct {
      ULONG cPins;
      const REGFILTERPINS* rgPins;
    };
    struct {
      ULONG cPins2;
      const REGFILTERPINS2* rgPins2;
    };
  };
} REGFILTER2;

// Format blocks are exchanged as raw bytes, so a change of size or offset would misread data laid
// out by other components; these checks stop the build instead.
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(sizeof(VIDEOINFOHEADER) == 88);
static_assert(sizeof(VIDEOINFOHEADER2) == 112);
static_assert(offsetof(VIDEOINFOHEADER2, dwPictAspectRatioX) == 56);
static_assert(offsetof(VIDEOINFOHEADER2, bmiHeader) == 72);
static_assert(offsetof(MPEG1VIDEOINFO, hdr.bmiHeader) == 48);
static_assert(offsetof(MPEG2VIDEOINFO, dwStartTimeCode) == 112);
static_assert(sizeof(ALLOCATOR_PROPERTIES) == 16);
// 48 bytes on 32-bit targets; the two pointers and their alignment make it 64 on 64-bit ones.
static_assert(sizeof(AM_SAMPLE2_PROPERTIES) == (sizeof(void*) == 4 ? 48 : 64));

// Interfaces ----------------------------------------------------------------------------------

struct IPin;
// The interfaces refer to one another in their signatures, so the names come before the
// definitions.
struct IEnumPins;
struct IEnumMediaTypes;
struct IMemAllocator;
struct IMediaSample;
struct IReferenceClock;
struct IEnumFilters;
struct IMoniker;
struct IEnumMoniker;
struct IBindCtx;

// Method order fixes the table slots that callers use, and derived interfaces append theirs.
// Inserting or moving a method here would shift the slots of IBaseFilter too.
struct IMediaFilter : public IPersist {
  STDMETHOD(Stop)() = 0;
  STDMETHOD(Pause)() = 0;
  // tStart is the clock time at which stream time is zero. With tStart 5000000, a sample stamped
  // 10000000 is due at clock time 15000000.
  STDMETHOD(Run)(REFERENCE_TIME tStart) = 0;
  // A state change may finish later; the timeout bounds the wait for it, and a success code other
  // than S_OK can report a change still under way.
  STDMETHOD(GetState)(DWORD dwMilliSecsTimeout, FILTER_STATE* State) = 0;
  // A null clock is allowed and makes the filter run without timing.
  STDMETHOD(SetSyncSource)(IReferenceClock* pClock) = 0;
  STDMETHOD(GetSyncSource)(IReferenceClock** pClock) = 0;
};

struct IBaseFilter : public IMediaFilter {
  STDMETHOD(EnumPins)(IEnumPins** ppEnum) = 0;
  // Takes the identifier that IPin::QueryId returns, which need not be the pin's displayed name.
  STDMETHOD(FindPin)(LPCWSTR Id, IPin** ppPin) = 0;
  STDMETHOD(QueryFilterInfo)(FILTER_INFO* pInfo) = 0;
  // Also called with a null graph when the filter leaves. The filter keeps the pointer without a
  // reference, since the graph already holds the filter and a cycle would keep both alive.
  STDMETHOD(JoinFilterGraph)(IFilterGraph* pGraph, LPCWSTR pName) = 0;
  STDMETHOD(QueryVendorInfo)(LPWSTR* pVendorInfo) = 0;
};

struct IPin : public IUnknown {
  // Called on the output pin, which settles a media type and then calls ReceiveConnection on the
  // input pin.
  STDMETHOD(Connect)(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) = 0;
  STDMETHOD(ReceiveConnection)(IPin* pConnector, const AM_MEDIA_TYPE* pmt) = 0;
  STDMETHOD(Disconnect)() = 0;
  STDMETHOD(ConnectedTo)(IPin** pPin) = 0;
  // Fills the caller's struct with a copy, whose contents the caller releases with FreeMediaType.
  STDMETHOD(ConnectionMediaType)(AM_MEDIA_TYPE* pmt) = 0;
  STDMETHOD(QueryPinInfo)(PIN_INFO* pInfo) = 0;
  STDMETHOD(QueryDirection)(PIN_DIRECTION* pPinDir) = 0;
  // The string comes from the COM task allocator and the caller frees it.
  STDMETHOD(QueryId)(LPWSTR* Id) = 0;
  // A refusal can be S_FALSE, which SUCCEEDED accepts, so compare the result with S_OK.
  STDMETHOD(QueryAccept)(const AM_MEDIA_TYPE* pmt) = 0;
  STDMETHOD(EnumMediaTypes)(IEnumMediaTypes** ppEnum) = 0;
  STDMETHOD(QueryInternalConnections)(IPin** apPin, ULONG* nPin) = 0;
  STDMETHOD(EndOfStream)() = 0;
  // Starts discarding data and unblocks a waiting Receive; the pin refuses samples until the
  // matching EndFlush.
  STDMETHOD(BeginFlush)() = 0;
  STDMETHOD(EndFlush)() = 0;
  STDMETHOD(NewSegment)(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) = 0;
};

struct IEnumPins : public IUnknown {
  // S_FALSE means that fewer pins than asked for were returned. The pins returned carry references
  // that the caller releases.
  STDMETHOD(Next)(ULONG cPins, IPin** ppPins, ULONG* pcFetched) = 0;
  STDMETHOD(Skip)(ULONG cPins) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumPins** ppEnum) = 0;
};

struct IEnumMediaTypes : public IUnknown {
  // The types returned belong to the caller, who frees them one by one with DeleteMediaType.
  STDMETHOD(Next)(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) = 0;
  STDMETHOD(Skip)(ULONG cMediaTypes) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumMediaTypes** ppEnum) = 0;
};

struct IEnumFilters : public IUnknown {
  STDMETHOD(Next)(ULONG cFilters, IBaseFilter** ppFilter, ULONG* pcFetched) = 0;
  STDMETHOD(Skip)(ULONG cFilters) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumFilters** ppEnum) = 0;
};

// The yes-or-no queries answer with S_OK or S_FALSE, both of which are success codes, so SUCCEEDED
// cannot tell them apart.
struct IMediaSample : public IUnknown {
  STDMETHOD(GetPointer)(BYTE** ppBuffer) = 0;
  // Returns the size itself and not an HRESULT, hence the macro with a type.
  STDMETHOD_(LONG, GetSize)() = 0;
  STDMETHOD(GetTime)(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
  STDMETHOD(SetTime)(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
  STDMETHOD(IsSyncPoint)() = 0;
  STDMETHOD(SetSyncPoint)(BOOL bIsSyncPoint) = 0;
  STDMETHOD(IsPreroll)() = 0;
  STDMETHOD(SetPreroll)(BOOL bIsPreroll) = 0;
  STDMETHOD_(LONG, GetActualDataLength)() = 0;
  STDMETHOD(SetActualDataLength)(LONG length) = 0;
  // Gives a type only when it differs from that of the previous sample, otherwise S_FALSE and
  // null. The caller frees it with DeleteMediaType.
  STDMETHOD(GetMediaType)(AM_MEDIA_TYPE** ppMediaType) = 0;
  STDMETHOD(SetMediaType)(AM_MEDIA_TYPE* pMediaType) = 0;
  STDMETHOD(IsDiscontinuity)() = 0;
  STDMETHOD(SetDiscontinuity)(BOOL bDiscontinuity) = 0;
  STDMETHOD(GetMediaTime)(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) = 0;
  STDMETHOD(SetMediaTime)(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) = 0;
};

struct IMediaSample2 : public IMediaSample {
  // cbProperties is the size of the caller's buffer, so a caller may ask for just the leading
  // fields of AM_SAMPLE2_PROPERTIES.
  STDMETHOD(GetProperties)(DWORD cbProperties, BYTE* pbProperties) = 0;
  STDMETHOD(SetProperties)(DWORD cbProperties, const BYTE* pbProperties) = 0;
};

struct IMemAllocator : public IUnknown {
  // The allocator may settle on other values than requested, so the caller must check pActual.
  STDMETHOD(SetProperties)(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) = 0;
  STDMETHOD(GetProperties)(ALLOCATOR_PROPERTIES* pProps) = 0;
  STDMETHOD(Commit)() = 0;
  STDMETHOD(Decommit)() = 0;
  // Works only between Commit and Decommit, and may block until a sample is free; Decommit wakes
  // the waiters with a failure.
  STDMETHOD(GetBuffer)
  (IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
   DWORD dwFlags) = 0;
  // Meant for the sample's own last Release, not for clients, which simply release the sample.
  STDMETHOD(ReleaseBuffer)(IMediaSample* pBuffer) = 0;
};

struct IMemInputPin : public IUnknown {
  STDMETHOD(GetAllocator)(IMemAllocator** ppAllocator) = 0;
  // Tells the input pin which allocator the output pin chose, which may not be the one from
  // GetAllocator. With bReadOnly set the samples must not be modified.
  STDMETHOD(NotifyAllocator)(IMemAllocator* pAllocator, BOOL bReadOnly) = 0;
  STDMETHOD(GetAllocatorRequirements)(ALLOCATOR_PROPERTIES* pProps) = 0;
  STDMETHOD(Receive)(IMediaSample* pSample) = 0;
  // nSamplesProcessed tells how many samples were taken when delivery stops early.
  STDMETHOD(ReceiveMultiple)(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) = 0;
  STDMETHOD(ReceiveCanBlock)() = 0;
};

struct IReferenceClock : public IUnknown {
  STDMETHOD(GetTime)(REFERENCE_TIME* pTime) = 0;
  // Due at the sum of the two times: base 50000000 and stream 10000000 fire at 60000000, one
  // second after the base.
  STDMETHOD(AdviseTime)
  (REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
   DWORD_PTR* pdwAdviseCookie) = 0;
  // Releases the semaphore once a period until Unadvise is called with the cookie.
  STDMETHOD(AdvisePeriodic)
  (REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
   DWORD_PTR* pdwAdviseCookie) = 0;
  STDMETHOD(Unadvise)(DWORD_PTR dwAdviseCookie) = 0;
};

struct IQualityControl : public IUnknown {
  STDMETHOD(Notify)(IBaseFilter* pSelf, Quality q) = 0;
  STDMETHOD(SetSink)(IQualityControl* piqc) = 0;
};

struct IMediaSeeking : public IUnknown {
  STDMETHOD(GetCapabilities)(DWORD* pCapabilities) = 0;
  STDMETHOD(CheckCapabilities)(DWORD* pCapabilities) = 0;
  STDMETHOD(IsFormatSupported)(const GUID* pFormat) = 0;
  STDMETHOD(QueryPreferredFormat)(GUID* pFormat) = 0;
  STDMETHOD(GetTimeFormat)(GUID* pFormat) = 0;
  STDMETHOD(IsUsingTimeFormat)(const GUID* pFormat) = 0;
  STDMETHOD(SetTimeFormat)(const GUID* pFormat) = 0;
  STDMETHOD(GetDuration)(LONGLONG* pDuration) = 0;
  STDMETHOD(GetStopPosition)(LONGLONG* pStop) = 0;
  STDMETHOD(GetCurrentPosition)(LONGLONG* pCurrent) = 0;
  STDMETHOD(ConvertTimeFormat)
  (LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source, const GUID* pSourceFormat) = 0;
  // Both positions are in and out; the flags say separately whether each is absolute, relative or
  // left alone.
  STDMETHOD(SetPositions)
  (LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) = 0;
  STDMETHOD(GetPositions)(LONGLONG* pCurrent, LONGLONG* pStop) = 0;
  STDMETHOD(GetAvailable)(LONGLONG* pEarliest, LONGLONG* pLatest) = 0;
  STDMETHOD(SetRate)(double dRate) = 0;
  STDMETHOD(GetRate)(double* pdRate) = 0;
  STDMETHOD(GetPreroll)(LONGLONG* pllPreroll) = 0;
};

// REFTIME counts seconds as a double, while IMediaSeeking in media time counts 100-nanosecond
// units: 1.5 here is 15000000 there.
struct IMediaPosition : public IUnknown {
  STDMETHOD(get_Duration)(REFTIME* plength) = 0;
  STDMETHOD(put_CurrentPosition)(REFTIME llTime) = 0;
  STDMETHOD(get_CurrentPosition)(REFTIME* pllTime) = 0;
  STDMETHOD(get_StopTime)(REFTIME* pllTime) = 0;
  STDMETHOD(put_StopTime)(REFTIME llTime) = 0;
  STDMETHOD(get_PrerollTime)(REFTIME* pllTime) = 0;
  STDMETHOD(put_PrerollTime)(REFTIME llTime) = 0;
  STDMETHOD(put_Rate)(double dRate) = 0;
  STDMETHOD(get_Rate)(double* pdRate) = 0;
  STDMETHOD(CanSeekForward)(LONG* pCanSeekForward) = 0;
  STDMETHOD(CanSeekBackward)(LONG* pCanSeekBackward) = 0;
};

struct ISeekingPassThru : public IUnknown {
  STDMETHOD(Init)(BOOL bSupportRendering, IPin* pPin) = 0;
};

struct IKsPropertySet : public IUnknown {
  STDMETHOD(Set)
  (REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
   LPVOID pPropData, DWORD cbPropData) = 0;
  STDMETHOD(Get)
  (REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
   LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned) = 0;
  // Reports support for reading and for writing as separate bits, so test the bit that is needed.
  STDMETHOD(QuerySupported)(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport) = 0;
};

struct IAMovieSetup : public IUnknown {
  STDMETHOD(Register)() = 0;
  STDMETHOD(Unregister)() = 0;
};

// A source filter that reads a file: the graph builder names the file to it (RenderFile,
// AddSourceFilter) before it has a pin.
struct IFileSourceFilter : public IUnknown {
  STDMETHOD(Load)(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) = 0;
  STDMETHOD(GetCurFile)(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) = 0;
};

struct IFilterGraph : public IUnknown {
  STDMETHOD(AddFilter)(IBaseFilter* pFilter, LPCWSTR pName) = 0;
  STDMETHOD(RemoveFilter)(IBaseFilter* pFilter) = 0;
  STDMETHOD(EnumFilters)(IEnumFilters** ppEnum) = 0;
  STDMETHOD(FindFilterByName)(LPCWSTR pName, IBaseFilter** ppFilter) = 0;
  // Joins exactly these two pins, whereas IGraphBuilder::Connect may insert filters between them.
  STDMETHOD(ConnectDirect)(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) = 0;
  STDMETHOD(Reconnect)(IPin* ppin) = 0;
  STDMETHOD(Disconnect)(IPin* ppin) = 0;
  STDMETHOD(SetDefaultSyncSource)() = 0;
};

struct IGraphBuilder : public IFilterGraph {
  STDMETHOD(Connect)(IPin* ppinOut, IPin* ppinIn) = 0;
  STDMETHOD(Render)(IPin* ppinOut) = 0;
  STDMETHOD(RenderFile)(LPCWSTR lpcwstrFile, LPCWSTR lpcwstrPlayList) = 0;
  STDMETHOD(AddSourceFilter)
  (LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName, IBaseFilter** ppFilter) = 0;
  STDMETHOD(SetLogFile)(DWORD_PTR hFile) = 0;
  STDMETHOD(Abort)() = 0;
  STDMETHOD(ShouldOperationContinue)() = 0;
};

struct IFilterGraph2 : public IGraphBuilder {
  STDMETHOD(AddSourceFilterForMoniker)
  (IMoniker* pMoniker, IBindCtx* pCtx, LPCWSTR lpcwstrFilterName, IBaseFilter** ppFilter) = 0;
  STDMETHOD(ReconnectEx)(IPin* ppin, const AM_MEDIA_TYPE* pmt) = 0;
  STDMETHOD(RenderEx)(IPin* pPinOut, DWORD dwFlags, DWORD* pvContext) = 0;
};

struct IMediaControl : public IUnknown {
  STDMETHOD(Run)() = 0;
  STDMETHOD(Pause)() = 0;
  STDMETHOD(Stop)() = 0;
  // Writes a FILTER_STATE value as a LONG. As with IMediaFilter, a success code may mean that the
  // change is still under way.
  STDMETHOD(GetState)(LONG msTimeout, OAFilterState* pfs) = 0;
  STDMETHOD(StopWhenReady)() = 0;
};

struct IMediaEvent : public IUnknown {
  // The graph owns the event handle, so the caller must not close it.
  STDMETHOD(GetEventHandle)(OAEVENT* hEvent) = 0;
  // Parameters may hold strings or references, so a successful call is paired with FreeEventParams
  // using the same three values.
  STDMETHOD(GetEvent)(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) = 0;
  STDMETHOD(WaitForCompletion)(LONG msTimeout, LONG* pEvCode) = 0;
  STDMETHOD(CancelDefaultHandling)(LONG lEvCode) = 0;
  STDMETHOD(RestoreDefaultHandling)(LONG lEvCode) = 0;
  STDMETHOD(FreeEventParams)(LONG lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) = 0;
};

struct IMediaEventEx : public IMediaEvent {
  STDMETHOD(SetNotifyWindow)(OAHWND hwnd, LONG lMsg, LONG_PTR lInstanceData) = 0;
  STDMETHOD(SetNotifyFlags)(LONG lNoNotifyFlags) = 0;
  STDMETHOD(GetNotifyFlags)(LONG* lplNoNotifyFlags) = 0;
};

struct IMediaEventSink : public IUnknown {
  // Filters post events here, and the application takes them out through IMediaEvent.
  STDMETHOD(Notify)(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) = 0;
};

// A moniker here only names a registered filter and creates it; the storage and persistence
// methods of the platform's moniker are not needed by anything on these hosts.
struct IMoniker : public IUnknown {
  STDMETHOD(BindToObject)
  (IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riidResult, void** ppvResult) = 0;
  STDMETHOD(GetDisplayName)(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR* ppszDisplayName) = 0;
};

struct IEnumMoniker : public IUnknown {
  STDMETHOD(Next)(ULONG celt, IMoniker** rgelt, ULONG* pceltFetched) = 0;
  STDMETHOD(Skip)(ULONG celt) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumMoniker** ppenum) = 0;
};

struct IFilterMapper2 : public IUnknown {
  STDMETHOD(CreateCategory)(REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description) = 0;
  STDMETHOD(UnregisterFilter)
  (const CLSID* pclsidCategory, LPCOLESTR szInstance, REFCLSID Filter) = 0;
  // A null category means the legacy filter category, the default that ReadRegisteredFilters
  // reads.
  STDMETHOD(RegisterFilter)
  (REFCLSID clsidFilter, LPCWSTR Name, IMoniker** ppMoniker, const CLSID* pclsidCategory,
   LPCOLESTR szInstance, const REGFILTER2* prf2) = 0;
  // cInputTypes and cOutputTypes count pairs of major type and subtype, so a count of 2 needs an
  // array of 4 GUIDs.
  STDMETHOD(EnumMatchingFilters)
  (IEnumMoniker** ppEnum, DWORD dwFlags, BOOL bExactMatch, DWORD dwMerit, BOOL bInputNeeded,
   DWORD cInputTypes, const GUID* pInputTypes, const REGPINMEDIUM* pMedIn,
   const CLSID* pPinCategoryIn, BOOL bRender, BOOL bOutputNeeded, DWORD cOutputTypes,
   const GUID* pOutputTypes, const REGPINMEDIUM* pMedOut, const CLSID* pPinCategoryOut) = 0;
};

#endif  // KRVN_PLATFORM_DSHOW_INTERFACES_H_
