// CHDDecFilter: the "KRVN HD Decoder" DirectShow filter object.
//
// Threads: the application's (creation, connection, Stop/Pause/Run, flushes and rate changes
// through the graph), the upstream streaming thread (the input pin's Receive, EndOfStream,
// NewSegment), the filter's own output thread (OutputThreadProc), and the renderer's thread
// (quality notifications on the video pin).
// Locks: the filter lock (m_csFilter, the base filter's and every pin's lock) is held by
// Stop/Pause/Run and by a live output format change; the receive lock (m_csReceive) by the
// input pin's Receive, EndOfStream, BeginFlush and EndFlush, and by Stop around the decoder
// shut-down. Order: filter lock, then receive lock.
// Stream state that the threads share without a lock is held in groups of Shared<> fields, each
// group's fields private to it and changed through its operations; the two PictureInfo copies
// (last delivered, drain reference) are copied whole under their lock, and the caption
// accumulator is filled and emptied under its own.
#ifndef KRVN_FILTER_CORE_FILTER_H_
#define KRVN_FILTER_CORE_FILTER_H_

#include "devicelib/krvDIL.h"
#include "filter/core/guids.h"
#include "filter/core/session.h"
#include "filter/core/shared.h"
#include "filter/core/status.h"
#include "filter/core/stream_groups.h"
#include "filter/core/time_stamping.h"
#include "platform/dshow.h"
#include "platform/ocidl.h"
#include "sync/mutex.h"

class CHDDecInputPin;
class CHDdecOutputPin;
class CHDdecCCOutputPin;

constexpr DWORD kCaptionPacketBytes = 36;

// The filter's settings key under HKEY_LOCAL_MACHINE.
inline constexpr WCHAR kFilterSettingsKey[] = L"Software\\Korvane\\Lumora\\82114";

// Reads one 4-byte value of the filter's registry key; the value is used only on
// ERROR_SUCCESS.
LONG ReadFilterSetting(LPCWSTR name, DWORD* value);

// The filter's registry settings, read once when the filter is made and never changed after.
struct FilterSettings {
  BYTE m_bFilterDebug = 0;           // "FilterDebug": the debug trace
  BYTE m_bForcedInterlaced = 0;      // "Interlaced" non-zero: interlaced output whatever the stream
  BYTE m_bForcedProgressive = 0;     // "Interlaced" zero: progressive output whatever the stream
  DWORD m_dwProcOutTimeOut = 15000;  // "ProcOutTimeOut": a retrieval's time-out, milliseconds
  BYTE m_bUseInputFrameRate = 1;     // "UseInputFrameRate": re-estimate from the input times
  BYTE m_bDeliverCCData = 1;         // "DeliverCCData": the caption pin delivers

  // The settings in the registry, in this order; a missing or unreadable value keeps its default.
  static FilterSettings Read();
};

// The segment the stream is in, as the last NewSegment gave it (streaming thread).
struct Segment {
  REFERENCE_TIME m_rtSegmentStart = 0;
  REFERENCE_TIME m_rtSegmentStop = 0;
  double m_dSegmentRate = 1.0;
};

// The output thread and the events that steer it: made and closed by the filter's constructor
// and destructor, set and reset by the state changes and the thread itself.
struct OutputThreadHandles {
  HANDLE m_hOutputThread = nullptr;
  DWORD m_dwOutputThreadId = 0;
  HANDLE m_hRunEvent = nullptr;   // manual reset: the thread works while it is set
  HANDLE m_hExitEvent = nullptr;  // auto reset: the thread ends
  // Manual reset, set while the output thread is outside its picture rounds: Stop waits for it
  // (after letting go of the filter lock) so that no round touches the pins or their allocators
  // once Stop has returned and the graph may disconnect them.
  HANDLE m_hThreadIdle = nullptr;
};

// Caption bytes gathered into packets: the output thread fills it, Pause, Stop and flushes
// empty it, each under the accumulator's lock.
class CaptionAccumulator {
 public:
  // Takes as many of `count` bytes as the packet has room for and returns how many it took;
  // when that fills the packet, it goes to `packet`, the accumulator starts empty again and
  // `*full` is set.
  ULONG Add(const BYTE* bytes, ULONG count, BYTE (&packet)[kCaptionPacketBytes], bool* full)
      KRVN_EXCLUDES(m_captionLock);
  void Empty() KRVN_EXCLUDES(m_captionLock);
  DWORD Fill() KRVN_EXCLUDES(m_captionLock);

 private:
  krvn::Mutex m_captionLock;
  BYTE m_CaptionAccum[kCaptionPacketBytes] KRVN_GUARDED_BY(m_captionLock) = {};
  DWORD m_dwCaptionFill KRVN_GUARDED_BY(m_captionLock) = 0;
};

// The last delivered picture and the drain reference, each copied whole under their lock: the
// output thread writes both, the input pin reads them and sets the drain reference.
class PictureIdentities {
 public:
  PictureInfo LastDelivered() KRVN_EXCLUDES(m_pictureLock);
  void SetLastDelivered(const PictureInfo& info) KRVN_EXCLUDES(m_pictureLock);
  PictureInfo DrainReference() KRVN_EXCLUDES(m_pictureLock);
  void SetDrainReference(const PictureInfo& info) KRVN_EXCLUDES(m_pictureLock);

 private:
  krvn::Mutex m_pictureLock;
  PictureInfo m_LastDelivered KRVN_GUARDED_BY(m_pictureLock) = {};
  PictureInfo m_DrainReference KRVN_GUARDED_BY(m_pictureLock) = {};
};

