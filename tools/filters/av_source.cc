#include "tools/filters/av_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "filter/core/guids.h"

namespace krvn::tools {

namespace {

// {3E5A91C3-7B2D-4F08-A6E1-5C9D0B84F217}
constexpr GUID kSourceClsid = {
    0x3e5a91c3, 0x7b2d, 0x4f08, {0xa6, 0xe1, 0x5c, 0x9d, 0x0b, 0x84, 0xf2, 0x17}};

constexpr LONG kMinBufferSize = 4 << 20;

// A pipe's reads wait for data this long at a time, then look whether a stop was asked for.
constexpr int kPipeStepMs = 100;
constexpr int kPipeBufferSize = 64 << 10;

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

// Files of these formats are bare elementary streams: no container times.
bool IsElementaryStream(const AVInputFormat* format) {
  static const char* const kNames[] = {"h264", "mpegvideo", "vc1"};
  for (const char* name : kNames) {
    if (std::strcmp(format->name, name) == 0) return true;
  }
  return false;
}

// An H.264 access unit in start-code form that holds a slice of an IDR picture.
bool HasIdrSlice(const AVPacket* packet) {
  const uint8_t* p = packet->data;
  for (int i = 0; i + 3 < packet->size; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 3] & 0x1F) == 5) return true;
  }
  return false;
}

// Calls `code(i)` for each start code 00 00 01 XX, with i the place of XX, until it returns true.
template <typename F>
bool AnyStartCode(const uint8_t* p, int size, F code) {
  for (int i = 0; i + 3 < size; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && code(i + 3)) return true;
  }
  return false;
}

bool StartsWithStartCode(const uint8_t* p, int size) {
  return size >= 4 && p[0] == 0 && p[1] == 0 && (p[2] == 1 || (p[2] == 0 && p[3] == 1));
}

// Whether a unit brings what a decoder needs to start with it: an H.264 sequence parameter
// set, or an MPEG sequence header before its picture.
bool HasParameterSets(AVCodecID codec, const AVPacket* packet) {
  const uint8_t* p = packet->data;
  if (codec == AV_CODEC_ID_H264) {
    return AnyStartCode(p, packet->size, [p](int i) { return (p[i] & 0x1F) == 7; });
  }
  bool header = false;
  AnyStartCode(p, packet->size, [p, &header](int i) {
    header = p[i] == 0xB3;
    return header || p[i] == 0x00;  // the sequence header, or the picture without one
  });
  return header;
}

// The parameter sets and NAL length size of an H.264 decoder configuration record (the
// "avcC" box of MP4, the codec private data of Matroska), with the sets behind 16-bit lengths
// as MPEG2VIDEOINFO carries them. False for anything else (start-code extradata, none, or a
// damaged record).
bool ReadAvcConfiguration(const uint8_t* data, int size, std::vector<uint8_t>* sets,
                          uint32_t* lengthSize) {
  if (data == nullptr || size < 7 || data[0] != 1) return false;
  const size_t end = static_cast<size_t>(size);
  std::vector<uint8_t> out;
  size_t at = 5;
  for (int kind = 0; kind < 2; ++kind) {  // sequence, then picture parameter sets
    if (at >= end) return false;
    const int count = kind == 0 ? data[at] & 0x1F : data[at];
    ++at;
    for (int i = 0; i < count; ++i) {
      if (end - at < 2) return false;
      const size_t length = size_t{data[at]} << 8 | data[at + 1];
      if (length == 0 || length > end - at - 2) return false;
      out.insert(out.end(), data + at, data + at + 2 + length);
      at += 2 + length;
    }
  }
  if (out.empty()) return false;
  *sets = std::move(out);
  *lengthSize = (data[4] & 3u) + 1;
  return true;
}

}  // namespace

// DisplayClock ------------------------------------------------------------------------------

DisplayClock::DisplayClock(Order order, int rateNum, int rateDen)
    : m_order(order),
      m_rateNum(rateNum > 0 && rateDen > 0 ? rateNum : 25),
      m_rateDen(rateNum > 0 && rateDen > 0 ? rateDen : 1) {}

void DisplayClock::Reset() {
  m_units.clear();
  m_front = m_added = 0;
  m_waiting.clear();
  m_anchor = -1;
  m_fieldsShown = 0;
  m_periodShown = false;
  m_lastShown = 0;
}

int64_t DisplayClock::FieldTime(int64_t field) const {
  // Each time from the field count, rounded, so that no rounding error adds up.
  const int64_t twiceRate = 2 * int64_t{m_rateNum};
  return (field * 10000000 * m_rateDen + twiceRate / 2) / twiceRate;
}

