// The libavcodec engine: a parser splits the elementary stream into access units, the decoder
// turns them into frames: progressive 4:2:0 frames of the board's line pitch are decoded
// straight into the board's layout, every other frame is converted into it.
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "emulator/delivery.h"
#include "emulator/engine.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace krvn::emu {
namespace {

// Where a frame decoded in place keeps its lines, in one allocation: the board's luma lines
// at the board's pitch, and behind them the decoder's own planar chroma, which the board's
// interleaved chroma cannot be (the decoder reads its reference pictures' chroma planar). The
// board interleaves the chroma when it hands the picture out (FrameMemory::InterleaveChroma);
// the luma the decoder wrote is the board's as it stands.
struct DirectLayout {
  int pitch = 0;         // luma line pitch: the board's, and libavcodec's own for this width
  int luma_lines = 0;    // what the decoder writes and reads, and a line for the information
  size_t u = 0, v = 0;   // where the decoder's chroma planes start
  int chroma_pitch = 0;  // and their line pitch
  size_t size = 0;
  bool operator==(const DirectLayout&) const = default;
};

// Memory for frames decoded in place, used again and again like libavcodec's own frame pool.
// Any thread takes and gives back (the decoder's frame threads, whoever ends a picture).
class DirectPool {
 public:
  ~DirectPool() {
    for (uint8_t* block : free_) av_free(block);
  }
  uint8_t* Take(const DirectLayout& layout) {
    {
      std::lock_guard lk(mu_);
      if (!(layout == layout_)) {
        for (uint8_t* block : free_) av_free(block);
        free_.clear();
        layout_ = layout;
      }
      if (!free_.empty()) {
        uint8_t* block = free_.back();
        free_.pop_back();
        return block;
      }
    }
    return static_cast<uint8_t*>(av_malloc(layout.size));
  }
  void Give(uint8_t* block, const DirectLayout& layout) {
    {
      std::lock_guard lk(mu_);
      if (layout == layout_ && free_.size() < kKeep) {
        free_.push_back(block);
        return;
      }
    }
    av_free(block);
  }

 private:
  // More than the decoder's references and frame threads and the board's pictures hold at once.
  static constexpr size_t kKeep = 32;
  std::mutex mu_;
  DirectLayout layout_;         // of the blocks in free_, guarded by mu_
  std::vector<uint8_t*> free_;  // guarded by mu_
};

// One frame's block: the frame's `opaque` and its buffer's both point here, which is how the
// engine tells a frame decoded in place from one in libavcodec's own buffers.
struct DirectBlock {
  std::shared_ptr<DirectPool> pool;
  DirectLayout layout;
  uint8_t* data = nullptr;
};

// libavcodec's get_buffer2 for the board's contexts. It is called on the decoder's frame
// threads, never on two at once for one context, but beside the engine's own thread: what
// it reads of the engine is the pool, which has its own lock.
class DirectFrames {
 public:
  // Before the context opens; its frame-thread copies take both fields with them.
  void Install(AVCodecContext* ctx) {
    ctx->opaque = this;
    ctx->get_buffer2 = &DirectFrames::GetBuffer;
#if LIBAVCODEC_VERSION_MAJOR < 60
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ctx->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
  }
  static bool Installed(const AVCodecContext* ctx) {
    return ctx->get_buffer2 == &DirectFrames::GetBuffer;
  }

  // The block of a frame decoded in place, or null.
  static const DirectBlock* BlockOf(const AVFrame* f) {
    const auto* block = static_cast<const DirectBlock*>(f->opaque);
    if (block == nullptr || f->buf[0] == nullptr || av_buffer_get_opaque(f->buf[0]) != block)
      return nullptr;
    return block;
  }

 private:
  static int GetBuffer(AVCodecContext* ctx, AVFrame* f, int flags) {
    auto* self = static_cast<DirectFrames*>(ctx->opaque);
    if (ctx->codec && (ctx->codec->capabilities & AV_CODEC_CAP_DR1)) {
      DirectLayout layout;
      if (LayoutFor(ctx, f, &layout) && self->Fill(layout, f)) return 0;
    }
    return avcodec_default_get_buffer2(ctx, f, flags);
  }