class CHDDecFilter : public CBaseFilter, public ISpecifyPropertyPages, public IKrvnDecoderStatus {
 public:
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* result);
  ~CHDDecFilter() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  // The decoder's property page and the status it shows (filter/core/status.cc).
  STDMETHODIMP GetPages(CAUUID* pages) override;
  STDMETHODIMP GetStatus(KrvnDecoderStatus* status) override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;

  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;

  // Stream control, forwarded by the input pin (receive lock held, NewSegment excepted).
  virtual HRESULT BeginFlush() KRVN_REQUIRES(m_csReceive);
  virtual HRESULT EndFlush() KRVN_REQUIRES(m_csReceive);
  virtual HRESULT EndOfStream() KRVN_REQUIRES(m_csReceive);
  virtual HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);
  // Stamps and delivers one finished picture; output thread only.
  virtual HRESULT Receive(IMediaSample* sample, const PictureInfo* info, const BYTE* captionBytes,
                          ULONG captionByteCount);

  // The stream time as the time stamping reads it: 0 without a clock.
  REFERENCE_TIME CurrentStreamTime();
  // Picture duration D in 100-ns units.
  REFERENCE_TIME PictureDuration() const;

  // The stream state's groups; each says who changes it and through which operations.
  OutputFormat& Format() { return m_format; }
  const OutputFormat& Format() const { return m_format; }
  TimeBase& Time() { return m_time; }
  const TimeBase& Time() const { return m_time; }
  TrickClock& Trick() { return m_trick; }
  const TrickClock& Trick() const { return m_trick; }
  StreamControl& Control() { return m_control; }
  const StreamControl& Control() const { return m_control; }
  bool FastOrReverse() const { return m_trick.FastOrReverse(); }
  bool OneFieldPerSample() const { return m_format.OneFieldPerSample(); }

  // Resets the stream state that `event` resets (each group's table says what), on the
  // application's thread or the streaming thread while the output thread stamps nothing.
  void ResetStreamState(StreamEvent event);

  const FilterSettings& Settings() const { return m_settings; }

  // The decoder's video algorithm code: the input pin records it for each type it checks (on
  // the application's thread); Pause opens the decoder with it.
  DWORD VideoAlgorithm() const { return m_dwVideoAlgorithm; }
  void SetVideoAlgorithm(DWORD code) { m_dwVideoAlgorithm = code; }
  // The stream's frame rate: the output thread sets it from the decoder's frame-rate code
  // (SetFrameRateFromCode); the streaming thread's re-estimation replaces `from` by `to` only
  // while the output thread has not changed it meanwhile.
  double FrameRate() const { return m_dFrameRate; }
  void FrameRateReestimated(double from, double to) { m_dFrameRate.CompareExchange(from, to); }

  PictureInfo LastDelivered() { return m_pictures.LastDelivered(); }
  void SetLastDelivered(const PictureInfo& info) { m_pictures.SetLastDelivered(info); }
  PictureInfo DrainReference() { return m_pictures.DrainReference(); }
  void SetDrainReference(const PictureInfo& info) { m_pictures.SetDrainReference(info); }
  void ResetPictureIdentity(PictureInfo& info);
  CaptionAccumulator& Captions() { return m_captions; }
  DecoderCounters& Counters() { return m_counters; }
  void EmptyCaptionAccumulator() { m_captions.Empty(); }

  // Debug trace through OutputDebugStringW when "FilterDebug" is on.
  void Trace(LPCWSTR format, ...) const;

  CHDDecSession* Session() const { return m_pSession; }
  CHDDecInputPin* InputPin() const { return m_pInputPin; }
  CHDdecOutputPin* OutputPin() const { return m_pOutputPin; }
  CHDdecCCOutputPin* CaptionPin() const { return m_pCCPin; }
  CCritSec* FilterLock() KRVN_RETURN_CAPABILITY(m_csFilter) { return &m_csFilter; }
  CCritSec* ReceiveLock() KRVN_RETURN_CAPABILITY(m_csReceive) { return &m_csReceive; }
  HANDLE RunEvent() const { return m_thread.m_hRunEvent; }
  HANDLE ThreadIdleEvent() const { return m_thread.m_hThreadIdle; }
  HANDLE ExitEvent() const { return m_thread.m_hExitEvent; }
  DWORD OutputThreadId() const { return m_thread.m_dwOutputThreadId; }

 private:
  friend struct FilterTestView;
  // The output thread's writer of the frame rate.
  friend void SetFrameRateFromCode(CHDDecFilter* filter, DWORD code);

  CHDDecFilter(LPUNKNOWN outer, HRESULT* result);

  CCritSec m_csFilter;
  CCritSec m_csReceive KRVN_ACQUIRED_AFTER(m_csFilter);
  FilterSettings m_settings;
  // The filter's parts, made by the constructor and deleted by the destructor.
  CHDDecSession* m_pSession = nullptr;
  CHDDecInputPin* m_pInputPin = nullptr;
  CHDdecOutputPin* m_pOutputPin = nullptr;
  CHDdecCCOutputPin* m_pCCPin = nullptr;
  OutputThreadHandles m_thread;
  // Stream state in groups; each says who writes it (filter/core/stream_groups.h,
  // filter/core/time_stamping.h).
  OutputFormat m_format;
  StreamControl m_control;
  TimeBase m_time;
  TrickClock m_trick;
  Shared<DWORD> m_dwVideoAlgorithm{0};
  Shared<double> m_dFrameRate{60.0};
  Segment m_segment;
  PictureIdentities m_pictures;
  CaptionAccumulator m_captions;
  DecoderCounters m_counters;
};

// The output worker thread (filter/output/output_thread.cc).
DWORD WINAPI OutputThreadProc(LPVOID filter);
// Frame rate from the decoder's frame-rate code; code 0 leaves it unchanged.
void SetFrameRateFromCode(CHDDecFilter* filter, DWORD code);

#endif  // KRVN_FILTER_CORE_FILTER_H_
