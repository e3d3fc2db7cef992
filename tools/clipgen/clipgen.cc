// krvn_clipgen: encodes raw 4:2:0 frames from standard input into a short clip for our tests
// and samples, with known ATSC A/53 caption data in every picture (MPEG-2 picture user data
// or H.264 SEI, written by the encoder from the frames' caption side data).
//
//   krvn_clipgen --codec mpeg2|h264 --size WxH --rate N/D --frames N [--interlaced]
//                [--aspect X:Y] [--bitrate BPS] [--bframes N] [--captions letters|atsc]
//                OUT.(ts|mp4|mkv|m2v|h264)
//
// --captions letters (the default): picture i carries one caption pair, CaptionPair(i) below;
// docs/krvdec.md repeats the rule.
// --captions atsc: what a broadcast encoder sends at 29.97 fps, 20 triplets a picture: one
// Line 21 field 1 pair (pop-on captions on CC1, kPopOn below, null pairs in between), one
// field 2 pair (other captions on CC3), and DTVCC packet data and padding in the rest.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace {

uint8_t OddParity(uint8_t c) {
  c &= 0x7F;
  return __builtin_popcount(c) % 2 == 0 ? c | 0x80 : c;
}

// Picture i: the letters 'A'..'Z' in turn, then 'a'..'z' advancing every 26 pictures, with
// the odd parity that line 21 data carries.
void CaptionPair(int i, uint8_t* b1, uint8_t* b2) {
  *b1 = OddParity(static_cast<uint8_t>(0x41 + i % 26));
  *b2 = OddParity(static_cast<uint8_t>(0x61 + (i / 26) % 26));
}

// Line 21 byte pairs with their parity.
struct Pair {
  uint8_t b1, b2;
};
Pair Code(uint8_t b1, uint8_t b2) { return {OddParity(b1), OddParity(b2)}; }
constexpr Pair kNull = {0x80, 0x80};

// A pop-on caption: loaded from picture `load` on (resume caption loading, a row 15
// preamble, the text), shown by end-of-caption. Control codes go twice, as on the air.
struct PopOn {
  int load;
  const char* text;
};
constexpr PopOn kPopOn[] = {{3, "FIRST CAPTION"}, {41, "SECOND ONE"}, {87, "THE THIRD"}};
// Erase displayed memory: the last caption ends here.
constexpr int kEraseAt = 131;

std::vector<Pair> Script(int frames, const PopOn* captions, size_t count, int eraseAt,
                         uint8_t channel) {
  std::vector<Pair> pairs(size_t(frames), kNull);
  auto put = [&](int at, Pair p) {
    if (at >= 0 && at < frames) pairs[size_t(at)] = p;
  };
  for (size_t c = 0; c < count; ++c) {
    int at = captions[c].load;
    for (Pair p :
         {Code(channel, 0x20), Code(channel, 0x20), Code(channel, 0x60), Code(channel, 0x60)}) {
      put(at++, p);
    }
    const std::string text = captions[c].text;
    for (size_t i = 0; i < text.size(); i += 2) {
      put(at++, Code(uint8_t(text[i]), i + 1 < text.size() ? uint8_t(text[i + 1]) : 0x00));
    }
    put(at++, Code(channel, 0x2F));
    put(at++, Code(channel, 0x2F));
  }
  put(eraseAt, Code(channel, 0x2C));
  put(eraseAt + 1, Code(channel, 0x2C));
  return pairs;
}

// The 20 cc_data triplets of picture i in the "atsc" layout.
std::vector<uint8_t> AtscTriplets(int i, const std::vector<Pair>& field1,
                                  const std::vector<Pair>& field2) {
  std::vector<uint8_t> t;
  auto add = [&t](uint8_t marker, uint8_t b1, uint8_t b2) { t.insert(t.end(), {marker, b1, b2}); };
  add(0xFC, field1[size_t(i)].b1, field1[size_t(i)].b2);  // valid, field 1
  add(0xFD, field2[size_t(i)].b1, field2[size_t(i)].b2);  // valid, field 2
  // A DTVCC packet every fifth picture: its bytes include what would read as Line 21 text
  // and an end-of-caption code, as real service data does now and then.
  if (i % 5 == 0) {
    add(0xFF, uint8_t((i / 5 % 4) << 6 | 3), 0x24);  // packet start: size code 3, service 1
    add(0xFE, 0x94, 0x2F);
    add(0xFE, 0xC8, 0x49);
  }
  while (t.size() < 3 * 20) add(0xFA, 0x00, 0x00);  // padding: not valid
  return t;
}