  // The layout of a frame decoded in place, when the board's layout allows it: 4:2:0, the
  // decoder's aligned width exactly the board's pitch (libavcodec's own buffers then have the
  // same pitch, so a stream may change between the two at any picture: decoders take one pitch
  // for a stream's pictures and their references), and a pitch the decoder's vector code can
  // take (a 720 pitch is not a multiple of the 64 bytes AVX-512 builds need).
  static bool LayoutFor(AVCodecContext* ctx, const AVFrame* f, DirectLayout* layout) {
    if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) return false;
    if (f->width <= 0 || f->width > 1920 || f->height <= 0) return false;
    int w = f->width, h = f->height;
    int align[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(ctx, &w, &h, align);
    const int pitch = static_cast<int>(NoCopyPitch(static_cast<uint32_t>(f->width)));
    const int chroma_pitch = pitch / 2;
    if (w != pitch || align[0] <= 0 || align[1] <= 0 || pitch % align[0] != 0 ||
        chroma_pitch % align[1] != 0 || chroma_pitch % align[2] != 0)
      return false;
    // The aligned height covers what the decoder writes and reads below the picture; one line
    // more keeps room for the information line when a picture has no lines below it.
    const int lines = (h + 2) & ~1;
    auto aligned = [](size_t n) { return (n + 63) & ~size_t{63}; };
    layout->pitch = pitch;
    layout->luma_lines = lines;
    layout->chroma_pitch = chroma_pitch;
    layout->u = aligned(size_t(pitch) * lines);
    layout->v = aligned(layout->u + size_t(chroma_pitch) * (lines / 2));
    // libavcodec's own planes have this much room behind them for vector code reading on.
    layout->size = layout->v + size_t(chroma_pitch) * (lines / 2) + 16 + 2 * 64;
    return true;
  }

  bool Fill(const DirectLayout& layout, AVFrame* f) {
    auto* block = new (std::nothrow) DirectBlock{pool_, layout, nullptr};
    if (block == nullptr) return false;
    block->data = pool_->Take(layout);
    AVBufferRef* buf =
        block->data ? av_buffer_create(block->data, layout.size, &Free, block, 0) : nullptr;
    if (buf == nullptr) {
      if (block->data) pool_->Give(block->data, layout);
      delete block;
      return false;
    }
    f->buf[0] = buf;
    f->data[0] = block->data;
    f->data[1] = block->data + layout.u;
    f->data[2] = block->data + layout.v;
    f->linesize[0] = layout.pitch;
    f->linesize[1] = f->linesize[2] = layout.chroma_pitch;
    f->extended_data = f->data;
    f->opaque = block;
    return true;
  }

  static void Free(void* opaque, uint8_t* data) {
    auto* block = static_cast<DirectBlock*>(opaque);
    block->pool->Give(data, block->layout);
    delete block;
  }

  const std::shared_ptr<DirectPool> pool_ = std::make_shared<DirectPool>();
};

// A picture decoded in place holds its frame's buffer; the decoder holds it too while the
// picture is one of its references.
class FrameMemory : public PictureMemory {
 public:
  FrameMemory(AVBufferRef* buffer, const DirectLayout& layout) : buffer_(buffer), layout_(layout) {}
  ~FrameMemory() override { av_buffer_unref(&buffer_); }
  uint8_t* Data() override { return buffer_->data; }
  bool DecoderReads() const override { return av_buffer_get_ref_count(buffer_) > 1; }
  void InterleaveChroma(uint32_t first, uint32_t step, uint32_t rows, uint32_t pairs, uint8_t* dst,
                        size_t pitch) const override {
    const size_t from = size_t{first} * layout_.chroma_pitch;
    const int src_pitch = int(step) * layout_.chroma_pitch;
    libyuv::MergeUVPlane(buffer_->data + layout_.u + from, src_pitch,
                         buffer_->data + layout_.v + from, src_pitch, dst, int(pitch), int(pairs),
                         int(rows));
  }