void DisplayClock::Show(Entry* entry) {
  entry->field = m_fieldsShown;
  m_fieldsShown += entry->unit.fields;
}

void DisplayClock::ShowLowest() {
  auto lowest = m_waiting.begin();  // the waiting list is in decode order: ties go by it
  for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
    if (At(*it).unit.order < At(*lowest).unit.order) lowest = it;
  }
  Entry& entry = At(*lowest);
  Show(&entry);
  m_periodShown = true;
  m_lastShown = entry.unit.order;
  m_waiting.erase(lowest);
}

void DisplayClock::Add(const Unit& unit) {
  Entry entry{unit, -1};
  entry.unit.fields = std::clamp(unit.fields, 1, 6);
  m_units.push_back(entry);
  const int64_t number = m_added++;
  if (m_order == Order::kAnchors) {
    if (unit.bidirectional) {
      Show(&At(number));
      return;
    }
    if (m_anchor >= 0) Show(&At(m_anchor));
    m_anchor = number;
    return;
  }
  if (unit.idr || (m_periodShown && unit.order <= m_lastShown)) {
    while (!m_waiting.empty()) ShowLowest();
    m_periodShown = false;
  }
  m_waiting.push_back(number);
  while (m_waiting.size() > kReorderDepth) ShowLowest();
}

void DisplayClock::Finish() {
  if (m_anchor >= 0) Show(&At(m_anchor));
  m_anchor = -1;
  while (!m_waiting.empty()) ShowLowest();
}

bool DisplayClock::Next(int64_t* start, int64_t* duration) {
  if (m_units.empty() || m_units.front().field < 0) return false;
  const Entry& entry = m_units.front();
  *start = FieldTime(entry.field);
  *duration = FieldTime(entry.field + entry.unit.fields) - *start;
  m_units.pop_front();
  ++m_front;
  return true;
}

// CAvSource ---------------------------------------------------------------------------------

CAvSource::CAvSource(LPUNKNOWN pUnk, HRESULT* phr)
    : CStreamingSource(NAME("Video file source"), NAME("Source pin"), pUnk, kSourceClsid, phr) {}

CAvSource::~CAvSource() {
  StopStreaming();
  av_parser_close(m_parser);
  avcodec_free_context(&m_parserCodec);
  av_bsf_free(&m_bsf);
  avformat_close_input(&m_format);  // a context of our own reads stays ours to free
  if (m_pipeIo != nullptr) av_freep(&m_pipeIo->buffer);
  avio_context_free(&m_pipeIo);
  if (m_pipe >= 0) close(m_pipe);
}

int CAvSource::ReadPipe(void* opaque, uint8_t* buffer, int size) {
  auto* self = static_cast<CAvSource*>(opaque);
  for (;;) {
    if (self->m_gate.Stopping()) return AVERROR_EXIT;
    pollfd ready = {self->m_pipe, POLLIN, 0};
    const int polled = poll(&ready, 1, kPipeStepMs);
    if (polled < 0 && errno != EINTR) return AVERROR(errno);
    if (polled <= 0) continue;
    // Data, or the writer closed its end (end of file) or failed: read says which.
    const ssize_t n = read(self->m_pipe, buffer, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR && errno != EAGAIN) return AVERROR(errno);
  }
}

OpenResult CAvSource::Open(const std::string& path, std::string* error) {
  av_log_set_level(AV_LOG_ERROR);
  OpenResult result = OpenInput(path, error);
  if (result != OpenResult::kOk) return result;
  AVStream* stream = m_format->streams[m_stream];
  VideoType type;
  result = ChooseVideoType(path, stream->codecpar, &type, error);
  if (result != OpenResult::kOk) return result;
  ReadStreamFacts(stream);
  return SetUpReading(stream, type, error);
}

OpenResult CAvSource::OpenInput(const std::string& path, std::string* error) {
  m_format = avformat_alloc_context();
  if (m_format == nullptr) return *error = "out of memory", OpenResult::kUnreadable;
  // A pipe, a socket or a device: libavformat would wait in its read for as long as a stalled
  // writer keeps its end open, deaf to any stop. Regular files are left to libavformat, which
  // seeks in them.
  struct stat st = {};
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) &&
      !ReadThroughPipe(path, error)) {
    avformat_free_context(m_format);
    m_format = nullptr;
    return OpenResult::kUnreadable;
  }
  int rc = avformat_open_input(&m_format, path.c_str(), nullptr, nullptr);
  if (rc < 0) {
    *error = path + ": " + AvError(rc);
    return OpenResult::kUnreadable;
  }
  rc = avformat_find_stream_info(m_format, nullptr);
  if (rc < 0) {
    *error = path + ": not a media file we can read (" + AvError(rc) + ")";
    return OpenResult::kUnreadable;
  }
  m_stream = av_find_best_stream(m_format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (m_stream < 0) {
    *error = path + ": no video stream";
    return OpenResult::kNoVideo;
  }
  return OpenResult::kOk;
}

