// The renderers of krvdec: a video sink that writes pictures to a file, and a caption sink that
// writes the caption byte pairs of the decoder's "~Line 21" pin as Scenarist SCC text.
#ifndef KRVN_TOOLS_FILTERS_SINKS_H_
#define KRVN_TOOLS_FILTERS_SINKS_H_

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/dshow.h"
#include "sync/mutex.h"
#include "tools/filters/picture_writer.h"

namespace krvn::tools {

class CVideoSink;

class CVideoSinkPin : public CBaseInputPin {
 public:
  CVideoSinkPin(CVideoSink* pFilter, CCritSec* pLock, HRESULT* phr);

  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT SetMediaType(const CMediaType* pmt) override;
  STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
  HRESULT BreakConnect() override;

 private:
  CVideoSink* m_pSink;
};

// CVideoSink: the video renderer. The application configures it before connecting (accepted
// formats, writer, time-stamp file, real-time mode) and reads its counters from any thread.
// The decoder's output thread calls Receive and EndOfStream; the connection type (m_layout)
// changes under the filter lock through ReceiveConnection and is read by Receive under
// m_layoutMutex. With real-time mode a sample waits until its start time on the reference
// clock (Stop and BeginFlush end the wait) and a late one is reported upstream as a quality
// notification. It exposes IMediaSeeking through the platform's pass-through, as a renderer
// does, so the graph's seeking reaches the source.
// One field per sample, the first field's sample is kept (one reference, one sample at most)
// until its second field has been written with it, so that neither is copied; it goes back as
// soon as the pair cannot complete: end of stream, a flush, Stop, a new type, disconnection,
// destruction (the writer then copies the field, as it would have without the reference).
class CVideoSink : public CBaseFilter {
 public:
  struct Options {
    std::vector<GUID> subtypes;       // accepted, in preference order
    PictureWriter* writer = nullptr;  // outlives the sink: it may hold one of its samples
    FILE* timestamps = nullptr;
    bool realtime = false;
  };

  CVideoSink(LPUNKNOWN pUnk, HRESULT* phr, const Options& options);
  ~CVideoSink() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  STDMETHODIMP Stop() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;

  int64_t Samples() const { return m_samples; }
  // Whole pictures: samples, less the second fields of field pairs.
  int64_t Pictures() const { return m_pictures; }
  int64_t Late() const { return m_late; }
  // Whether the writer's file failed (could not be created or written): nothing more will be
  // written, so the application may stop the graph.
  bool WriteFailed() const { return m_writeFailed; }
  int64_t QualityMessages() const { return m_quality; }
  // Start time of the latest sample plus the segment start: the position being rendered.
  REFERENCE_TIME Position() const { return m_position; }
  // The subtype agreed for the connection (GUID_NULL before).
  GUID Subtype();

 private:
  friend class CVideoSinkPin;
  bool WaitUntil(REFERENCE_TIME start);  // false when stopped or flushed meanwhile
  // Writes one sample; a first field's sample is kept by the writer unless the pin is flushing
  // or the filter stopped (nothing would give it back).
  void WriteSample(IMediaSample* sample, const uint8_t* data, size_t size,
                   const SampleLayout& layout, PictureWriter::Field field);
  // Gives back the first field's sample the writer keeps, if any.
  void ReleaseHeldSample();
  void ReportLate(REFERENCE_TIME late, REFERENCE_TIME start);

  CCritSec m_lock;
  CVideoSinkPin m_pin;
  Options m_options;
  IUnknown* m_pPosition = nullptr;  // seeking pass-through, made on first request

  krvn::Mutex m_layoutMutex;
  SampleLayout m_layout KRVN_GUARDED_BY(m_layoutMutex);
  bool m_fieldSamples KRVN_GUARDED_BY(m_layoutMutex) = false;
  // Frame samples of both fields of interlaced pictures (a type with a regular field pattern).
  bool m_wovenFrames KRVN_GUARDED_BY(m_layoutMutex) = false;
  GUID m_subtype KRVN_GUARDED_BY(m_layoutMutex) = GUID_NULL;

  // The writer: Receive writes with it on the streaming thread while a flush, Stop, a type
  // change or disconnection on another thread takes back the sample it keeps.
  krvn::Mutex m_writerMutex;