 private:
  AVBufferRef* buffer_;
  const DirectLayout layout_;
};

// The board's own log. libavcodec reports what it finds in the board's streams (damaged data,
// missing references) through its process-wide log; those messages are the board's, not the
// host program's: they go to the file KRVN_BOARD_LOG names ("-" for standard error), else
// nowhere. The decoder's contexts, frame-thread copies included, are told by the board's
// get_buffer2, which they carry; every other message of the process keeps libavcodec's
// default handling.
class BoardLog {
 public:
  static void Install() {
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(&BoardLog::Write); });
  }

 private:
  static bool IsBoards(void* avcl) {
    if (avcl == nullptr) return false;
    const AVClass* c = *static_cast<const AVClass* const*>(avcl);
    return c == avcodec_get_class() &&
           DirectFrames::Installed(static_cast<const AVCodecContext*>(avcl));
  }
  static void Write(void* avcl, int level, const char* format, va_list args) {
    if (!IsBoards(avcl)) {
      av_log_default_callback(avcl, level, format, args);
      return;
    }
    const char* path = std::getenv("KRVN_BOARD_LOG");
    if (level > AV_LOG_WARNING || path == nullptr || *path == '\0') return;
    char line[1024];
    int prefix = 1;
    av_log_format_line2(avcl, level, format, args, line, sizeof(line), &prefix);
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (std::strcmp(path, "-") == 0) {
      std::fputs(line, stderr);
    } else if (FILE* file = std::fopen(path, "a")) {
      std::fputs(line, file);
      std::fclose(file);
    }
  }
};

// libavcodec's decode threads hand pictures over in code the thread sanitizer does not see,
// which it takes for races: its builds decode on one thread.
#if defined(__SANITIZE_THREAD__)
constexpr bool kDecodeThreads = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kDecodeThreads = false;
#else
constexpr bool kDecodeThreads = true;
#endif
#else
constexpr bool kDecodeThreads = true;
#endif

// A frame thread holds a picture of its own until its turn to give it out: frame threads are
// as many as leave the board's picture buffers room for the two pictures a stream commonly
// reorders and one ready picture, so that the board stays as deep on every machine.
constexpr uint32_t kMaxFrameThreads = kBoardPictureBuffers - 3;

// Algorithm 0: until the stream has told which it is, input is held (bounded) and then
// replayed to the chosen decoder.
constexpr size_t kSniffLimit = 4u << 20;

// Values of the byte after a start code. MPEG video: 0x00 picture, 0x01-0xAF slices, 0xB2 user
// data, 0xB3 sequence header, 0xB5 extension, 0xB8 group of pictures. H.264: a NAL header, whose
// top bit is zero; sequence parameter sets (type 7) have a non-zero reference value.
bool IsMpegSlice(uint8_t code) { return code >= 0x01 && code <= 0xAF; }

// An H.264 sequence parameter set at `i` (the NAL header), as a decoder checks one: a profile it
// names, the two reserved bits of the constraint byte zero and a level it names.
bool IsSequenceParameterSet(const std::vector<uint8_t>& b, size_t i) {
  if ((b[i] & 0x9F) != 0x07 || (b[i] & 0x60) == 0 || i + 3 >= b.size()) return false;
  static const uint8_t kProfiles[] = {66, 77, 88, 100, 110, 122, 244, 44, 118, 128, 138, 139, 134};
  static const uint8_t kLevels[] = {9,  10, 11, 12, 13, 20, 21, 22, 30,
                                    31, 32, 40, 41, 42, 50, 51, 52};
  return std::count(std::begin(kProfiles), std::end(kProfiles), b[i + 1]) > 0 &&
         (b[i + 2] & 0x03) == 0 && std::count(std::begin(kLevels), std::end(kLevels), b[i + 3]) > 0;
}