int Fail(const char* what, int rc = 0) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (rc < 0) av_strerror(rc, text, sizeof(text));
  std::fprintf(stderr, "krvn_clipgen: %s%s%s\n", what, rc < 0 ? ": " : "", text);
  return 1;
}

int Drain(AVCodecContext* enc, AVFormatContext* mux, AVStream* stream, AVFrame* frame) {
  int rc = avcodec_send_frame(enc, frame);
  if (rc < 0) return Fail("encoding", rc);
  AVPacket* packet = av_packet_alloc();
  while ((rc = avcodec_receive_packet(enc, packet)) == 0) {
    // Without a duration the MP4 muxer cuts the last picture from the clip's edit list.
    if (packet->duration <= 0) packet->duration = 1;
    av_packet_rescale_ts(packet, enc->time_base, stream->time_base);
    packet->stream_index = stream->index;
    rc = av_interleaved_write_frame(mux, packet);
    if (rc < 0) {
      av_packet_free(&packet);
      return Fail("writing", rc);
    }
  }
  av_packet_free(&packet);
  return rc == AVERROR(EAGAIN) || rc == AVERROR_EOF ? 0 : Fail("encoding", rc);
}

struct Options {
  std::string codecName, out;
  int width = 0, height = 0, rateNum = 25, rateDen = 1, frames = 0, aspectX = 0, aspectY = 0;
  int64_t bitrate = 0;
  int bframes = 0;
  bool interlaced = false;
  std::string captions = "letters";
};

// False, having said why, when the arguments do not make a clip.
bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--codec" && v)
      o->codecName = v, ++i;
    else if (arg == "--size" && v && std::sscanf(v, "%dx%d", &o->width, &o->height) == 2)
      ++i;
    else if (arg == "--rate" && v && std::sscanf(v, "%d/%d", &o->rateNum, &o->rateDen) == 2)
      ++i;
    else if (arg == "--frames" && v)
      o->frames = std::atoi(v), ++i;
    else if (arg == "--aspect" && v && std::sscanf(v, "%d:%d", &o->aspectX, &o->aspectY) == 2)
      ++i;
    else if (arg == "--bitrate" && v)
      o->bitrate = std::atoll(v), ++i;
    else if (arg == "--bframes" && v)
      o->bframes = std::atoi(v), ++i;
    else if (arg == "--captions" && v)
      o->captions = v, ++i;
    else if (arg == "--interlaced")
      o->interlaced = true;
    else if (arg[0] != '-' && o->out.empty())
      o->out = arg;
    else
      return Fail(("bad argument " + arg).c_str()), false;
  }
  if (o->out.empty() || o->width <= 0 || o->height <= 0 || o->frames <= 0 || o->rateNum <= 0 ||
      o->rateDen <= 0 || (o->codecName != "mpeg2" && o->codecName != "h264") || o->bframes < 0 ||
      o->bframes > 4 || (o->captions != "letters" && o->captions != "atsc")) {
    Fail(
        "usage: --codec mpeg2|h264 --size WxH --rate N/D --frames N [--interlaced] "
        "[--aspect X:Y] [--bitrate BPS] [--bframes N] [--captions letters|atsc] OUT");
    return false;
  }
  return true;
}

