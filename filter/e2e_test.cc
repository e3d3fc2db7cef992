// Real streams through the whole filter: a clip made with FFmpeg is fed to the input pin in
// chunks, the emulated board decodes it, and the pictures that reach the sink must equal
// FFmpeg's own decode of the clip.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>

#include "filter/filter_test_support.h"

namespace krvn::filter::testing {
namespace {

using krvn::testing::ReadBytes;

struct Clip {
  const char* name;
  const GUID* subtype;
  const char* encode;  // ffmpeg output options
  LONG width, height;
  REFERENCE_TIME period;
};

class EndToEndTest : public FilterTest, public ::testing::WithParamInterface<Clip> {};

TEST_P(EndToEndTest, DecodesToFfmpegsPicturesAtTheStreamsFrameTimes) {
  const Clip& clip = GetParam();
  const std::string stream = dir_ + "/clip";
  const std::string reference = dir_ + "/reference.yuv";
  const std::string size = std::to_string(clip.width) + "x" + std::to_string(clip.height);
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=" + size +
                         ":rate=25:duration=1 " + clip.encode + " " + stream)
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -i " + stream +
                         " -f rawvideo -pix_fmt yuv420p " + reference)
                            .c_str()),
            0);
  const std::vector<BYTE> data = ReadBytes(stream);
  const std::vector<BYTE> frames = ReadBytes(reference);
  const size_t frameBytes = static_cast<size_t>(clip.width * clip.height * 3 / 2);
  ASSERT_GT(frames.size(), 0u);
  const size_t expected = frames.size() / frameBytes;

  std::vector<BYTE> block = VideoInfo2Block(clip.width, clip.height, 4, 3);
  block.resize(sizeof(MPEG2VIDEOINFO) > block.size() ? sizeof(MPEG2VIDEOINFO) : block.size());
  BuildGraph(InputType(*clip.subtype, FORMAT_MPEG2Video, block));
  sink_->KeepData(true);
  ASSERT_EQ(control_->Run(), S_OK);
  // The clip twice: the second copy starts with a discontinuity at 20 s, so the filter drains
  // the board (and waits for the output thread to see the last picture) before it goes on.
  const LONG chunk = 4096;
  for (REFERENCE_TIME base : {10000000LL, 200000000LL}) {
    for (size_t at = 0; at < data.size(); at += chunk) {
      const LONG n = static_cast<LONG>(std::min<size_t>(chunk, data.size() - at));
      ASSERT_EQ(Send(data.data() + at, n, base, base + 1, at == 0, at == 0), S_OK);
    }
  }
  source_->Pin()->DeliverEndOfStream();
  ASSERT_TRUE(sink_->WaitForEndOfStream(20000));

  const auto samples = sink_->Samples();
  ASSERT_EQ(samples.size(), 2 * expected);
  const CMediaType type = sink_->ConnectionType();
  const auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(type.pbFormat);
  ASSERT_EQ(vih->bmiHeader.biWidth, clip.width);
  ASSERT_EQ(vih->bmiHeader.biHeight, clip.height);
  const size_t w = static_cast<size_t>(clip.width), h = static_cast<size_t>(clip.height);
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto& s = samples[i];
    ASSERT_EQ(s.data.size(), frameBytes);
    const BYTE* ref = frames.data() + (i % expected) * frameBytes;
    // NV12 against planar 4:2:0: luma as it is, chroma interleaved Cb Cr.
    ASSERT_EQ(memcmp(s.data.data(), ref, w * h), 0) << "luma of picture " << i;
    const BYTE* uv = s.data.data() + w * h;
    const BYTE* u = ref + w * h;
    const BYTE* v = u + w * h / 4;
    for (size_t k = 0; k < w * h / 4; ++k) {
      ASSERT_EQ(uv[2 * k], u[k]) << "Cb of picture " << i;
      ASSERT_EQ(uv[2 * k + 1], v[k]) << "Cr of picture " << i;
    }
    const REFERENCE_TIME base = i < expected ? 10000000 : 200000000;
    EXPECT_EQ(s.start, base + static_cast<REFERENCE_TIME>(i % expected) * clip.period) << i;
    EXPECT_EQ(s.stop - s.start, clip.period);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clips, EndToEndTest,
    ::testing::Values(Clip{"Mpeg2", &MEDIASUBTYPE_MPEG2_VIDEO,
                           "-c:v mpeg2video -pix_fmt yuv420p -g 12 -bf 2 -q:v 4 -f mpeg2video", 352,
                           288, 400000},
                      Clip{"H264", &MEDIASUBTYPE_H264,
                           "-c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 2 -g 12 -f h264",
                           320, 240, 400000}),
    [](const auto& info) { return std::string(info.param.name); });