// Algorithm 0 carries H.264 or MPEG-1, which a stream tells as a decoder reads it: MPEG-1 by a
// sequence or group header, or a picture header followed by its first slice or an extension;
// H.264 by an access unit delimiter (one byte and the next start code) or a sequence parameter
// set that is not one of a run of MPEG slices (the slice start codes 0x07, 0x27, ... read as
// its header). Data cut anywhere (a seek, a splice) is told by its next picture.
AVCodecID Sniff(const std::vector<uint8_t>& b) {
  int previous = -1;  // the code of the start code before, -1 before the first
  for (size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
    const size_t at = i + 3;
    const uint8_t code = b[at];
    if (code == 0xB3 || code == 0xB8) return AV_CODEC_ID_MPEG1VIDEO;
    if (previous == 0x00 && (IsMpegSlice(code) || code == 0xB2 || code == 0xB5))
      return AV_CODEC_ID_MPEG1VIDEO;
    const bool afterSlice = previous >= 0 && IsMpegSlice(uint8_t(previous)) &&
                            (previous == code || previous + 1 == code);
    if (IsSequenceParameterSet(b, at) && !afterSlice) return AV_CODEC_ID_H264;
    if (code == 0x09 && at + 4 < b.size() && (b[at + 1] & 0x1F) == 0x10 && b[at + 2] == 0 &&
        b[at + 3] == 0 &&
        (b[at + 4] == 1 || (b[at + 4] == 0 && at + 5 < b.size() && b[at + 5] == 1)))
      return AV_CODEC_ID_H264;
    previous = code;
    i = at - 1;
  }
  return AV_CODEC_ID_NONE;
}

// What an MPEG-1/2 sequence header (with its sequence extension) says about the picture format:
// size, aspect and progressive_sequence, or 0 when the access unit carries no sequence header.
// libavcodec starts its decoder afresh when these change and loses the reference picture it
// was still holding back for display order.
uint64_t SequenceFormat(const uint8_t* unit, size_t size) {
  uint64_t format = 0;
  for (size_t i = 0; i + 7 < size; ++i) {
    if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) continue;
    uint8_t code = unit[i + 3];
    if (code >= 0x01 && code <= 0xAF) break;  // the first slice: no header follows
    if (code == 0xB3) {
      format = uint64_t{1} << 40 | uint64_t{unit[i + 4]} << 24 | uint64_t{unit[i + 5]} << 16 |
               uint64_t{unit[i + 6]} << 8 | (unit[i + 7] & 0xF0);
    } else if (code == 0xB5 && format != 0 && (unit[i + 4] >> 4) == 1) {
      format |= uint64_t(unit[i + 5] & 0x08) << 32;  // progressive_sequence
    }
  }
  return format;
}

uint32_t AspectCode(const AVFrame* f) {
  AVRational sar = f->sample_aspect_ratio;
  if (sar.num <= 0 || sar.den <= 0) sar = {1, 1};
  if (sar.num == sar.den) return 1;
  double dar = double(sar.num) * f->width / (double(sar.den) * f->height);
  if (dar > 1.30 && dar < 1.37) return 2;
  if (dar > 1.74 && dar < 1.81) return 3;
  if (dar > 2.17 && dar < 2.25) return 4;
  return 0;
}

class LibavEngine : public DecodeEngine {
 public:
  explicit LibavEngine(uint32_t threads) : threads_(kDecodeThreads ? std::max(threads, 1u) : 1) {}
  ~LibavEngine() override { Close(); }