// The encoder as the options and the container want it, opened; null, having said why, when
// it cannot be.
AVCodecContext* OpenEncoder(const Options& o, const AVCodec* codec, const AVFormatContext* mux) {
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  if (enc == nullptr) return Fail("out of memory"), nullptr;
  enc->width = o.width;
  enc->height = o.height;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = AVRational{o.rateDen, o.rateNum};
  enc->framerate = AVRational{o.rateNum, o.rateDen};
  enc->gop_size = 15;
  enc->max_b_frames = o.bframes;
  if (o.bitrate > 0) enc->bit_rate = o.bitrate;
  if (o.aspectX > 0 && o.aspectY > 0) {
    av_reduce(&enc->sample_aspect_ratio.num, &enc->sample_aspect_ratio.den,
              int64_t{o.aspectX} * o.height, int64_t{o.aspectY} * o.width, 1 << 16);
  }
  if (o.interlaced) {
    enc->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
    enc->field_order = AV_FIELD_TT;
  }
  if (mux->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (o.codecName == "h264") {
    av_opt_set(enc->priv_data, "preset", "veryfast", 0);
  }
  av_opt_set_int(enc->priv_data, "a53cc", 1, 0);
  const int rc = avcodec_open2(enc, codec, nullptr);
  if (rc < 0) {
    avcodec_free_context(&enc);
    return Fail("opening the encoder", rc), nullptr;
  }
  return enc;
}

// The clip's one video stream, the file created and its header written; null, having said
// why, when that fails.
AVStream* StartOutput(const std::string& out, const AVCodecContext* enc, AVFormatContext* mux) {
  AVStream* stream = avformat_new_stream(mux, nullptr);
  if (stream == nullptr) return Fail("out of memory"), nullptr;
  avcodec_parameters_from_context(stream->codecpar, enc);
  stream->time_base = enc->time_base;
  stream->sample_aspect_ratio = enc->sample_aspect_ratio;
  int rc = 0;
  if (!(mux->oformat->flags & AVFMT_NOFILE)) {
    rc = avio_open(&mux->pb, out.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) return Fail("creating the file", rc), nullptr;
  }
  rc = avformat_write_header(mux, nullptr);
  if (rc < 0) return Fail("writing the header", rc), nullptr;
  return stream;
}

// Reads picture `i` from standard input into a fresh buffer of `frame`. Non-zero, having said
// why, when it cannot.
int ReadPicture(const Options& o, int i, AVFrame* frame) {
  av_frame_unref(frame);
  frame->width = o.width;
  frame->height = o.height;
  frame->format = AV_PIX_FMT_YUV420P;
  if (av_frame_get_buffer(frame, 0) < 0) return Fail("out of memory");
  for (int plane = 0; plane < 3; ++plane) {
    const int w = plane == 0 ? o.width : o.width / 2, h = plane == 0 ? o.height : o.height / 2;
    for (int y = 0; y < h; ++y) {
      if (std::fread(frame->data[plane] + size_t(y) * frame->linesize[plane], w, 1, stdin) != 1) {
        return Fail("standard input ended early");
      }
    }
  }
  frame->pts = i;
  if (o.interlaced) {
    frame->interlaced_frame = 1;
    frame->top_field_first = 1;
  }
  return 0;
}

// Encodes every picture of standard input with its captions, then what the encoder still holds.
int EncodePictures(const Options& o, AVCodecContext* enc, AVFormatContext* mux, AVStream* stream) {
  // Line 21 field 2 carries CC3, which uses the codes of the first channel.
  const std::vector<Pair> field1 = Script(o.frames, kPopOn, std::size(kPopOn), kEraseAt, 0x14);
  constexpr PopOn kField2[] = {{20, "NOT FIELD ONE"}, {64, "CC3 TEXT"}};
  const std::vector<Pair> field2 = Script(o.frames, kField2, std::size(kField2), 110, 0x14);

  AVFrame* frame = av_frame_alloc();
  if (frame == nullptr) return Fail("out of memory");
  int rc = 0;
  for (int i = 0; i < o.frames && rc == 0; ++i) {
    rc = ReadPicture(o, i, frame);
    if (rc != 0) break;
    std::vector<uint8_t> triplets(3);
    if (o.captions == "atsc") {
      triplets = AtscTriplets(i, field1, field2);
    } else {
      // cc_valid, cc_type 0 (line 21 field 1), with the marker bits set.
      triplets[0] = 0xFC;
      CaptionPair(i, &triplets[1], &triplets[2]);
    }
    AVFrameSideData* cc = av_frame_new_side_data(frame, AV_FRAME_DATA_A53_CC, triplets.size());
    if (cc == nullptr) {
      rc = Fail("out of memory");
      break;
    }
    std::memcpy(cc->data, triplets.data(), triplets.size());
    rc = Drain(enc, mux, stream, frame) != 0 ? 1 : 0;
  }
  av_frame_free(&frame);
  if (rc != 0) return rc;
  return Drain(enc, mux, stream, nullptr) != 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) return 1;
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec* codec = o.codecName == "mpeg2" ? avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO)
                                                : avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return Fail("no encoder");
  AVFormatContext* mux = nullptr;
  int rc = avformat_alloc_output_context2(&mux, nullptr, nullptr, o.out.c_str());
  if (rc < 0) return Fail("output format", rc);
  AVCodecContext* enc = OpenEncoder(o, codec, mux);
  if (enc == nullptr) return 1;
  AVStream* stream = StartOutput(o.out, enc, mux);
  if (stream == nullptr) return 1;
  if (EncodePictures(o, enc, mux, stream) != 0) return 1;
  rc = av_write_trailer(mux);
  if (rc < 0) return Fail("writing the trailer", rc);
  if (!(mux->oformat->flags & AVFMT_NOFILE)) avio_closep(&mux->pb);
  avcodec_free_context(&enc);
  avformat_free_context(mux);
  return 0;
}