bool CAvSource::ReadThroughPipe(const std::string& path, std::string* error) {
  // Opening a pipe waits for its writer: krvdec still ends at once on a stop meanwhile.
  m_pipe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (m_pipe < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  auto* buffer = static_cast<unsigned char*>(av_malloc(kPipeBufferSize));
  m_pipeIo = buffer != nullptr ? avio_alloc_context(buffer, kPipeBufferSize, 0, this,
                                                    &CAvSource::ReadPipe, nullptr, nullptr)
                               : nullptr;
  if (m_pipeIo == nullptr) {
    av_free(buffer);
    *error = "out of memory";
    return false;
  }
  m_format->pb = m_pipeIo;
  return true;
}

OpenResult CAvSource::ChooseVideoType(const std::string& path, const AVCodecParameters* par,
                                      VideoType* type, std::string* error) {
  switch (par->codec_id) {
    case AV_CODEC_ID_H264:
      m_info.codec = "H.264";
      *type = {&MEDIASUBTYPE_H264, &FORMAT_MPEG2Video, 0x34363248};  // "H264"
      break;
    case AV_CODEC_ID_MPEG2VIDEO:
      m_info.codec = "MPEG-2";
      *type = {&MEDIASUBTYPE_MPEG2_VIDEO, &FORMAT_MPEG2Video, 0};
      break;
    case AV_CODEC_ID_MPEG1VIDEO:
      m_info.codec = "MPEG-1";
      *type = {&MEDIASUBTYPE_MPEG1Video, &FORMAT_MPEGVideo, 0};
      break;
    case AV_CODEC_ID_VC1:
      m_info.codec = "VC-1";
      *type = {&MEDIASUBTYPE_WVC1, &FORMAT_VideoInfo2, 0x31435657};  // "WVC1"
      break;
    default:
      *error = path + ": the video codec " + avcodec_get_name(par->codec_id) +
               " is not one the decoder takes (H.264, MPEG-2, MPEG-1, VC-1)";
      return OpenResult::kUnsupportedCodec;
  }
  if (par->width <= 0 || par->height <= 0) {
    *error = path + ": the video stream has no usable picture size";
    return OpenResult::kUnreadable;
  }
  if (par->width > 4096 || par->height > 4096) {
    *error = path + ": the picture size " + std::to_string(par->width) + "x" +
             std::to_string(par->height) + " is larger than any the decoder takes";
    return OpenResult::kUnsupportedCodec;
  }
  return OpenResult::kOk;
}

void CAvSource::ReadStreamFacts(AVStream* stream) {
  const AVCodecParameters* par = stream->codecpar;
  m_info.width = par->width;
  m_info.height = par->height;
  const AVRational rate = av_guess_frame_rate(m_format, stream, nullptr);
  m_info.rateNum = rate.num > 0 && rate.den > 0 ? rate.num : 25;
  m_info.rateDen = rate.num > 0 && rate.den > 0 ? rate.den : 1;
  m_frameDuration = 10000000LL * m_info.rateDen / m_info.rateNum;
  AVRational sar = av_guess_sample_aspect_ratio(m_format, stream, nullptr);
  if (sar.num <= 0 || sar.den <= 0) sar = {1, 1};
  int64_t ax = int64_t{par->width} * sar.num, ay = int64_t{par->height} * sar.den;
  const int64_t g = std::gcd(ax, ay);
  m_info.aspectX = static_cast<int>(ax / g);
  m_info.aspectY = static_cast<int>(ay / g);
  m_info.interlaced =
      par->field_order != AV_FIELD_PROGRESSIVE && par->field_order != AV_FIELD_UNKNOWN;
  m_info.topFieldFirst = par->field_order != AV_FIELD_BB && par->field_order != AV_FIELD_BT;
  // Microseconds; a duration beyond what 100 ns units hold is a damaged header's: unknown.
  if (m_format->duration > 0 && m_format->duration <= INT64_MAX / 10)
    m_info.duration = m_format->duration * 10;
  m_origin = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
}

OpenResult CAvSource::SetUpReading(const AVStream* stream, VideoType type, std::string* error) {
  const AVCodecParameters* par = stream->codecpar;
  if (par->codec_id == AV_CODEC_ID_H264 && !SetUpH264(stream, &type.subtype, &type.fourcc)) {
    *error = "cannot set up the H.264 start-code conversion";
    return OpenResult::kUnreadable;
  }

  KeepParameterSets(par);

  m_ownClock = IsElementaryStream(m_format->iformat);
  if (m_ownClock) {
    m_clock =
        DisplayClock(par->codec_id == AV_CODEC_ID_H264 ? DisplayClock::Order::kPictureOrderCount
                                                       : DisplayClock::Order::kAnchors,
                     m_info.rateNum, m_info.rateDen);
    if (!OpenParser()) {
      *error = "cannot set up the " + m_info.codec + " parser";
      return OpenResult::kUnreadable;
    }
  }

  if (!MakeMediaType(type.subtype, type.format, type.fourcc))
    return *error = "out of memory", OpenResult::kUnreadable;
  return OpenResult::kOk;
}

// H.264: as MP4 and Matroska splitters deliver it (AVC1, the decoder frames the units itself),
// or, with start codes asked for or from a stream in start-code form already, through the
// start-code conversion. False when the conversion cannot be set up.
bool CAvSource::SetUpH264(const AVStream* stream, const GUID** subtype, DWORD* fourcc) {
  const AVCodecParameters* par = stream->codecpar;
  if (!m_startCodes && ReadAvcConfiguration(par->extradata, par->extradata_size,
                                            &m_avcParameterSets, &m_avcLengthSize)) {
    *subtype = &MEDIASUBTYPE_AVC1;
    *fourcc = 0x31435641;  // "AVC1"
    return true;
  }
  // Files keep H.264 with length prefixes and the parameter sets out of band; the board reads
  // start codes with the parameter sets in the stream. Annex B input passes unchanged.
  const AVBitStreamFilter* filter = av_bsf_get_by_name("h264_mp4toannexb");
  return filter != nullptr && av_bsf_alloc(filter, &m_bsf) >= 0 &&
         avcodec_parameters_copy(m_bsf->par_in, par) >= 0 &&
         (m_bsf->time_base_in = stream->time_base, av_bsf_init(m_bsf) >= 0);
}

// The media type a splitter offers for the stream; false when out of memory.
bool CAvSource::MakeMediaType(const GUID* subtype, const GUID* format, DWORD fourcc) {
  const AVCodecParameters* par = m_format->streams[m_stream]->codecpar;
  m_type.InitMediaType();
  m_type.SetType(&MEDIATYPE_Video);
  m_type.SetSubtype(subtype);
  m_type.SetFormatType(format);
  m_type.SetTemporalCompression(TRUE);
  m_type.SetVariableSize();
  const bool sequenceHeader = par->codec_id != AV_CODEC_ID_H264 && par->extradata != nullptr &&
                              par->extradata_size > 0 && par->extradata_size < 4096;
  const ULONG extra = sequenceHeader ? static_cast<ULONG>(par->extradata_size) : 0;
  if (*format == FORMAT_MPEG2Video) {
    const ULONG header = std::max<ULONG>(extra, static_cast<ULONG>(m_avcParameterSets.size()));
    const ULONG size = offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + std::max<ULONG>(header, 4);
    auto* info = reinterpret_cast<MPEG2VIDEOINFO*>(m_type.AllocFormatBuffer(size));
    if (info == nullptr) return false;
    std::memset(info, 0, size);
    FillVideoInfo2(&info->hdr, m_info, m_frameDuration, fourcc);
    info->cbSequenceHeader = extra;
    if (extra > 0) std::memcpy(info->dwSequenceHeader, par->extradata, extra);
    if (!m_avcParameterSets.empty()) {
      info->cbSequenceHeader = static_cast<DWORD>(m_avcParameterSets.size());
      std::memcpy(info->dwSequenceHeader, m_avcParameterSets.data(), m_avcParameterSets.size());
      info->dwFlags = m_avcLengthSize;
    }
    info->dwProfile = par->profile > 0 ? static_cast<DWORD>(par->profile) : 0;
    info->dwLevel = par->level > 0 ? static_cast<DWORD>(par->level) : 0;
  } else if (*format == FORMAT_MPEGVideo) {
    const ULONG size = offsetof(MPEG1VIDEOINFO, bSequenceHeader) + std::max<ULONG>(extra, 4);
    auto* info = reinterpret_cast<MPEG1VIDEOINFO*>(m_type.AllocFormatBuffer(size));
    if (info == nullptr) return false;
    std::memset(info, 0, size);
    info->hdr.rcSource = {0, 0, m_info.width, m_info.height};
    info->hdr.rcTarget = info->hdr.rcSource;
    info->hdr.AvgTimePerFrame = m_frameDuration;
    info->hdr.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info->hdr.bmiHeader.biWidth = m_info.width;
    info->hdr.bmiHeader.biHeight = m_info.height;
    info->cbSequenceHeader = extra;
    if (extra > 0) std::memcpy(info->bSequenceHeader, par->extradata, extra);
  } else {
    const ULONG size = sizeof(VIDEOINFOHEADER2) + extra;
    auto* info = reinterpret_cast<VIDEOINFOHEADER2*>(m_type.AllocFormatBuffer(size));
    if (info == nullptr) return false;
    std::memset(info, 0, size);
    FillVideoInfo2(info, m_info, m_frameDuration, fourcc);
    if (extra > 0) std::memcpy(info + 1, par->extradata, extra);
  }
  return true;
}

void CAvSource::KeepParameterSets(const AVCodecParameters* par) {
  // Annex B parameter sets as the header has them (transport and program streams), or as the
  // start-code conversion made them of the file's length-prefixed ones.
  const AVCodecParameters* sets =
      m_bsf != nullptr && !StartsWithStartCode(par->extradata, par->extradata_size) ? m_bsf->par_out
                                                                                    : par;
  const bool mpegVideo =
      par->codec_id == AV_CODEC_ID_MPEG1VIDEO || par->codec_id == AV_CODEC_ID_MPEG2VIDEO;
  if ((par->codec_id == AV_CODEC_ID_H264 || mpegVideo) &&
      StartsWithStartCode(sets->extradata, sets->extradata_size) &&
      (!mpegVideo || sets->extradata[3] == 0xB3)) {
    m_parameterSets.assign(sets->extradata, sets->extradata + sets->extradata_size);
  }
}

bool CAvSource::OpenParser() {
  av_parser_close(m_parser);
  avcodec_free_context(&m_parserCodec);
  const AVCodecParameters* par = m_format->streams[m_stream]->codecpar;
  m_parser = av_parser_init(par->codec_id);
  m_parserCodec = avcodec_alloc_context3(nullptr);
  if (m_parser == nullptr || m_parserCodec == nullptr ||
      avcodec_parameters_to_context(m_parserCodec, par) < 0) {
    return false;
  }
  m_parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  return true;
}

DisplayClock::Unit CAvSource::Describe(const AVPacket* packet) {
  uint8_t* out = nullptr;
  int outSize = 0;
  av_parser_parse2(m_parser, m_parserCodec, &out, &outSize, packet->data, packet->size,
                   AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  DisplayClock::Unit unit;
  unit.bidirectional = m_parser->pict_type == AV_PICTURE_TYPE_B;
  const AVCodecID codec = m_format->streams[m_stream]->codecpar->codec_id;
  // The parsers of these codecs count a picture's fields less one (repeated fields, field
  // pictures); the others show every access unit for one frame.
  if ((codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_MPEG2VIDEO) && m_parser->repeat_pict >= 0)
    unit.fields = m_parser->repeat_pict + 1;
  if (codec == AV_CODEC_ID_H264) {
    unit.order = m_parser->output_picture_number;
    unit.idr = HasIdrSlice(packet);
  }
  return unit;
}

REFERENCE_TIME CAvSource::PacketTime(int64_t ts) const {
  const AVRational tb = m_format->streams[m_stream]->time_base;
  return av_rescale_q(ts - m_origin, tb, AVRational{1, 10000000});
}

std::string CAvSource::StartError() const {
  std::lock_guard lock(m_errorMutex);
  return m_startError;
}

REFERENCE_TIME CAvSource::PacketStart(const AVPacket* packet) const {
  const int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  return ts == AV_NOPTS_VALUE ? INT64_MIN : PacketTime(ts);
}

bool CAvSource::SeekTo(REFERENCE_TIME position) {
  // An elementary stream has no times to seek by: it is read from its start, and the
  // streaming thread skips to the position.
  const bool fromStart = position <= 0 || m_ownClock;
  // A freshly opened file is at its start; a timestamp seek there could land past the first
  // sequence header of a transport stream.
  if (fromStart && m_atStart) return true;
  m_atStart = false;
  if (m_bsf != nullptr) av_bsf_flush(m_bsf);
  if (fromStart && !(m_format->iformat->flags & AVFMT_NO_BYTE_SEEK) &&
      av_seek_frame(m_format, -1, 0, AVSEEK_FLAG_BYTE) >= 0) {
    return true;
  }
  const AVRational tb = m_format->streams[m_stream]->time_base;
  const int64_t ts = m_origin + av_rescale_q(position, AVRational{1, 10000000}, tb);
  if (av_seek_frame(m_format, m_stream, ts, AVSEEK_FLAG_BACKWARD) < 0) {
    // Some raw streams only seek by bytes: start from the beginning instead.
    if (avformat_seek_file(m_format, m_stream, INT64_MIN, m_origin, m_origin, 0) < 0) return false;
  }
  return true;
}

LONG CAvSource::BufferSize() const {
  return static_cast<LONG>(
      std::max<size_t>(kMinBufferSize, m_maxPacket + AV_INPUT_BUFFER_PADDING_SIZE));
}

HRESULT CAvSource::DeliverPacket(const AVPacket* packet, const REFERENCE_TIME* start,
                                 REFERENCE_TIME duration, bool* first) {
  if (packet->size <= 0) return S_OK;
  IMediaSample* sample = nullptr;
  HRESULT hr = m_pin.GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE* data = nullptr;
  hr = sample->GetPointer(&data);
  if (SUCCEEDED(hr) && sample->GetSize() < packet->size) hr = VFW_E_BUFFER_OVERFLOW;
  if (SUCCEEDED(hr)) {
    std::memcpy(data, packet->data, static_cast<size_t>(packet->size));
    sample->SetActualDataLength(packet->size);
    if (start != nullptr) {
      REFERENCE_TIME from = *start - m_segmentStart;
      REFERENCE_TIME to = from + duration;
      sample->SetTime(&from, &to);
      m_current = *start;
    } else {
      sample->SetTime(nullptr, nullptr);
    }
    sample->SetSyncPoint((packet->flags & AV_PKT_FLAG_KEY) ? TRUE : FALSE);
    sample->SetDiscontinuity(*first ? TRUE : FALSE);
    *first = false;
    hr = m_pin.Deliver(sample);
    if (SUCCEEDED(hr)) ++m_delivered;
  }
  sample->Release();
  return hr;
}

CAvSource::ReadState::~ReadState() {
  for (AVPacket* packet : pending) av_packet_free(&packet);
  for (AVPacket* packet : timing) av_packet_free(&packet);
  for (Timed& timed : group) av_packet_free(&timed.packet);
}

HRESULT CAvSource::Deliver(const AVPacket* packet, const REFERENCE_TIME* start,
                           REFERENCE_TIME duration, ReadState* run) {
  if (!run->segmentSent) {
    // After a seek the stream starts at the key frame at or before the position asked for;
    // the segment starts there, so no picture carries a time before it.
    if (start != nullptr && *start < m_segmentStart) m_segmentStart = *start;
    m_pin.DeliverNewSegment(m_segmentStart, m_info.duration, 1.0);
    run->segmentSent = true;
  }
  if (run->needParameterSets) {
    run->needParameterSets = false;
    const AVCodecID codec = m_format->streams[m_stream]->codecpar->codec_id;
    if (!m_parameterSets.empty() && !HasParameterSets(codec, packet)) {
      AVPacket* whole = av_packet_alloc();
      HRESULT hr = whole != nullptr ? WithParameterSets(packet, whole) : E_OUTOFMEMORY;
      if (SUCCEEDED(hr)) hr = DeliverPacket(whole, start, duration, &run->first);
      av_packet_free(&whole);
      return hr;
    }
  }
  return DeliverPacket(packet, start, duration, &run->first);
}

HRESULT CAvSource::WithParameterSets(const AVPacket* packet, AVPacket* out) const {
  const size_t sets = m_parameterSets.size();
  if (packet->size > INT_MAX - int(sets) || av_new_packet(out, packet->size + int(sets)) < 0 ||
      av_packet_copy_props(out, packet) < 0) {
    return E_OUTOFMEMORY;
  }
  std::memcpy(out->data, m_parameterSets.data(), sets);
  std::memcpy(out->data + sets, packet->data, size_t(packet->size));
  return S_OK;
}

CAvSource::SeekStep CAvSource::Seeking(AVPacket* packet, ReadState* run) {
  const REFERENCE_TIME target = m_segmentStart;
  const REFERENCE_TIME start = PacketStart(packet);
  const int64_t decodeTs = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
  const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
  // A unit decoded after the position, and every unit after it, is shown after it: the last
  // key frame at or before the position is known.
  if (decodeTs != AV_NOPTS_VALUE && PacketTime(decodeTs) > target) {
    if (run->keySeen) return SeekStep::kDeliver;
    // Read from the file's start: its first key frame comes after the position.
    if (run->fromStart && key) return SeekStep::kDeliver;
    return run->fromStart ? SeekStep::kHold : SeekStep::kFurtherBack;
  }
  if (start != INT64_MIN) {
    const REFERENCE_TIME duration =
        packet->duration > 0
            ? av_rescale_q(packet->duration, m_format->streams[m_stream]->time_base,
                           AVRational{1, 10000000})
            : m_frameDuration;
    run->lastEnd = std::max(run->lastEnd, start + duration);
  }
  const bool startsHere = key && start != INT64_MIN && start <= target;
  if (!startsHere && !run->keySeen) return SeekStep::kHold;  // before any key frame: dropped
  AVPacket* held = av_packet_alloc();
  if (held == nullptr) return SeekStep::kOutOfMemory;
  if (startsHere) {
    for (AVPacket* old : run->pending) av_packet_free(&old);
    run->pending.clear();
    run->keySeen = true;
  }
  av_packet_move_ref(held, packet);
  run->pending.push_back(held);
  return SeekStep::kHold;
}

bool CAvSource::SeekFurtherBack(ReadState* run) {
  for (AVPacket* old : run->pending) av_packet_free(&old);
  run->pending.clear();
  run->keySeen = false;
  run->lastEnd = INT64_MIN;
  if (m_bsf != nullptr) av_bsf_flush(m_bsf);
  run->back = run->back == 0 ? 10000000 : 2 * run->back;
  const REFERENCE_TIME position = m_segmentStart - run->back;
  const AVRational tb = m_format->streams[m_stream]->time_base;
  if (position > 0 && av_seek_frame(m_format, m_stream,
                                    m_origin + av_rescale_q(position, AVRational{1, 10000000}, tb),
                                    AVSEEK_FLAG_BACKWARD) >= 0) {
    return true;
  }
  run->fromStart = true;
  if (!(m_format->iformat->flags & AVFMT_NO_BYTE_SEEK) &&
      av_seek_frame(m_format, -1, 0, AVSEEK_FLAG_BYTE) >= 0) {
    return true;
  }
  return avformat_seek_file(m_format, m_stream, INT64_MIN, m_origin, m_origin, 0) >= 0;
}

HRESULT CAvSource::FlushPending(ReadState* run) {
  run->seeking = false;
  HRESULT hr = S_OK;
  const REFERENCE_TIME key = run->pending.empty() ? 0 : PacketStart(run->pending.front());
  for (size_t i = 0; i < run->pending.size(); ++i) {
    AVPacket* packet = run->pending[i];
    // Pictures shown before the key frame belong to the group before it (an open group's
    // leading B pictures): the decoder has nothing to predict them from.
    const REFERENCE_TIME start = PacketStart(packet);
    if (i == 0 || start == INT64_MIN || start >= key) {
      if (SUCCEEDED(hr)) hr = Forward(packet, run);
    }
    av_packet_free(&packet);
  }
  run->pending.clear();
  return hr;
}

HRESULT CAvSource::Forward(AVPacket* packet, ReadState* run) {
  if (packet->size <= 0) return S_OK;
  if (run->seeking) {
    switch (Seeking(packet, run)) {
      case SeekStep::kHold:
        return S_OK;
      case SeekStep::kOutOfMemory:
        return E_OUTOFMEMORY;
      case SeekStep::kFurtherBack:
        if (SeekFurtherBack(run)) return S_OK;
        return VFW_E_START_TIME_AFTER_END;
      case SeekStep::kDeliver: {
        const HRESULT hr = FlushPending(run);
        if (FAILED(hr)) return hr;
        break;
      }
    }
  }
  if (!m_ownClock) {
    const int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (ts == AV_NOPTS_VALUE) return Deliver(packet, nullptr, 0, run);
    const REFERENCE_TIME start = PacketTime(ts);
    const REFERENCE_TIME duration =
        packet->duration > 0
            ? av_rescale_q(packet->duration, m_format->streams[m_stream]->time_base,
                           AVRational{1, 10000000})
            : m_frameDuration;
    return Deliver(packet, &start, duration, run);
  }
  const DisplayClock::Unit unit = Describe(packet);
  AVPacket* held = av_packet_alloc();
  if (held == nullptr) return E_OUTOFMEMORY;
  av_packet_move_ref(held, packet);
  run->timing.push_back(held);
  m_clock.Add(unit);
  return DeliverTimed(run);
}

HRESULT CAvSource::DeliverTimed(ReadState* run) {
  HRESULT hr = S_OK;
  int64_t start = 0, duration = 0;
  while (SUCCEEDED(hr) && m_clock.Next(&start, &duration)) {
    AVPacket* packet = run->timing.front();
    run->timing.pop_front();
    if (run->skipping) {
      // Before the position: keep the access units from the last key frame on; a key frame
      // after the position starts the stream with them.
      const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      if (!key || start <= m_segmentStart) {
        if (key) {
          for (ReadState::Timed& timed : run->group) av_packet_free(&timed.packet);
          run->group.clear();
        }
        run->group.push_back({packet, start, duration});
        continue;
      }
      hr = FlushGroup(run);
    }
    if (SUCCEEDED(hr)) hr = Deliver(packet, &start, duration, run);
    av_packet_free(&packet);
  }
  return hr;
}

HRESULT CAvSource::FlushGroup(ReadState* run) {
  run->skipping = false;
  HRESULT hr = S_OK;
  for (ReadState::Timed& timed : run->group) {
    if (SUCCEEDED(hr)) hr = Deliver(timed.packet, &timed.start, timed.duration, run);
    av_packet_free(&timed.packet);
  }
  run->group.clear();
  return hr;
}

void CAvSource::StreamingThread() {
  if (!m_gate.WaitRunning()) return;
  AVPacket* packet = av_packet_alloc();
  AVPacket* out = av_packet_alloc();
  if (packet == nullptr || out == nullptr) {
    av_packet_free(&packet);
    av_packet_free(&out);
    NotifyEvent(EC_ERRORABORT, E_OUTOFMEMORY, 0);
    return;
  }
  HRESULT result = S_OK;
  {
    std::lock_guard lock(m_errorMutex);
    m_startError.clear();
  }
  ReadState run;
  if (!SeekTo(m_segmentStart)) result = VFW_E_START_TIME_AFTER_END;
  m_atStart = false;
  run.seeking = !m_ownClock && m_segmentStart > 0;
  if (m_ownClock) {
    // Every run reads the stream from its start: the parser and the clock start afresh.
    m_clock.Reset();
    if (!OpenParser()) result = E_OUTOFMEMORY;
    run.skipping = m_segmentStart > 0;
  }
  bool eof = false;
  while (SUCCEEDED(result) && !eof) {
    if (m_gate.Stopping()) break;
    const int rc = av_read_frame(m_format, packet);
    // A read of a pipe gave up on a stop: neither the stream's end nor an error.
    if (rc < 0 && m_gate.Stopping()) break;
    if (rc == AVERROR_EOF && run.seeking && !run.keySeen && !run.fromStart) {
      // The landing was after the last key frame before the position.
      if (!SeekFurtherBack(&run)) result = VFW_E_START_TIME_AFTER_END;
      continue;
    }
    if (rc == AVERROR_EOF) {
      eof = true;
      if (m_bsf == nullptr) break;
      av_bsf_send_packet(m_bsf, nullptr);
    } else if (rc < 0) {
      result = E_FAIL;
      break;
    } else if (packet->stream_index != m_stream) {
      av_packet_unref(packet);
      continue;
    } else if (m_bsf != nullptr && av_bsf_send_packet(m_bsf, packet) < 0) {
      av_packet_unref(packet);
      result = E_FAIL;
      break;
    }
    if (m_bsf == nullptr) {
      result = Forward(packet, &run);
      av_packet_unref(packet);
      continue;
    }
    while (SUCCEEDED(result) && av_bsf_receive_packet(m_bsf, out) == 0) {
      result = Forward(out, &run);
      av_packet_unref(out);
    }
  }
  if (run.seeking && eof && SUCCEEDED(result)) {
    // The position is in the last group of pictures, or at or past the end: nothing to show.
    if (run.keySeen && m_segmentStart < run.lastEnd) result = FlushPending(&run);
  }
  if (result == VFW_E_START_TIME_AFTER_END) {
    char text[96];
    std::snprintf(text, sizeof(text), "the file cannot be read from a key frame before %.3f s",
                  double(m_segmentStart) / 1e7);
    std::lock_guard lock(m_errorMutex);
    m_startError = text;
  }
  if (m_ownClock && eof && SUCCEEDED(result)) {
    m_clock.Finish();
    result = DeliverTimed(&run);
    if (SUCCEEDED(result) && run.skipping) result = FlushGroup(&run);
  }
  av_packet_free(&packet);
  av_packet_free(&out);
  if (result == VFW_E_NOT_COMMITTED || result == VFW_E_WRONG_STATE) return;  // stopping
  if (m_gate.Stopping() && SUCCEEDED(result) && !eof) return;
  if (FAILED(result)) {
    NotifyEvent(EC_ERRORABORT, result, 0);
    return;
  }
  if (!run.segmentSent) m_pin.DeliverNewSegment(m_segmentStart, m_info.duration, 1.0);
  m_pin.DeliverEndOfStream();
}

}  // namespace krvn::tools