// Picture sizes that stress the output path: strides that are not a whole number of 32-bit
// words, odd widths and heights, fields of an odd number of lines, and the coded 1088 lines of
// 1080-line pictures. Each clip goes through both retrieval methods and, when interlaced, both
// one field per sample and field weave; every picture must equal FFmpeg's decode of the clip,
// cropped to the size the filter declares.
struct SizeClip {
  const char* name;
  bool h264;  // else MPEG-2
  LONG width, height;
  bool interlaced;
  bool bottomFirst = false;
};

struct SizeCase {
  SizeClip clip;
  bool copy;   // the board writes the picture itself (configuration word 0x40)
  bool weave;  // downstream is "Overlay Mixer2"
  bool yv12;   // YV12 downstream, else NV12
  // Downstream behaves as the platform's renderers: it will not reconnect to one field per
  // sample while running, and the fields come woven into its frame type.
  bool keepsFrameType = false;
};

std::string Encoder(const SizeClip& c) {
  std::string e =
      c.h264 ? "-c:v libx264 -preset veryfast -bf 1 -g 4" : "-c:v mpeg2video -q:v 3 -bf 1 -g 4";
  // libx264 takes the field order of the frames it is given.
  if (c.interlaced) {
    e += std::string(" -vf setfield=") + (c.bottomFirst ? "bff" : "tff") + " -flags +ildct+ilme";
    if (!c.h264) e += c.bottomFirst ? " -top 0" : " -top 1";
  }
  return e + " -pix_fmt yuv420p -f " + (c.h264 ? "h264" : "mpeg2video");
}

// One decoded 4:2:0 picture of FFmpeg's.
struct Planes {
  const BYTE* y;
  const BYTE* u;
  const BYTE* v;
  size_t width, height, chromaWidth, chromaHeight;
};

// Compares one NV12 or YV12 sample (lines `stride` apart, `lines` luma lines) with the
// reference picture, or with one of its fields (`field` 0 top, 1 bottom; -1 the whole picture).
// A field owns every second chroma line of the picture, so the bottom field of a picture with
// an odd number of chroma lines has one less. Returns what differs first, or nothing.
std::string ComparePicture(const std::vector<BYTE>& sample, size_t stride, size_t width,
                           size_t lines, const Planes& ref, int field, bool yv12) {
  const size_t step = field < 0 ? 1 : 2, first = field < 0 ? 0 : size_t(field);
  for (size_t y = 0; y < lines; ++y) {
    if (memcmp(sample.data() + y * stride, ref.y + (step * y + first) * ref.width, width) != 0)
      return "luma line " + std::to_string(y);
  }
  size_t chromaLines = (lines + 1) / 2;
  if (field >= 0) chromaLines = std::min(chromaLines, (ref.chromaHeight + 1 - first) / 2);
  const BYTE* chroma = sample.data() + stride * lines;
  // NV12: Cb Cr pairs in lines of `stride`; YV12: the V plane, then the U plane, in lines of
  // half a line.
  const size_t planeStride = stride / 2, uOffset = planeStride * ((lines + 1) / 2);
  for (size_t k = 0; k < chromaLines; ++k) {
    const size_t row = (step * k + first) * ref.chromaWidth;
    for (size_t j = 0; j < ref.chromaWidth; ++j) {
      const BYTE u = yv12 ? chroma[uOffset + k * planeStride + j] : chroma[k * stride + 2 * j];
      const BYTE v = yv12 ? chroma[k * planeStride + j] : chroma[k * stride + 2 * j + 1];
      if (u != ref.u[row + j] || v != ref.v[row + j])
        return "chroma line " + std::to_string(k) + " pair " + std::to_string(j);
    }
  }
  return {};
}

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.clip.name << (c.yv12 ? " YV12" : " NV12") << (c.copy ? " copy" : " no-copy")
      << (c.weave ? " weave" : "") << (c.keepsFrameType ? " frame type kept" : "");
}

