// The elementary-stream source of krvdec: reads an MPEG-1 or MPEG-2 video elementary stream or
// an H.264 Annex B byte stream by itself (no demuxer library), splits it into access units,
// stamps each with its display time from the stream's own timing and pushes one sample per
// access unit, as a splitter of a player does.
#ifndef KRVN_TOOLS_FILTERS_ES_SOURCE_H_
#define KRVN_TOOLS_FILTERS_ES_SOURCE_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/dshow.h"
#include "platform/dshow/stream_gate.h"
#include "tools/filters/av_source.h"  // StreamInfo, OpenResult: both sources describe a stream alike
#include "tools/filters/source_pin.h"

namespace krvn::tools {

enum class EsCodec { kMpeg1, kMpeg2, kH264 };

// The source's class: also the class krvSource registers it under.
// {9C4E2A61-5B7F-4D3A-8E15-F0A6C2D8B394}
inline constexpr GUID kEsSourceClsid = {
    0x9c4e2a61, 0x5b7f, 0x4d3a, {0x8e, 0x15, 0xf0, 0xa6, 0xc2, 0xd8, 0xb3, 0x94}};

// One access unit: where it lies in the stream and where it comes in display order.
struct EsAccessUnit {
  int64_t offset = 0;
  uint32_t size = 0;
  int64_t display = 0;   // 0 for the first picture shown, then 1, 2, ...
  bool key = false;      // decoding can start here (an I picture after a sequence or GOP header,
                         // an IDR picture, an I picture with a recovery point)
  bool headers = false;  // it carries its sequence header / parameter sets
  // Its picture's field order, as the picture says it (MPEG-2 top_field_first or the field
  // picture that comes first; H.264 the field that comes first, or the lower picture order
  // count of a frame's two fields): the order may change from one picture to the next.
  bool topFieldFirst = true;
};

// What IndexElementaryStream found: the stream's format and its access units in decode order.
struct EsIndex {
  EsCodec codec = EsCodec::kMpeg2;
  StreamInfo info;
  // The platform's values for the format block: MPEG-2 AM_MPEG2Profile / AM_MPEG2Level codes,
  // H.264 profile_idc / level_idc; 0 when not known.
  int profile = 0, level = 0;
  // MPEG: the first sequence header with its extensions, as a splitter puts it in the format
  // block. H.264: the first parameter sets in start-code form (not in the format block: a
  // decoder reads them from the stream), sent before a key frame that lacks them after a seek.
  std::vector<uint8_t> sequenceHeader;
  std::vector<EsAccessUnit> units;  // decode order
  REFERENCE_TIME frameDuration = 0;
  uint32_t largestUnit = 0;

  // Display time of a display index, relative to the first picture shown.
  REFERENCE_TIME Time(int64_t display) const;
  // The last key unit shown at or before `position` (the first key unit when none is), or -1
  // when the stream has no key unit.
  int64_t KeyUnitAt(REFERENCE_TIME position) const;
};

// Reads the next bytes of the stream: the count read, 0 at its end, -1 on a read error.
using EsReader = std::function<int64_t(uint8_t* buffer, size_t size)>;

// Reads the whole stream once and indexes it. kUnreadable: a read error, or not an MPEG-1,
// MPEG-2 or H.264 elementary stream, or no usable picture size; kUnsupportedCodec: a picture
// larger than 4096 in either direction. `error` says why, without the file's name.
OpenResult IndexElementaryStream(const EsReader& read, EsIndex* index, std::string* error);

// The media type a splitter offers for the stream: MEDIATYPE_Video with MEDIASUBTYPE_MPEG2_VIDEO
// and MPEG2VIDEOINFO (with the sequence header), MEDIASUBTYPE_MPEG1Video and MPEG1VIDEOINFO
// (with the sequence header), or MEDIASUBTYPE_H264 and MPEG2VIDEOINFO.
HRESULT EsMediaType(const EsIndex& index, CMediaType* type);

// H.264 as MP4 and Matroska splitters deliver it (MEDIASUBTYPE_AVC1): the parameter sets of
// `startCoded` (start-code form) each behind a 16-bit big-endian length, as MPEG2VIDEOINFO
// carries them; empty when it holds no unit.
std::vector<uint8_t> Avc1ParameterSets(const std::vector<uint8_t>& startCoded);
// The NAL units of a start-code access unit, each behind a 4-byte big-endian length, written to
// `out` (room for size + size / 3 + 4 bytes is enough); returns the bytes written.
size_t StartCodesToLengths(const uint8_t* data, size_t size, uint8_t* out);

// CEsSource: the application opens the file (Open, which indexes the whole stream) before adding
// the filter to a graph. Pause from Stopped starts the streaming thread, which delivers at once
// (the renderers downstream cue on the first pictures while paused; HoldUntilRun keeps the
// samples back until the graph runs instead) one sample per access unit in decode order, stamped
// [display time, + frame) relative to the segment start, the first one a discontinuity; end of
// file ends the stream, a read error raises EC_ERRORABORT. Stop joins the thread.
// Seeking (SetPositions) starts the stream at the key frame shown at or before the position,
// found in the index; the segment starts at that key frame's time (or the position, if
// earlier). A key frame without the parameter sets in front of it gets the stream's first ones.
// While stopped a seek takes effect at the next Pause; while active the stream is flushed
// downstream and restarted. The file is read only by the streaming thread while it runs and by
// the application's thread otherwise.
class CEsSource : public CStreamingSource {
 public:
  CEsSource(LPUNKNOWN pUnk, HRESULT* phr);
  ~CEsSource() override;

  // Opens and indexes the file; `error` says why not, starting with the path.
  OpenResult Open(const std::string& path, std::string* error);
  const StreamInfo& Info() const { return m_index.info; }
  const EsIndex& Index() const { return m_index; }
  // Delivers nothing before the graph runs, for an application that sets the decoder up
  // between Pause and Run and whose renderers need no picture to pause. Call before Pause.
  void HoldUntilRun() { m_holdUntilRun = true; }
  // H.264 goes out as MP4 and Matroska splitters deliver it: MEDIASUBTYPE_AVC1, each unit's NAL
  // units behind 4-byte lengths, the parameter sets only in the format block. Call before Open.
  void DeliverAvc1() { m_avc1 = true; }

 private:
  bool HasStream() const override { return m_file != nullptr; }
  void StreamingThread() override;
  // The largest unit, with the parameter sets a seek may put in front of it.
  LONG BufferSize() const override;
  REFERENCE_TIME StreamDuration() const override { return m_index.info.duration; }
  HRESULT DeliverUnit(size_t unit, bool first, REFERENCE_TIME segmentStart);
  bool ReadAt(int64_t offset, uint8_t* data, size_t size);

  EsIndex m_index;
  std::FILE* m_file = nullptr;
  bool m_holdUntilRun = false;  // set before the streaming thread starts
  bool m_avc1 = false;          // set before Open
  std::vector<uint8_t> m_unit;  // AVC1: the unit as read, sized at Open
};

}  // namespace krvn::tools

#endif  // KRVN_TOOLS_FILTERS_ES_SOURCE_H_