  krvn::Mutex m_waitMutex;
  std::condition_variable m_wake;
  bool m_interrupted KRVN_GUARDED_BY(m_waitMutex) = false;  // Stop or BeginFlush came
  bool m_completionPending KRVN_GUARDED_BY(m_waitMutex) = false;

  std::atomic<int64_t> m_samples{0}, m_pictures{0}, m_late{0}, m_quality{0};
  std::atomic<bool> m_writeFailed{false};
  std::atomic<REFERENCE_TIME> m_segmentStart{0}, m_position{0};
};

class CCaptionSink;

class CCaptionSinkPin : public CBaseInputPin {
 public:
  CCaptionSinkPin(CCaptionSink* pFilter, CCritSec* pLock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

 private:
  CCaptionSink* m_pSink;
};

// SCC time code of a time: frames at the stream's rate, halved while above 30 a second (Line 21
// carries 30 pairs a second at most); drop-frame "HH:MM:SS;FF" when that rate is 29.97,
// "HH:MM:SS:FF" at the whole rate otherwise.
std::string SccTimecode(REFERENCE_TIME time, int rateNum, int rateDen);

// One caption line of an SCC file: the time code, a tab, the pairs as "b1b2 b1b2 ...".
std::string SccLine(REFERENCE_TIME time, int rateNum, int rateDen,
                    const std::vector<uint8_t>& pairs);

// Caption packets of the decoder: 00 00 01 B2 43 43 01 F8, a count byte (low 5 bits:
// triplets), then triplets FF b1 b2. Appends the pairs; false when the packet is not one.
bool ParseCaptionPacket(const uint8_t* data, size_t size, std::vector<uint8_t>* pairs);

// Gives each pair of the decoder's caption packets the time of the picture it came with, and
// writes SCC lines from them. A packet holds the pairs of the pictures since the previous one
// and carries the time of its last picture, which brought its last pair; the pairs came in
// order, evenly over those pictures (a stream's pictures each carry the same number of Line
// 21 field 1 pairs). So the pictures a packet covers are counted from the time since the
// previous packet at the stream's frame period, and its pairs spread over them. Where that
// cannot be measured (the first packet, after a flush or a gap), the last count stands, at
// first one picture per pair, or above 29.97 pictures a second as many as Line 21's 29.97
// pairs a second take; and no picture comes before the segment's start. Each picture's pairs go on
// a line of their own with that picture's time code, so that a reader that takes a line's pairs at
// once, as FFmpeg's does, and one that reads them a frame apart both see every pair at its picture;
// null pairs (80 80: nothing sent) are left out. Used by one thread at a time.
class SccWriter {
 public:
  SccWriter(FILE* file, int rateNum, int rateDen);
  // A packet's pairs (b1 b2 ...) with its time; untimed packets follow the previous one.
  void Packet(const std::vector<uint8_t>& pairs, const REFERENCE_TIME* time);
  // A flush or a new segment: the next packet's pictures cannot be counted.
  void Restart() { m_hasPrevious = false; }

 private:
  FILE* m_file;
  int m_rateNum, m_rateDen;
  double m_framePeriod;
  double m_picturesPerPair;
  bool m_hasPrevious = false;
  REFERENCE_TIME m_previous = 0;
};

// CCaptionSink: renders the caption pin. The decoder's output thread calls Receive and
// EndOfStream; the application reads the counters after the graph stopped, or Pairs() at any
// time. Writes the SCC file given at construction (may be null: pairs are only counted),
// timed at the video stream's frame rate.
class CCaptionSink : public CBaseFilter {
 public:
  CCaptionSink(LPUNKNOWN pUnk, HRESULT* phr, FILE* scc, int rateNum, int rateDen);
  ~CCaptionSink() override;

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  STDMETHODIMP Stop() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;

  int64_t Packets() const { return m_packets; }
  int64_t Pairs() const { return m_pairs; }

 private:
  friend class CCaptionSinkPin;
  CCritSec m_lock;
  CCaptionSinkPin m_pin;
  FILE* m_scc;
  krvn::Mutex m_mutex;
  SccWriter m_writer KRVN_GUARDED_BY(m_mutex);
  bool m_completionPending KRVN_GUARDED_BY(m_mutex) = false;
  std::atomic<int64_t> m_packets{0}, m_pairs{0};
};

}  // namespace krvn::tools

#endif  // KRVN_TOOLS_FILTERS_SINKS_H_