// A clip and FFmpeg's decode of it, made once per clip for every case that uses it.
struct Encoded {
  std::vector<BYTE> stream, frames;
};

const Encoded* EncodedClip(const SizeClip& clip, const std::string& scratch) {
  static std::map<std::string, Encoded> made;
  if (auto it = made.find(clip.name); it != made.end()) return &it->second;
  const std::string stream = scratch + "/clip", reference = scratch + "/reference.yuv";
  const std::string size = std::to_string(clip.width) + "x" + std::to_string(clip.height);
  if (std::system(("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=" + size +
                   ":rate=25 -frames:v 4 " + Encoder(clip) + " " + stream)
                      .c_str()) != 0 ||
      std::system(
          ("ffmpeg -loglevel error -y -i " + stream + " -f rawvideo -pix_fmt yuv420p " + reference)
              .c_str()) != 0) {
    return nullptr;
  }
  return &(made[clip.name] = Encoded{ReadBytes(stream), ReadBytes(reference)});
}

class SizeTest : public FilterTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizeTest, PicturesEqualFfmpegsDecodeCroppedToTheDeclaredSize) {
  const SizeCase& c = GetParam();
  if (c.copy) {
    ASSERT_TRUE(krvn::emu::LoadProfile("config_word = 0x40\n"));
  }
  const Encoded* encoded = EncodedClip(c.clip, dir_);
  ASSERT_NE(encoded, nullptr) << "FFmpeg could not make or decode the clip";
  const std::vector<BYTE>& data = encoded->stream;
  const std::vector<BYTE>& frames = encoded->frames;
  const size_t w = size_t(c.clip.width), h = size_t(c.clip.height);
  const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  const size_t frameBytes = w * h + 2 * cw * ch;
  ASSERT_GT(frames.size(), 0u);
  const size_t count = frames.size() / frameBytes;

  std::vector<BYTE> block = VideoInfo2Block(c.clip.width, c.clip.height, 4, 3);
  block.resize(std::max(sizeof(MPEG2VIDEOINFO), block.size()));
  BuildGraph(InputType(c.clip.h264 ? MEDIASUBTYPE_H264 : MEDIASUBTYPE_MPEG2_VIDEO,
                       FORMAT_MPEG2Video, block),
             c.yv12 ? MEDIASUBTYPE_YV12 : MEDIASUBTYPE_NV12);
  if (c.weave) ReconnectSinkAs(L"Overlay Mixer2");
  if (c.keepsFrameType) {
    sink_->ActLikeThePlatformsRenderers();
    graph_->Disconnect(filter_->OutputPin());
    graph_->Disconnect(sink_->Pin());
    ASSERT_EQ(graph_->ConnectDirect(filter_->OutputPin(), sink_->Pin(), nullptr), S_OK);
  }
  sink_->KeepData(true);
  ASSERT_EQ(control_->Run(), S_OK);
  const size_t chunk = 65536;
  for (size_t at = 0; at < data.size(); at += chunk) {
    const LONG n = static_cast<LONG>(std::min(chunk, data.size() - at));
    ASSERT_EQ(Send(data.data() + at, n, 10000000, 10000001, at == 0, at == 0), S_OK);
  }
  source_->Pin()->DeliverEndOfStream();
  ASSERT_TRUE(sink_->WaitForEndOfStream(20000));

