// The source filter of krvdec: reads a video file with libavformat and pushes its compressed
// video stream, one access unit per sample, as a splitter of a player does.
#ifndef KRVN_TOOLS_FILTERS_AV_SOURCE_H_
#define KRVN_TOOLS_FILTERS_AV_SOURCE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dshow.h"
#include "platform/dshow/stream_gate.h"
#include "tools/filters/source_pin.h"

struct AVFormatContext;
struct AVIOContext;
struct AVBSFContext;
struct AVCodecContext;
struct AVCodecParameters;
struct AVCodecParserContext;
struct AVPacket;
struct AVStream;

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

// The picture part of a source's format block: size, frame duration, interlacing, aspect and
// the compression's FOURCC (0 where the subtype says it all).
inline void FillVideoInfo2(VIDEOINFOHEADER2* vih, const StreamInfo& info, REFERENCE_TIME frame,
                           DWORD fourcc) {
  vih->rcSource = {0, 0, info.width, info.height};
  vih->rcTarget = vih->rcSource;
  vih->AvgTimePerFrame = frame;
  vih->dwInterlaceFlags = info.interlaced ? AMINTERLACE_IsInterlaced |
                                                (info.topFieldFirst ? AMINTERLACE_Field1First : 0)
                                          : 0;
  vih->dwPictAspectRatioX = static_cast<DWORD>(info.aspectX);
  vih->dwPictAspectRatioY = static_cast<DWORD>(info.aspectY);
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = info.width;
  vih->bmiHeader.biHeight = info.height;
  vih->bmiHeader.biCompression = fourcc;
}

// Presentation times for an elementary stream that carries none, the way a player times one:
// from 0, each picture shown for its fields (two for a frame, one for a field picture, more
// when fields repeat) at the stream's frame rate, one after the other in display order. Access
// units come in decode order and leave in decode order, each with its time, once its place in
// display order is known. Display order: with kAnchors (MPEG-1, MPEG-2, VC-1) a B picture is
// shown at once and an I or P picture when the next I or P picture comes; with
// kPictureOrderCount (H.264) by picture order count within each period that an IDR picture
// starts, at most kReorderDepth pictures waiting. A count not above that of a picture already
// shown also starts a period (a memory reset of the count). Used by one thread.
class DisplayClock {
 public:
  enum class Order { kAnchors, kPictureOrderCount };
  static constexpr size_t kReorderDepth = 16;  // the largest picture buffer of H.264
  struct Unit {
    int fields = 2;
    bool bidirectional = false;  // kAnchors: a B picture
    bool idr = false;            // kPictureOrderCount: starts a period
    int32_t order = 0;           // kPictureOrderCount: picture order count
  };

  DisplayClock(Order order, int rateNum, int rateDen);
  void Reset();
  void Add(const Unit& unit);
  // End of stream: every unit gets its time.
  void Finish();
  // Takes the oldest unit once its time is known: start and duration in 100 ns units.
  bool Next(int64_t* start, int64_t* duration);

 private:
  struct Entry {
    Unit unit;
    int64_t field = -1;  // its first field's place in display order; -1 while not known
  };
  int64_t FieldTime(int64_t field) const;
  void Show(Entry* entry);
  void ShowLowest();

  Order m_order;
  int m_rateNum, m_rateDen;
  Entry& At(int64_t sequence) { return m_units[size_t(sequence - m_front)]; }

  std::deque<Entry> m_units;  // decode order; the first one is number m_front
  int64_t m_front = 0, m_added = 0;
  std::vector<int64_t> m_waiting;  // kPictureOrderCount: numbers of units not yet shown
  int64_t m_anchor = -1;           // kAnchors: number of the I or P picture not yet shown
  int64_t m_fieldsShown = 0;
  bool m_periodShown = false;  // kPictureOrderCount: a picture of this period was shown
  int32_t m_lastShown = 0;     // ... and its order count
};

// Result of Open.
enum class OpenResult { kOk, kUnreadable, kNoVideo, kUnsupportedCodec };

