// The source filter of krvdec: reads a video file with libavformat and pushes its compressed
// video stream, one access unit per sample, as a splitter of a player does.
#ifndef KRVN_TOOLS_FILTERS_AV_SOURCE_H_
#define KRVN_TOOLS_FILTERS_AV_SOURCE_H_

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/dshow.h"
#include "platform/dshow/stream_gate.h"

struct AVFormatContext;
struct AVBSFContext;
struct AVPacket;

namespace krvn::tools {

// What Open found out about the file's video stream.
struct StreamInfo {
  std::string codec;  // "H.264", "MPEG-2", "MPEG-1", "VC-1"
  int width = 0, height = 0;
  int rateNum = 0, rateDen = 1;  // frame rate
  int aspectX = 0, aspectY = 0;  // picture aspect ratio
  bool interlaced = false, topFieldFirst = true;
  REFERENCE_TIME duration = 0;  // 0 when unknown
};

// Result of Open.
enum class OpenResult { kOk, kUnreadable, kNoVideo, kUnsupportedCodec };

class CAvSource;

// Output pin "Output": offers the one media type of the stream, sizes the buffers for the
// largest access unit, and answers IMediaSeeking (media time) for the source.
class CAvSourcePin : public CBaseOutputPin, public IMediaSeeking {
 public:
  CAvSourcePin(CAvSource* pFilter, CCritSec* pLock, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;
  HRESULT Active() override;
  HRESULT Inactive() override;

  // IMediaSeeking
  STDMETHODIMP GetCapabilities(DWORD* pCapabilities) override;
  STDMETHODIMP CheckCapabilities(DWORD* pCapabilities) override;
  STDMETHODIMP IsFormatSupported(const GUID* pFormat) override;
  STDMETHODIMP QueryPreferredFormat(GUID* pFormat) override;
  STDMETHODIMP GetTimeFormat(GUID* pFormat) override;
  STDMETHODIMP IsUsingTimeFormat(const GUID* pFormat) override;
  STDMETHODIMP SetTimeFormat(const GUID* pFormat) override;
  STDMETHODIMP GetDuration(LONGLONG* pDuration) override;
  STDMETHODIMP GetStopPosition(LONGLONG* pStop) override;
  STDMETHODIMP GetCurrentPosition(LONGLONG* pCurrent) override;
  STDMETHODIMP ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                 const GUID* pSourceFormat) override;
  STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                            DWORD dwStopFlags) override;
  STDMETHODIMP GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
  STDMETHODIMP GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
  STDMETHODIMP SetRate(double dRate) override;
  STDMETHODIMP GetRate(double* pdRate) override;
  STDMETHODIMP GetPreroll(LONGLONG* pllPreroll) override;

 private:
  CAvSource* m_pSource;
};

// CAvSource: the application opens the file (Open) before adding the filter to a graph.
// Pause from Stopped starts the streaming thread, which waits until the graph runs, then reads
// packets, converts length-prefixed H.264 to start codes, and delivers one sample per access
// unit stamped [pts, pts + frame) relative to the segment start, the first one marked as a
// discontinuity; end of file ends the stream, a read error raises EC_ERRORABORT. Stop joins
// the thread. Seeking (SetPositions) moves the segment start: while stopped it takes effect
// at the next Pause; while active the stream is flushed downstream and restarted at the
// key frame at or before the position. The demuxer is used only by the streaming thread while
// it runs and by the application's thread otherwise.
class CAvSource : public CBaseFilter {
 public:
  CAvSource(LPUNKNOWN pUnk, HRESULT* phr);
  ~CAvSource() override;

  // Opens the file; `error` says why not.
  OpenResult Open(const std::string& path, std::string* error);
  const StreamInfo& Info() const { return m_info; }
  const CMediaType& MediaType() const { return m_type; }
  int64_t SamplesDelivered() const { return m_delivered; }

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;

 private:
  friend class CAvSourcePin;
  void StartStreaming();
  void StopStreaming();
  void StreamingThread();
  // Delivers one packet (after the bitstream filter); false ends the stream.
  HRESULT DeliverPacket(const AVPacket* packet, bool* first);
  REFERENCE_TIME PacketTime(int64_t ts) const;
  bool SeekTo(REFERENCE_TIME position);
  HRESULT SetPosition(REFERENCE_TIME position);

  CCritSec m_lock;
  CAvSourcePin m_pin;
  CMediaType m_type;
  StreamInfo m_info;
  AVFormatContext* m_format = nullptr;
  AVBSFContext* m_bsf = nullptr;  // H.264 only
  int m_stream = -1;
  int64_t m_origin = 0;  // stream time base units: the stream's first time
  REFERENCE_TIME m_frameDuration = 0;
  size_t m_maxPacket = 0;
  bool m_atStart = true;  // nothing read since Open

  std::atomic<REFERENCE_TIME> m_segmentStart{0};  // position the stream starts from
  std::atomic<REFERENCE_TIME> m_current{0};       // position of the last delivered sample
  std::atomic<int64_t> m_delivered{0};

  CStreamGate m_gate;
};

}  // namespace krvn::tools

#endif  // KRVN_TOOLS_FILTERS_AV_SOURCE_H_