  const bool fields = c.clip.interlaced && !c.weave && !c.keepsFrameType;
  // FFmpeg decodes the 1088 coded lines where the clip has them; the filter declares 1080.
  const size_t declaredHeight = (h == 1088 ? 1080 : h) / (fields ? 2 : 1);
  const CMediaType type = sink_->ConnectionType();
  const auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(type.pbFormat);
  const size_t stride = size_t(vih->bmiHeader.biWidth);
  const size_t declaredWidth =
      vih->rcTarget.right > 0 ? size_t(vih->rcTarget.right - vih->rcTarget.left) : stride;
  ASSERT_EQ(declaredWidth, w);
  ASSERT_GE(stride, w + (w & 1)) << "the chroma pairs of a line need an even stride";
  ASSERT_EQ(size_t(vih->bmiHeader.biHeight), declaredHeight);
  const size_t image = stride * (declaredHeight + (declaredHeight + 1) / 2);
  EXPECT_EQ(vih->bmiHeader.biSizeImage, image);

  const auto samples = sink_->Samples();
  ASSERT_EQ(samples.size(), fields ? 2 * count : count);
  for (size_t i = 0; i < samples.size(); ++i) {
    const size_t frame = fields ? i / 2 : i;
    const BYTE* f = frames.data() + frame * frameBytes;
    const Planes ref{f, f + w * h, f + w * h + cw * ch, w, h, cw, ch};
    ASSERT_EQ(samples[i].data.size(), image) << "picture " << i;
    // A bottom-field-first picture's bottom field comes first; a woven frame has the top
    // field on the even lines whatever the order.
    const int field = fields ? int(i % 2) ^ int(c.clip.bottomFirst) : -1;
    const std::string diff =
        ComparePicture(samples[i].data, stride, w, declaredHeight, ref, field, c.yv12);
    ASSERT_EQ(diff, "") << "picture " << i;
    if (c.clip.interlaced) {
      EXPECT_EQ((samples[i].typeSpecificFlags & AM_VIDEO_FLAG_FIELD1FIRST) != 0,
                !c.clip.bottomFirst)
          << "picture " << i;
    }
  }
  // The frame type it was connected with serves the woven frames, unless their size differs
  // (1088 coded lines are declared as 1080): then the new frame type comes with a sample.
  if (c.keepsFrameType) {
    EXPECT_EQ(sink_->TypedSamples(), h == 1088 ? 1 : 0);
  }
}

std::vector<SizeCase> SizeCases() {
  const SizeClip clips[] = {
      {"Mpeg2_704x480", false, 704, 480, false},
      {"Mpeg2_720x486i", false, 720, 486, true},  // fields of 243 lines
      {"Mpeg2_854x480i", false, 854, 480, true},  // a line of 2 mod 4 bytes
      {"Mpeg2_1366x768", false, 1366, 768, false},
      {"H264_1440x1080i", true, 1440, 1080, true},  // reported with its 1088 coded lines
      {"Mpeg2_719x481", false, 719, 481, false},    // odd width and height
      {"Mpeg2_1920x1088", false, 1920, 1088, false},
      {"Mpeg2_1920x1088i", false, 1920, 1088, true},
      {"H264_1920x1080", true, 1920, 1080, false},
      {"Mpeg2_720x480i_Bff", false, 720, 480, true, true},
      {"H264_1920x1080i_Bff", true, 1920, 1080, true, true},
      {"Mpeg2_720x486i_Bff", false, 720, 486, true, true},
  };
  std::vector<SizeCase> cases;
  for (const SizeClip& clip : clips) {
    // YV12 where the chroma planes' lines and offsets depend on the odd sizes.
    const bool odd = clip.width % 2 == 1 || clip.height % 4 != 0;
    for (bool yv12 : {false, true}) {
      if (yv12 && !odd) continue;
      for (bool copy : {false, true}) {
        cases.push_back({clip, copy, false, yv12});
        if (clip.interlaced) cases.push_back({clip, copy, true, yv12});
        if (clip.interlaced && !yv12) cases.push_back({clip, copy, false, yv12, true});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Sizes, SizeTest, ::testing::ValuesIn(SizeCases()), [](const auto& info) {
  const SizeCase& c = info.param;
  return std::string(c.clip.name) + (c.yv12 ? "_YV12" : "") + (c.copy ? "_Copy" : "_NoCopy") +
         (c.weave ? "_Weave" : "") + (c.keepsFrameType ? "_FrameTypeKept" : "");
});

}  // namespace
}  // namespace krvn::filter::testing