  bool Open(uint32_t algorithm) override {
    Close();
    switch (algorithm) {
      case 0:
        codec_id_ = AV_CODEC_ID_NONE;
        break;
      case 1:
        codec_id_ = AV_CODEC_ID_MPEG2VIDEO;
        break;
      case 4:
        codec_id_ = AV_CODEC_ID_VC1;
        break;
      default:
        return false;
    }
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!packet_ || !frame_) return false;
    return codec_id_ == AV_CODEC_ID_NONE || OpenCodec();
  }

  void Decode(const uint8_t* data, size_t size, std::vector<EnginePicture>* out) override {
    if (!ctx_) {
      sniff_.insert(sniff_.end(), data, data + size);
      codec_id_ = Sniff(sniff_);
      if (codec_id_ == AV_CODEC_ID_NONE) {
        // Not a stream we know yet: keep the tail, where a start code may be cut in two.
        if (sniff_.size() > kSniffLimit) sniff_.erase(sniff_.begin(), sniff_.end() - 3);
        return;
      }
      std::vector<uint8_t> held;
      held.swap(sniff_);
      if (!OpenCodec()) return;
      Feed(held.data(), held.size(), out);
      return;
    }
    Feed(data, size, out);
  }

  void Drain(std::vector<EnginePicture>* out) override {
    if (!ctx_) return;
    Feed(nullptr, 0, out);  // the parser's last access unit
    avcodec_send_packet(ctx_, nullptr);
    Receive(out);
    Restart();
  }

  void Reset() override {
    sniff_.clear();
    if (ctx_) Restart();
  }

  // Counted by picture: access units sent (the second field of a pair is no new picture) less
  // frames received. A unit that makes no picture (a broken one) would stay counted: the count
  // never exceeds what the decoder can hold, its threads and its reordering.
  size_t Held() const override {
    if (!ctx_) return 0;
    const int frames = ctx_->active_thread_type == FF_THREAD_FRAME ? ctx_->thread_count : 1;
    const int most = frames + std::max(ctx_->has_b_frames, 0);
    return static_cast<size_t>(std::clamp(held_, 0, most));
  }

 private:
  bool OpenCodec() {
    const AVCodec* codec = avcodec_find_decoder(codec_id_);
    if (!codec) return false;
    ctx_ = avcodec_alloc_context3(codec);
    parser_ = av_parser_init(codec_id_);
    if (!ctx_ || !parser_) return false;
    BoardLog::Install();
    frames_.Install(ctx_);
    // The board decodes in its own silicon beside the host's work: the emulation uses the
    // host's cores for it, the way the codec threads: by frames (H.264), which keep display
    // order and whose pictures a flush drops, or by slices (MPEG-1, MPEG-2), which hold none.
    uint32_t threads = threads_;
    if (codec->capabilities & AV_CODEC_CAP_FRAME_THREADS) {
      threads = std::min(threads, kMaxFrameThreads);
      ctx_->thread_type = FF_THREAD_FRAME;
    } else if (codec->capabilities & AV_CODEC_CAP_SLICE_THREADS) {
      ctx_->thread_type = FF_THREAD_SLICE;
    } else {
      threads = 1;
    }
    ctx_->thread_count = static_cast<int>(threads);
    return avcodec_open2(ctx_, codec, nullptr) == 0;
  }

  // The decoder takes new input after a drain only once flushed; the parser is made anew so
  // that no half access unit of the old stream survives.
  void Restart() {
    avcodec_flush_buffers(ctx_);
    ForgetHeld();
    sequence_format_ = 0;
    av_parser_close(parser_);
    parser_ = av_parser_init(codec_id_);
  }

  void Close() {
    if (parser_) av_parser_close(parser_);
    parser_ = nullptr;
    avcodec_free_context(&ctx_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    sniff_.clear();
    ForgetHeld();
  }

  void Feed(const uint8_t* data, size_t size, std::vector<EnginePicture>* out) {
    bool flushing = data == nullptr;
    // The parser reads a little past the end of its input; it gets a zero-padded copy.
    if (data) {
      padded_.assign(data, data + size);
      padded_.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      data = padded_.data();
    }
    do {
      uint8_t* unit = nullptr;
      int unit_size = 0;
      int used = av_parser_parse2(parser_, ctx_, &unit, &unit_size, data, static_cast<int>(size),
                                  AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      if (used < 0) return;
      if (data) {
        data += used;
        size -= static_cast<size_t>(used);
      }
      if (unit_size > 0) {
        FinishSequenceBefore(unit, static_cast<size_t>(unit_size), out);
        packet_->data = unit;
        packet_->size = unit_size;
        if (avcodec_send_packet(ctx_, packet_) == 0) CountPicture();
        Receive(out);
      } else if (flushing) {
        return;
      }
    } while (size > 0 || (flushing && parser_));
  }

  // A board hands out every picture of a sequence before the next sequence's format takes
  // over: when an MPEG-1/2 access unit changes the format, the decoder gives up the pictures it
  // holds first (libavcodec would drop the last one when it starts over).
  void FinishSequenceBefore(const uint8_t* unit, size_t size, std::vector<EnginePicture>* out) {
    if (codec_id_ != AV_CODEC_ID_MPEG1VIDEO && codec_id_ != AV_CODEC_ID_MPEG2VIDEO) return;
    uint64_t format = SequenceFormat(unit, size);
    if (format == 0) return;
    bool changed = sequence_format_ != 0 && format != sequence_format_;
    sequence_format_ = format;
    if (!changed) return;
    avcodec_send_packet(ctx_, nullptr);
    Receive(out);
    avcodec_flush_buffers(ctx_);
    ForgetHeld();
  }

  // One more picture in the decoder, unless the unit is the second field of the one before.
  void CountPicture() {
    const int structure = parser_->picture_structure;
    const bool field = structure == AV_PICTURE_STRUCTURE_TOP_FIELD ||
                       structure == AV_PICTURE_STRUCTURE_BOTTOM_FIELD;
    const bool second = field && open_field_ != 0 && open_field_ != structure;
    if (!second) ++held_;
    open_field_ = field && !second ? structure : 0;
  }
  void ForgetHeld() {
    held_ = 0;
    open_field_ = 0;
  }

  void Receive(std::vector<EnginePicture>* out) {
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      if (held_ > 0) --held_;
      Convert(out);
      av_frame_unref(frame_);
    }
  }

  // The picture in the board's output layout: lines at the board's pitch, an interlaced frame
  // as its two fields, room for the information line behind each, so that the board can lend
  // the picture as it stands. A frame decoded in place is kept as the decoder wrote it (an
  // interlaced one as a frame: the board lays a field out when it hands it out, off the
  // decoding thread); any other is converted into a picture of the pool.
  void Convert(std::vector<EnginePicture>* out) {
    const AVFrame* f = frame_;
    bool is420 = f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P;
    bool is422 = f->format == AV_PIX_FMT_YUV422P || f->format == AV_PIX_FMT_YUVJ422P;
    if ((!is420 && !is422) || f->width <= 0 || f->height <= 0) return;
    EnginePicture p;
    p.width = static_cast<uint32_t>(f->width);
    p.height = static_cast<uint32_t>(f->height);
    // The board reports the coded height of H.264 1080-line pictures.
    p.reported_height = (codec_id_ == AV_CODEC_ID_H264 && p.height == 1080) ? 1088 : p.height;
    p.stride = p.width <= 1920 ? NoCopyPitch(p.width) : (p.width + 1) & ~1u;
    p.lines = (p.reported_height + 1) & ~1u;
    p.interlaced = f->interlaced_frame != 0;
    if (!TakeInPlace(f, &p)) {
      p.planes = p.interlaced ? 2 : 1;
      p.spare_lines = 1;
      p.nv12 = pool_->Take(EnginePicture::Bytes(p.stride, p.lines, p.planes, p.spare_lines));
      p.pool = pool_;
      for (uint32_t plane = 0; plane < p.planes; ++plane) ConvertPlane(f, is422, plane, &p);
      EngineStatistics().converted.fetch_add(1, std::memory_order_relaxed);
    }
    p.top_field_first = f->top_field_first != 0;
    p.repeat_pict = f->repeat_pict;
    if (ctx_->framerate.num > 0 && ctx_->framerate.den > 0) {
      p.rate_num = ctx_->framerate.num;
      p.rate_den = ctx_->framerate.den;
    }
    p.aspect_code = AspectCode(f);
    p.damaged = f->decode_error_flags != 0 || (f->flags & AV_FRAME_FLAG_CORRUPT) != 0;
    if (const AVFrameSideData* sd = av_frame_get_side_data(f, AV_FRAME_DATA_A53_CC)) {
      p.captions.assign(sd->data, sd->data + (sd->size / 3) * 3);
    }
    out->push_back(std::move(p));
  }

  // Makes a frame decoded in place the picture `p` (its size and lines set), when the frame
  // is the board's picture as it stands: 4:2:0, the board's pitch, an even size
  // (an odd one goes out a pixel and a line larger, repeating the last, which the decoder's
  // own lines there are not), and no cropped lines or columns at its top or left. The lines
  // below the picture are the decoder's (the coded 1088 of 1080 included).
  bool TakeInPlace(const AVFrame* f, EnginePicture* p) {
    const DirectBlock* block = DirectFrames::BlockOf(f);
    if (block == nullptr) return false;
    const DirectLayout& l = block->layout;
    if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) return false;
    if ((p->width & 1) || (p->height & 1) || p->stride != uint32_t(l.pitch) ||
        f->data[0] != block->data || f->linesize[0] != l.pitch || f->data[1] != block->data + l.u ||
        f->data[2] != block->data + l.v || f->linesize[1] != l.chroma_pitch ||
        f->linesize[2] != l.chroma_pitch || p->lines + 1 > uint32_t(l.luma_lines))
      return false;
    AVBufferRef* buffer = av_buffer_ref(f->buf[0]);
    if (buffer == nullptr) return false;
    p->planes = 1;
    p->spare_lines = uint32_t(l.luma_lines) - p->lines;
    p->memory = std::make_unique<FrameMemory>(buffer, l);
    p->pool = pool_;
    p->chroma_pending = true;
    EngineStatistics().in_place.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // Frame lines plane, plane + planes, ... of luma and of chroma (Cb and Cr interleaved). Lines
  // below the picture (the coded 1088 of 1080, the even line count of an odd height) repeat
  // its last line.
  static void ConvertPlane(const AVFrame* f, bool is422, uint32_t plane, EnginePicture* p) {
    const uint32_t n = p->planes, stride = p->stride;
    const int w = f->width;
    const uint32_t height = p->height;
    uint8_t* y = p->PlaneLuma(plane);
    const uint32_t lines = p->PlaneLines();
    const uint32_t shown = std::min(lines, (height - plane + n - 1) / n);
    libyuv::CopyPlane(f->data[0] + size_t{plane} * f->linesize[0], int(n) * f->linesize[0], y,
                      int(stride), w, int(shown));
    const uint8_t* last = f->data[0] + size_t(height - 1) * f->linesize[0];
    for (uint32_t r = shown; r < lines; ++r) std::memcpy(y + size_t{r} * stride, last, w);
    // An odd width goes out one pixel wider: that pixel repeats the line's last.
    if (w & 1) {
      for (uint32_t r = 0; r < lines; ++r)
        y[size_t{r} * stride + w] = y[size_t{r} * stride + w - 1];
    }

    // 4:2:2 chroma has a line per luma line: every second one makes the 4:2:0 line.
    const int cw = (w + 1) / 2;
    const uint32_t ch = (height + 1) / 2;
    const uint32_t step = is422 ? 2 : 1;
    auto source_line = [&](uint32_t row) {  // frame chroma line -> source chroma line
      uint32_t src = std::min(row, ch - 1);
      return is422 ? std::min(2 * src, height - 1) : src;
    };
    uint8_t* uv = p->PlaneChroma(plane);
    const uint32_t chroma_lines = p->PlaneChromaLines(plane);
    const uint32_t direct = std::min(chroma_lines, ch > plane ? (ch - plane + n - 1) / n : 0);
    const size_t first = size_t{step} * plane;
    libyuv::MergeUVPlane(f->data[1] + first * f->linesize[1], int(step * n) * f->linesize[1],
                         f->data[2] + first * f->linesize[2], int(step * n) * f->linesize[2], uv,
                         int(stride), cw, int(direct));
    for (uint32_t r = direct; r < chroma_lines; ++r) {
      const uint32_t src = source_line(r * n + plane);
      libyuv::MergeUVPlane(f->data[1] + size_t{src} * f->linesize[1], 0,
                           f->data[2] + size_t{src} * f->linesize[2], 0, uv + size_t{r} * stride,
                           int(stride), cw, 1);
    }
  }

  AVCodecID codec_id_ = AV_CODEC_ID_NONE;
  AVCodecContext* ctx_ = nullptr;
  AVCodecParserContext* parser_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  std::vector<uint8_t> sniff_;
  std::vector<uint8_t> padded_;
  std::shared_ptr<PicturePool> pool_ = std::make_shared<PicturePool>();
  DirectFrames frames_;           // ctx_'s get_buffer2 (Close frees ctx_ before it goes)
  uint64_t sequence_format_ = 0;  // of the last MPEG-1/2 sequence header, 0 before the first
  const uint32_t threads_;        // the most the decoder may use
  int held_ = 0;                  // pictures sent and not received (Held)
  int open_field_ = 0;            // the structure of a first field whose second is to come
};

}  // namespace

std::unique_ptr<DecodeEngine> CreateEngine(uint32_t algorithm, uint32_t threads) {
  auto engine = std::make_unique<LibavEngine>(threads);
  if (!engine->Open(algorithm)) return nullptr;
  return engine;
}

}  // namespace krvn::emu