// CAvSource: the application opens the file (Open) before adding the filter to a graph.
// Pause from Stopped starts the streaming thread, which waits until the graph runs, then reads
// packets, converts length-prefixed H.264 to start codes, and delivers one sample per access
// unit stamped [pts, pts + frame) relative to the segment start, the first one marked as a
// discontinuity; end of file ends the stream, a read error raises EC_ERRORABORT. Elementary
// stream files carry no times: their access units are timed by a DisplayClock. Stop joins
// the thread. Seeking (SetPositions) moves the segment start: while stopped it takes effect
// at the next Pause; while active the stream is flushed downstream and restarted at the
// key frame at or before the position. A container's timestamp seek may land anywhere near the
// position (files without an index land by time, not on a key frame): the thread reads on from
// the landing, keeps the access units from the last key frame at or before the position and
// starts the stream with them once no later unit can be a key frame before it; a landing with
// no such key frame is tried again further back, up to the file's start. The first unit of a
// stream carries the parameter sets (H.264 sequence and picture parameter sets, the MPEG
// sequence header), taken from the stream's header when the unit has none. A start that cannot
// be reached raises EC_ERRORABORT and StartError says why; a position at or past the end
// delivers nothing. The demuxer is used only by the streaming thread while it runs and by the
// application's thread otherwise. A pipe (or another input that is not a regular file) is read
// here rather than by libavformat, waiting for data in short steps, so that a writer that stalls
// without closing holds the streaming thread no longer than a step after Stop; the stream then
// ends with neither end of stream nor an error.
class CAvSource : public CStreamingSource {
 public:
  CAvSource(LPUNKNOWN pUnk, HRESULT* phr);
  ~CAvSource() override;

  // H.264 from MP4 and Matroska comes as their splitters deliver it: MEDIASUBTYPE_AVC1, the
  // units behind their lengths as stored, the parameter sets in the MPEG2VIDEOINFO block. With
  // start codes on (before Open), it is converted to start-code form (MEDIASUBTYPE_H264) here.
  void DeliverStartCodes(bool on) { m_startCodes = on; }
  // Opens the file; `error` says why not.
  OpenResult Open(const std::string& path, std::string* error);
  const StreamInfo& Info() const { return m_info; }
  // Why the last run could not start where it was asked to (empty when it did); read once the
  // graph has stopped.
  std::string StartError() const;

