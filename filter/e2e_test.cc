// Real streams through the whole filter: a clip made with FFmpeg is fed to the input pin in
// chunks, the emulated board decodes it, and the pictures that reach the sink must equal
// FFmpeg's own decode of the clip.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "filter/filter_test_support.h"

namespace krvn::filter::testing {
namespace {

std::vector<BYTE> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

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
  const std::vector<BYTE> data = ReadAll(stream);
  const std::vector<BYTE> frames = ReadAll(reference);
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

}  // namespace
}  // namespace krvn::filter::testing
