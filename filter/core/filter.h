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
// Stream state that the threads share without a lock is held in Shared<> fields; the two
// PictureInfo copies (last delivered, drain reference) are copied whole under m_pictureLock,
// and the caption accumulator is filled and emptied under m_captionLock.
#ifndef KRVN_FILTER_CORE_FILTER_H_
#define KRVN_FILTER_CORE_FILTER_H_

#include "devicelib/krvDIL.h"
#include "filter/core/guids.h"
#include "filter/core/session.h"
#include "filter/core/shared.h"
#include "filter/core/stream_groups.h"
#include "filter/core/time_stamping.h"
#include "platform/dshow.h"
#include "sync/mutex.h"

class CHDDecInputPin;
class CHDdecOutputPin;
class CHDdecCCOutputPin;

constexpr DWORD kCaptionPacketBytes = 36;

// Reads one 4-byte value of the filter's registry key; the value is used only on
// ERROR_SUCCESS.
LONG ReadFilterSetting(LPCWSTR name, DWORD* value);

class CHDDecFilter : public CBaseFilter {
 public:
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* result);
  ~CHDDecFilter() override;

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
  OutputFormat& Format() { return m_format; }
  const OutputFormat& Format() const { return m_format; }
  TimeBase& Time() { return m_time; }
  const TimeBase& Time() const { return m_time; }
  TrickClock& Trick() { return m_trick; }
  const TrickClock& Trick() const { return m_trick; }
  StreamControl& Control() { return m_control; }
  const StreamControl& Control() const { return m_control; }
  bool FastOrReverse() const { return m_trick.FastOrReverse(); }
  bool OneFieldPerSample() const {
    return m_format.OneFieldPerSample();
  }

  // Resets the stream state that `event` resets (each group's table says what), on the
  // application's thread or the streaming thread while the output thread stamps nothing.
  void ResetStreamState(StreamEvent event);

  PictureInfo LastDelivered() KRVN_EXCLUDES(m_pictureLock);
  void SetLastDelivered(const PictureInfo& info) KRVN_EXCLUDES(m_pictureLock);
  PictureInfo DrainReference() KRVN_EXCLUDES(m_pictureLock);
  void SetDrainReference(const PictureInfo& info) KRVN_EXCLUDES(m_pictureLock);
  void ResetPictureIdentity(PictureInfo& info);
  void EmptyCaptionAccumulator() KRVN_EXCLUDES(m_captionLock);

  // Debug trace through OutputDebugStringW when "FilterDebug" is on.
  void Trace(LPCWSTR format, ...) const;

  CHDDecSession* Session() const { return m_pSession; }
  CHDDecInputPin* InputPin() const { return m_pInputPin; }
  CHDdecOutputPin* OutputPin() const { return m_pOutputPin; }
  CHDdecCCOutputPin* CaptionPin() const { return m_pCCPin; }
  CCritSec* FilterLock() KRVN_RETURN_CAPABILITY(m_csFilter) { return &m_csFilter; }
  CCritSec* ReceiveLock() KRVN_RETURN_CAPABILITY(m_csReceive) { return &m_csReceive; }
  HANDLE RunEvent() const { return m_hRunEvent; }
  HANDLE ThreadIdleEvent() const { return m_hThreadIdle; }
  HANDLE ExitEvent() const { return m_hExitEvent; }

  // ---- Members, in the order the filter declares them. ------------------------------------
  CCritSec m_csFilter;
  HANDLE m_hRunEvent = nullptr;   // manual reset
  HANDLE m_hExitEvent = nullptr;  // auto reset
  CCritSec m_csReceive KRVN_ACQUIRED_AFTER(m_csFilter);
  // Stream state in groups; each says who writes it (filter/core/stream_groups.h,
  // filter/core/time_stamping.h).
  OutputFormat m_format;
  StreamControl m_control;
  TimeBase m_time;
  TrickClock m_trick;
  CHDDecInputPin* m_pInputPin = nullptr;
  CHDdecCCOutputPin* m_pCCPin = nullptr;
  BYTE m_CaptionAccum[kCaptionPacketBytes] KRVN_GUARDED_BY(m_captionLock) = {};
  DWORD m_dwCaptionFill KRVN_GUARDED_BY(m_captionLock) = 0;
  CHDdecOutputPin* m_pOutputPin = nullptr;
  CHDDecSession* m_pSession = nullptr;
  Shared<DWORD> m_dwVideoAlgorithm{0};
  HANDLE m_hOutputThread = nullptr;
  DWORD m_dwOutputThreadId = 0;
  REFERENCE_TIME m_rtSegmentStart = 0;
  REFERENCE_TIME m_rtSegmentStop = 0;
  double m_dSegmentRate = 1.0;
  Shared<double> m_dFrameRate{60.0};
  BYTE m_bForcedInterlaced = 0;
  BYTE m_bForcedProgressive = 0;
  DWORD m_dwProcOutTimeOut = 15000;
  BYTE m_bUseInputFrameRate = 1;
  BYTE m_bDeliverCCData = 1;
  BYTE m_bFilterDebug = 0;
  // Manual reset, set while the output thread is outside its picture rounds: Stop waits for it
  // (after letting go of the filter lock) so that no round touches the pins or their allocators
  // once Stop has returned and the graph may disconnect them.
  HANDLE m_hThreadIdle = nullptr;

 private:
  CHDDecFilter(LPUNKNOWN outer, HRESULT* result);

  PictureInfo m_LastDelivered KRVN_GUARDED_BY(m_pictureLock) = {};
  PictureInfo m_DrainReference KRVN_GUARDED_BY(m_pictureLock) = {};
  krvn::Mutex m_pictureLock;

 public:
  krvn::Mutex m_captionLock;  // guards m_CaptionAccum and m_dwCaptionFill
};

// The output worker thread (filter/output/output_thread.cc).
DWORD WINAPI OutputThreadProc(LPVOID filter);
// Frame rate from the decoder's frame-rate code; code 0 leaves it unchanged.
void SetFrameRateFromCode(CHDDecFilter* filter, DWORD code);

#endif  // KRVN_FILTER_CORE_FILTER_H_