 private:
  bool HasStream() const override { return m_format != nullptr; }
  void StreamingThread() override;
  LONG BufferSize() const override;
  REFERENCE_TIME StreamDuration() const override { return m_info.duration; }
  // What one run of the streaming thread keeps between packets.
  struct ReadState {
    bool first = true;  // the next sample is the first one (a discontinuity)
    bool segmentSent = false;
    bool skipping = false;         // own clock: looking for the key frame to start from
    std::deque<AVPacket*> timing;  // own clock: access units waiting for their times
    struct Timed {
      AVPacket* packet;
      REFERENCE_TIME start, duration;
    };
    std::vector<Timed> group;  // own clock, skipping: from the last key frame on
    // Container times, after a seek: the access units from the last key frame at or before
    // the position, while a later one could still be a key frame before it.
    bool seeking = false;
    bool keySeen = false;     // pending starts with a key frame at or before the position
    bool fromStart = false;   // read from the file's start: its first key frame will do
    REFERENCE_TIME back = 0;  // how far before the position the last landing was asked for
    REFERENCE_TIME lastEnd = INT64_MIN;  // end of the last unit read while seeking
    std::vector<AVPacket*> pending;
    bool needParameterSets = true;  // the next unit delivered is the stream's first
    ~ReadState();
  };
  enum class SeekStep { kDeliver, kHold, kFurtherBack, kOutOfMemory };
  // Container times, seeking: takes a packet into `run->pending` or says what to do.
  SeekStep Seeking(AVPacket* packet, ReadState* run);
  // Seeks again further before the position; false when the file cannot be read from there.
  bool SeekFurtherBack(ReadState* run);
  HRESULT FlushPending(ReadState* run);
  // The parameter sets in front of a stream's first unit when it lacks them.
  HRESULT WithParameterSets(const AVPacket* packet, AVPacket* out) const;
  REFERENCE_TIME PacketStart(const AVPacket* packet) const;
  // Takes one packet (after the bitstream filter) on its way downstream.
  HRESULT Forward(AVPacket* packet, ReadState* run);
  // Own clock: delivers the access units whose times are known.
  HRESULT DeliverTimed(ReadState* run);
  // Own clock: ends the skipping, delivering the access units kept from the last key frame.
  HRESULT FlushGroup(ReadState* run);
  HRESULT Deliver(const AVPacket* packet, const REFERENCE_TIME* start, REFERENCE_TIME duration,
                  ReadState* run);
  // Delivers one sample; `start` (stream time) may be null.
  HRESULT DeliverPacket(const AVPacket* packet, const REFERENCE_TIME* start,
                        REFERENCE_TIME duration, bool* first);
  DisplayClock::Unit Describe(const AVPacket* packet);
  // The steps of Open: the container and its video stream; the media type the stream's codec
  // gets; the picture's facts; then what reading the stream needs.
  struct VideoType {
    const GUID* subtype;
    const GUID* format;
    DWORD fourcc;  // 0: none
  };
  OpenResult OpenInput(const std::string& path, std::string* error);
  // Reads a pipe, a socket or a device through our own reader (see ReadPipe).
  bool ReadThroughPipe(const std::string& path, std::string* error);
  OpenResult ChooseVideoType(const std::string& path, const AVCodecParameters* par, VideoType* type,
                             std::string* error);
  void ReadStreamFacts(AVStream* stream);
  OpenResult SetUpReading(const AVStream* stream, VideoType type, std::string* error);
  bool SetUpH264(const AVStream* stream, const GUID** subtype, DWORD* fourcc);
  bool MakeMediaType(const GUID* subtype, const GUID* format, DWORD fourcc);
  bool OpenParser();
  // Keeps the stream header's parameter sets in start-code form, when it has them.
  void KeepParameterSets(const AVCodecParameters* par);
  REFERENCE_TIME PacketTime(int64_t ts) const;
  bool SeekTo(REFERENCE_TIME position);
  // A pipe's reads: libavformat's read callback.
  static int ReadPipe(void* opaque, uint8_t* buffer, int size);

  StreamInfo m_info;
  AVFormatContext* m_format = nullptr;
  AVBSFContext* m_bsf = nullptr;  // H.264 in start-code form only
  // An input that is not a regular file: its descriptor and the context that reads it.
  int m_pipe = -1;
  AVIOContext* m_pipeIo = nullptr;
  bool m_startCodes = false;
  // AVC1: the parameter sets behind 16-bit lengths and the NAL length size, from the file's
  // decoder configuration record.
  std::vector<uint8_t> m_avcParameterSets;
  uint32_t m_avcLengthSize = 0;
  // Own clock (elementary stream files): the codec's parser tells each access unit's picture
  // type, fields and order count.
  bool m_ownClock = false;
  AVCodecParserContext* m_parser = nullptr;
  AVCodecContext* m_parserCodec = nullptr;
  DisplayClock m_clock{DisplayClock::Order::kAnchors, 25, 1};
  int m_stream = -1;
  int64_t m_origin = 0;  // stream time base units: the stream's first time
  REFERENCE_TIME m_frameDuration = 0;
  size_t m_maxPacket = 0;
  bool m_atStart = true;  // nothing read since Open
  // Start codes and the H.264 parameter sets or the MPEG sequence header with its extensions,
  // from the stream's header: in front of a first unit that lacks them.
  std::vector<uint8_t> m_parameterSets;
  mutable std::mutex m_errorMutex;
  std::string m_startError;  // guarded by m_errorMutex
};

}  // namespace krvn::tools

#endif  // KRVN_TOOLS_FILTERS_AV_SOURCE_H_
