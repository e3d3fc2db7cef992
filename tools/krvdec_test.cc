// Whole-process tests of krvdec and krvreg: each test registers the filter into a registry of
// its own, with a board directory of its own, decodes a sample clip through the graph and
// compares what it wrote with FFmpeg's decode of the same file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using krvn::testing::kWaitDeadline;
using krvn::testing::ReadFile;
using krvn::testing::WaitUntil;

// Pair of picture i as the clip generator writes it (tools/clipgen/clipgen.cc).
uint8_t OddParity(uint8_t c) {
  c &= 0x7F;
  return __builtin_popcount(c) % 2 == 0 ? c | 0x80 : c;
}
std::vector<uint8_t> ExpectedPairs(int pictures) {
  std::vector<uint8_t> pairs;
  for (int i = 0; i < pictures; ++i) {
    pairs.push_back(OddParity(static_cast<uint8_t>(0x41 + i % 26)));
    pairs.push_back(OddParity(static_cast<uint8_t>(0x61 + (i / 26) % 26)));
  }
  return pairs;
}

struct Y4m {
  int width = 0, height = 0;
  std::string header;
  std::vector<std::string> frames;
};

Y4m ReadY4m(const fs::path& path) {
  Y4m y;
  const std::string data = ReadFile(path);
  const size_t end = data.find('\n');
  if (end == std::string::npos) return y;
  y.header = data.substr(0, end);
  std::sscanf(y.header.c_str(), "YUV4MPEG2 W%d H%d", &y.width, &y.height);
  const bool c422 = y.header.find("C422") != std::string::npos;
  const size_t frameBytes = size_t(y.width) * y.height * (c422 ? 2 : 3) / (c422 ? 1 : 2);
  for (size_t pos = end + 1; pos + 6 + frameBytes <= data.size(); pos += 6 + frameBytes) {
    if (data.compare(pos, 6, "FRAME\n") != 0) break;
    y.frames.push_back(data.substr(pos + 6, frameBytes));
  }
  return y;
}

struct TimedSample {
  bool timed;
  int64_t start, stop;
  unsigned typeFlags;
};

std::vector<TimedSample> ReadTimestamps(const fs::path& path) {
  std::vector<TimedSample> samples;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    TimedSample s = {};
    long long a = 0, b = 0;
    unsigned flags = 0, sampleFlags = 0;
    if (std::sscanf(line.c_str(), "%lld %lld 0x%x 0x%x", &a, &b, &flags, &sampleFlags) == 4) {
      s = {true, a, b, flags};
    } else if (std::sscanf(line.c_str(), "- - 0x%x", &flags) == 1) {
      s = {false, 0, 0, flags};
    } else {
      continue;
    }
    samples.push_back(s);
  }
  return samples;
}

std::vector<uint8_t> ReadSccPairs(const fs::path& path, std::string* first) {
  std::vector<uint8_t> pairs;
  std::ifstream in(path);
  std::string line;
  std::getline(in, *first);
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::istringstream words(line.substr(tab + 1));
    std::string word;
    while (words >> word) {
      const unsigned v = std::stoul(word, nullptr, 16);
      pairs.push_back(uint8_t(v >> 8));
      pairs.push_back(uint8_t(v));
    }
  }
  return pairs;
}

class KrvdecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "board");
    setenv("KRVN_BOARD_DIR", (dir_ / "board").c_str(), 1);
    unsetenv("KRVN_BOARD");
  }

  // Runs a command; returns its exit code, with its output in output_.
  int Run(const std::string& command) {
    const fs::path log = dir_ / "output.txt";
    const int status = std::system((command + " >" + log.string() + " 2>&1").c_str());
    output_ = ReadFile(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Register() {
    ASSERT_EQ(Run(std::string(KRVREG) + " register " + KRVN_FILTER_PATH), 0) << output_;
  }
  std::string Sample(const std::string& name) { return std::string(KRVN_SAMPLES) + "/" + name; }
  // FFmpeg's own decode as planar 4:2:0, frame by frame.
  std::vector<std::string> Reference(const std::string& input, int width, int height,
                                     const std::string& seek = "") {
    const fs::path out = dir_ / "reference.yuv";
    EXPECT_EQ(Run("ffmpeg -v error -nostdin " + seek + " -i " + input +
                  " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y " + out.string()),
              0)
        << output_;
    const std::string data = ReadFile(out);
    const size_t frameBytes = size_t(width) * height * 3 / 2;
    std::vector<std::string> frames;
    for (size_t pos = 0; pos + frameBytes <= data.size(); pos += frameBytes) {
      frames.push_back(data.substr(pos, frameBytes));
    }
    return frames;
  }

  krvn::testing::TempDir temp_{"krvdec_test"};
  const fs::path dir_ = temp_.path();
  krvn::testing::TempRegistry registry_{temp_.path()};
  std::string output_;
};

struct DecodeCase {
  const char* name;
  const char* sample;
  const char* options;
  bool chroma422;
  bool fieldSamples;  // the decoder sends one field per sample
  int rateNum, rateDen;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class KrvdecDecodeTest : public KrvdecTest, public ::testing::WithParamInterface<DecodeCase> {};

// 4:2:2 pictures: the board repeats each 4:2:0 chroma line on the two lines it covers (within a
// field when it sends fields), so each output line's chroma is a reference chroma line.
std::string Expected422(const std::string& ref420, int w, int h, bool fields) {
  const uint8_t* y = reinterpret_cast<const uint8_t*>(ref420.data());
  const uint8_t* u = y + size_t(w) * h;
  const uint8_t* v = u + size_t(w / 2) * (h / 2);
  std::string out(ref420.substr(0, size_t(w) * h));
  std::string cu, cv;
  for (int line = 0; line < h; ++line) {
    const int row = fields ? 2 * ((line >> 1) / 2) + (line & 1) : line / 2;
    cu.append(reinterpret_cast<const char*>(u + size_t(row) * (w / 2)), w / 2);
    cv.append(reinterpret_cast<const char*>(v + size_t(row) * (w / 2)), w / 2);
  }
  return out + cu + cv;
}

TEST_P(KrvdecDecodeTest, PicturesCaptionsAndTimesMatchTheStream) {
  const DecodeCase& c = GetParam();
  Register();
  const fs::path y4m = dir_ / "out.y4m", scc = dir_ / "out.scc", times = dir_ / "times.txt";
  ASSERT_EQ(
      Run(std::string(KRVDEC) + " " + Sample(c.sample) + " " + c.options + " -o " + y4m.string() +
          " --captions " + scc.string() + " --timestamps " + times.string() + " --quiet"),
      0)
      << output_;
  EXPECT_NE(output_.find("EC_COMPLETE 1"), std::string::npos) << output_;

  const Y4m out = ReadY4m(y4m);
  ASSERT_GT(out.width, 0) << out.header;
  EXPECT_EQ(out.header.find("C422") != std::string::npos, c.chroma422) << out.header;
  const std::vector<std::string> ref = Reference(Sample(c.sample), out.width, out.height);
  ASSERT_EQ(out.frames.size(), ref.size());
  for (size_t i = 0; i < ref.size(); ++i) {
    const std::string expected =
        c.chroma422 ? Expected422(ref[i], out.width, out.height, c.fieldSamples) : ref[i];
    ASSERT_TRUE(out.frames[i] == expected) << "picture " << i << " differs";
  }

  // Caption packets carry twelve pairs; the pairs of the last, incomplete packet stay behind.
  std::string first;
  const std::vector<uint8_t> pairs = ReadSccPairs(scc, &first);
  EXPECT_EQ(first, "Scenarist_SCC V1.0");
  const int packets = int(ref.size()) / 12;
  EXPECT_EQ(pairs, ExpectedPairs(packets * 12));

  // One sample per picture, or two fields per picture, each following the stream's frame times.
  const std::vector<TimedSample> samples = ReadTimestamps(times);
  ASSERT_EQ(samples.size(), ref.size() * (c.fieldSamples ? 2 : 1));
  const int64_t frame = 10000000LL * c.rateDen / c.rateNum;
  const int64_t step = c.fieldSamples ? frame / 2 : frame;
  ASSERT_TRUE(samples[0].timed);
  EXPECT_EQ(samples[0].start, 0);  // the stream's first time
  for (size_t i = 0; i < samples.size(); ++i) {
    ASSERT_TRUE(samples[i].timed) << i;
    EXPECT_NEAR(samples[i].start, samples[0].start + int64_t(i) * step, 2 + int64_t(i)) << i;
    EXPECT_NEAR(samples[i].stop - samples[i].start, step, 2) << i;
    if (c.fieldSamples) {
      EXPECT_EQ(samples[i].typeFlags & 3, i % 2 == 0 ? 1u : 2u) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, KrvdecDecodeTest,
    ::testing::Values(
        DecodeCase{"Mpeg2Nv12", "mpeg2-480i.ts", "", false, true, 30000, 1001},
        DecodeCase{"Mpeg2Yv12", "mpeg2-480i.ts", "--format yv12", false, true, 30000, 1001},
        DecodeCase{"Mpeg2Yuy2", "mpeg2-480i.ts", "--format yuy2", true, true, 30000, 1001},
        DecodeCase{"H264ProgressiveNv12", "h264-720p.mp4", "", false, false, 25, 1},
        DecodeCase{"H264ProgressiveUyvy", "h264-720p.mp4", "--format uyvy", true, false, 25, 1},
        DecodeCase{"H264InterlacedNv12", "h264-1080i.mkv", "", false, true, 25, 1},
        DecodeCase{"H264InterlacedWeave", "h264-1080i.mkv", "--weave", false, false, 25, 1},
        // The source converts to start codes instead of the decoder (AVC1 above).
        DecodeCase{"H264StartCodesFromMp4", "h264-720p.mp4", "--start-codes", false, false, 25, 1},
        DecodeCase{"H264StartCodesFromMkv", "h264-1080i.mkv", "--start-codes", false, true, 25, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Interlaced streams of either field order, through both sources and every way the decoder
// hands out fields (one per sample, or woven by the decoder itself): each frame is FFmpeg's
// decode of the same file, the top field on the even lines, and the header says the order of
// the pictures.
struct FieldOrderCase {
  const char* name;
  const char* file;    // its extension chooses the container
  const char* encode;  // FFmpeg's source and encoder options
  const char* options;
  bool copy;  // copy retrieval (the board writes into the sample)
  char order;
};

void PrintTo(const FieldOrderCase& c, std::ostream* os) { *os << c.name; }

class KrvdecFieldOrderTest : public KrvdecTest,
                             public ::testing::WithParamInterface<FieldOrderCase> {};

TEST_P(KrvdecFieldOrderTest, FramesAreFfmpegsWhateverTheFieldOrder) {
  const FieldOrderCase& c = GetParam();
  Register();
  if (c.copy) {
    std::ofstream(dir_ / "board.txt") << "config_word = 0x40\n";
    setenv("KRVN_BOARD", (dir_ / "board.txt").c_str(), 1);
  }
  const fs::path clip = dir_ / c.file, y4m = dir_ / "out.y4m";
  ASSERT_EQ(
      Run("ffmpeg -v error -nostdin -f lavfi -i " + std::string(c.encode) + " -y " + clip.string()),
      0)
      << output_;
  ASSERT_EQ(Run(std::string(KRVDEC) + " " + clip.string() + " " + c.options + " -o " +
                y4m.string() + " --quiet"),
            0)
      << output_;
  const Y4m out = ReadY4m(y4m);
  EXPECT_NE(out.header.find(std::string(" I") + c.order + " "), std::string::npos) << out.header;
  EXPECT_FALSE(fs::exists(dir_ / "out-2.y4m"));
  const std::vector<std::string> ref = Reference(clip.string(), out.width, out.height);
  ASSERT_EQ(out.frames.size(), ref.size());
  for (size_t i = 0; i < ref.size(); ++i) ASSERT_TRUE(out.frames[i] == ref[i]) << "picture " << i;
}

const char kMpeg2BffEs[] =
    "testsrc2=size=720x480:rate=30000/1001 -frames:v 6 -vf setfield=bff -c:v mpeg2video "
    "-flags +ilme+ildct -top 0 -g 6 -bf 1 -f mpeg2video";
const char kMpeg2TffEs[] =
    "testsrc2=size=720x480:rate=30000/1001 -frames:v 6 -vf setfield=tff -c:v mpeg2video "
    "-flags +ilme+ildct -top 1 -g 6 -bf 1 -f mpeg2video";
const char kMpeg2Bff1080Ts[] =
    "testsrc2=size=1920x1080:rate=30000/1001 -frames:v 4 -vf setfield=bff -c:v mpeg2video "
    "-flags +ilme+ildct -top 0 -g 4 -bf 1";
const char kH264Bff1080Es[] =
    "testsrc2=size=1920x1080:rate=25 -frames:v 4 -vf setfield=bff -c:v libx264 -preset "
    "ultrafast -flags +ildct+ilme -pix_fmt yuv420p -f h264";
const char kH264Bff1080Mkv[] =
    "testsrc2=size=1920x1080:rate=25 -frames:v 4 -vf setfield=bff -c:v libx264 -preset "
    "ultrafast -flags +ildct+ilme -pix_fmt yuv420p";
const char kH264Tff480Es[] =
    "testsrc2=size=720x480:rate=30000/1001 -frames:v 6 -vf setfield=tff -c:v libx264 -preset "
    "ultrafast -flags +ildct+ilme -pix_fmt yuv420p -f h264";
const char kH264Bff480Mkv[] =
    "testsrc2=size=720x480:rate=30000/1001 -frames:v 6 -vf setfield=bff -c:v libx264 -preset "
    "ultrafast -flags +ildct+ilme -pix_fmt yuv420p";

INSTANTIATE_TEST_SUITE_P(
    Streams, KrvdecFieldOrderTest,
    ::testing::Values(
        FieldOrderCase{"Mpeg2Bff480EsNoCopy", "a.m2v", kMpeg2BffEs, "--source es", false, 'b'},
        FieldOrderCase{"Mpeg2Bff480EsCopy", "a.m2v", kMpeg2BffEs, "--source es", true, 'b'},
        FieldOrderCase{"Mpeg2Bff480EsWeave", "a.m2v", kMpeg2BffEs, "--source es --weave", false,
                       'b'},
        FieldOrderCase{"Mpeg2Tff480EsWeave", "a.m2v", kMpeg2TffEs, "--source es --weave", true,
                       't'},
        FieldOrderCase{"Mpeg2Bff480AvNoCopy", "a.m2v", kMpeg2BffEs, "", false, 'b'},
        FieldOrderCase{"Mpeg2Bff1080AvWeave", "a.ts", kMpeg2Bff1080Ts, "--weave", false, 'b'},
        FieldOrderCase{"Mpeg2Bff1080AvCopy", "a.ts", kMpeg2Bff1080Ts, "", true, 'b'},
        FieldOrderCase{"H264Bff1080EsNoCopy", "a.h264", kH264Bff1080Es, "--source es", false, 'b'},
        FieldOrderCase{"H264Bff1080EsWeave", "a.h264", kH264Bff1080Es, "--source es --weave", true,
                       'b'},
        FieldOrderCase{"H264Bff1080AvCopy", "a.mkv", kH264Bff1080Mkv, "", true, 'b'},
        FieldOrderCase{"H264Tff480EsCopy", "a.h264", kH264Tff480Es, "--source es", true, 't'},
        FieldOrderCase{"H264Bff480AvWeave", "a.mkv", kH264Bff480Mkv, "--weave", false, 'b'}),
    [](const auto& info) { return std::string(info.param.name); });

// Elementary streams: no container, so no times, B pictures, 29.97 fps interlaced, and the
// caption layout of a broadcast (pop-on captions on CC1 among field 2 and DTVCC data).
class KrvdecElementaryStreamTest : public KrvdecTest,
                                   public ::testing::WithParamInterface<const char*> {};

// The source times the access units from the stream's own frame rate, in display order: the
// decoder's fields follow each other half a frame apart from 0, whatever the decoding speed.
TEST_P(KrvdecElementaryStreamTest, PicturesFollowTheStreamsFrameRate) {
  Register();
  const fs::path y4m = dir_ / "out.y4m", times = dir_ / "times.txt";
  ASSERT_EQ(Run(std::string(KRVDEC) + " " + Sample(GetParam()) + " -o " + y4m.string() +
                " --timestamps " + times.string() + " --quiet"),
            0)
      << output_;
  const Y4m out = ReadY4m(y4m);
  const std::vector<std::string> ref = Reference(Sample(GetParam()), out.width, out.height);
  ASSERT_EQ(out.frames.size(), ref.size());
  for (size_t i = 0; i < ref.size(); ++i) {
    ASSERT_TRUE(out.frames[i] == ref[i]) << "picture " << i << " differs";
  }
  const std::vector<TimedSample> samples = ReadTimestamps(times);
  ASSERT_EQ(samples.size(), 2 * ref.size());
  const int64_t field = 10000000LL * 1001 / 30000 / 2;
  for (size_t i = 0; i < samples.size(); ++i) {
    ASSERT_TRUE(samples[i].timed) << i;
    EXPECT_NEAR(samples[i].start, int64_t(i) * field, 2 + int64_t(i)) << i;
    EXPECT_NEAR(samples[i].stop - samples[i].start, field, 2) << i;
    EXPECT_EQ(samples[i].typeFlags & 3, i % 2 == 0 ? 1u : 2u) << i;
  }
}

struct Cue {
  int64_t startMs, endMs;
  std::string text;
};

std::vector<Cue> ReadSrt(const fs::path& path) {
  std::vector<Cue> cues;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    int h1, m1, s1, ms1, h2, m2, s2, ms2;
    if (std::sscanf(line.c_str(), "%d:%d:%d,%d --> %d:%d:%d,%d", &h1, &m1, &s1, &ms1, &h2, &m2, &s2,
                    &ms2) != 8) {
      continue;
    }
    Cue cue{((h1 * 60 + m1) * 60 + s1) * 1000LL + ms1, ((h2 * 60 + m2) * 60 + s2) * 1000LL + ms2,
            ""};
    while (std::getline(in, line) && !line.empty()) cue.text += line + "\n";
    cues.push_back(cue);
  }
  return cues;
}

// Our SCC, read by FFmpeg's SCC reader, gives the captions that FFmpeg's own caption decoder
// finds in the stream: the same texts at the same times, to within a frame. Only the Line 21
// field 1 pairs reach the SCC, each at the time of the picture it came with; time codes are
// drop-frame.
TEST_P(KrvdecElementaryStreamTest, SccReadsLikeFfmpegsOwnCaptionDecode) {
  Register();
  const fs::path scc = dir_ / "out.scc", got = dir_ / "got.srt";
  const fs::path ref = dir_ / "ref.mkv", want = dir_ / "want.srt";
  ASSERT_EQ(Run(std::string(KRVDEC) + " " + Sample(GetParam()) + " --captions " + scc.string() +
                " --quiet"),
            0)
      << output_;
  const std::string text = ReadFile(scc);
  EXPECT_NE(text.find(";"), std::string::npos) << text;
  EXPECT_EQ(text.find("\t8080"), std::string::npos) << text;
  ASSERT_EQ(Run("ffmpeg -v error -nostdin -i " + scc.string() + " -f srt -y " + got.string()), 0)
      << output_;
  // FFmpeg's movie source cannot time an H.264 elementary stream, so ffmpeg times the pictures
  // (from the frame rate, in display order) and hands their caption data to an MPEG-2 encoder,
  // whose stream the movie source then decodes with its captions.
  ASSERT_EQ(Run("ffmpeg -v error -nostdin -i " + Sample(GetParam()) +
                " -c:v mpeg2video -q:v 20 -a53cc 1 -y " + ref.string()),
            0)
      << output_;
  ASSERT_EQ(Run("ffmpeg -v error -nostdin -f lavfi -i \"movie=" + ref.string() +
                "[out0+subcc]\" -map 0:1 -f srt -y " + want.string()),
            0)
      << output_;
  const std::vector<Cue> cues = ReadSrt(got), wanted = ReadSrt(want);
  ASSERT_EQ(wanted.size(), 3u) << ReadFile(want);
  ASSERT_EQ(cues.size(), wanted.size()) << ReadFile(got);
  const int64_t frameMs = 1001 / 30 + 1;
  for (size_t i = 0; i < cues.size(); ++i) {
    EXPECT_EQ(cues[i].text, wanted[i].text) << i;
    EXPECT_NEAR(cues[i].startMs, wanted[i].startMs, frameMs) << i;
    EXPECT_NEAR(cues[i].endMs, wanted[i].endMs, frameMs) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, KrvdecElementaryStreamTest,
                         ::testing::Values("mpeg2-480i-cc.m2v", "h264-480i-cc.h264"),
                         [](const auto& info) {
                           return std::string(info.param).find("h264") == 0 ? "H264" : "Mpeg2";
                         });

TEST_F(KrvdecTest, RawOutputIsTheSamplesWithoutPadding) {
  Register();
  const fs::path raw = dir_ / "out.yuv", ref = dir_ / "ref.yuv";
  ASSERT_EQ(
      Run(std::string(KRVDEC) + " " + Sample("h264-720p.mp4") + " -o " + raw.string() + " --quiet"),
      0)
      << output_;
  ASSERT_EQ(Run("ffmpeg -v error -nostdin -i " + Sample("h264-720p.mp4") +
                " -fps_mode passthrough -f rawvideo -pix_fmt nv12 -y " + ref.string()),
            0);
  const std::string got = ReadFile(raw), want = ReadFile(ref);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST_F(KrvdecTest, DoubleRateStampsHalfFrameDurations) {
  Register();
  const fs::path times = dir_ / "times.txt";
  ASSERT_EQ(Run(std::string(KRVDEC) + " " + Sample("h264-720p.mp4") + " --rate 2 --timestamps " +
                times.string() + " --quiet"),
            0)
      << output_;
  const std::vector<TimedSample> samples = ReadTimestamps(times);
  ASSERT_EQ(samples.size(), 75u);
  // Fast play: each picture lasts its input frame time divided by the speed (25 fps: 40 ms).
  int halved = 0, timed = 0;
  for (const TimedSample& s : samples) {
    if (!s.timed) continue;
    ++timed;
    if (s.stop - s.start == 200000) ++halved;
  }
  EXPECT_GE(timed, 70);
  EXPECT_GE(halved, timed - 2);
}

TEST_F(KrvdecTest, RealtimeFromALaterStartRendersTheRestOfTheClip) {
  Register();
  const fs::path y4m = dir_ / "out.y4m";
  // Key frames every 15 pictures (0.6 s): 2.0 s starts at the key frame at 1.8 s.
  ASSERT_EQ(Run(std::string(KRVDEC) + " " + Sample("h264-720p.mp4") + " --realtime --start 2 -o " +
                y4m.string() + " --quiet"),
            0)
      << output_;
  const Y4m out = ReadY4m(y4m);
  const std::vector<std::string> ref = Reference(Sample("h264-720p.mp4"), 1280, 720);
  ASSERT_EQ(ref.size(), 75u);
  // A renderer that falls behind on a loaded machine makes the decoder skip pictures (quality
  // notifications): what is written is the clip from 1.8 s on, in order, perhaps with gaps.
  ASSERT_LE(out.frames.size(), 30u);
  ASSERT_GE(out.frames.size(), 20u);
  ASSERT_TRUE(out.frames[0] == ref[45]);
  size_t next = 45;
  for (size_t i = 0; i < out.frames.size(); ++i) {
    while (next < ref.size() && !(out.frames[i] == ref[next])) ++next;
    ASSERT_LT(next, ref.size()) << "picture " << i << " is not a picture of the clip in order";
    ++next;
  }
}

// The elementary stream of each sample, read by our own source (--source es), gives the decoder
// what the demuxer gives it: the same pictures, FFmpeg's, with times at the stream's frame rate.
TEST_F(KrvdecTest, ElementaryStreamSourceDecodesAsTheDemuxerDoes) {
  Register();
  struct Case {
    const char* sample;
    const char* extract;
    bool fieldSamples;
    int rateNum, rateDen;
  };
  const Case cases[] = {
      {"mpeg2-480i.ts", "-c copy -f mpeg2video", true, 30000, 1001},
      {"h264-720p.mp4", "-c copy -bsf:v h264_mp4toannexb -f h264", false, 25, 1},
      {"h264-1080i.mkv", "-c copy -bsf:v h264_mp4toannexb -f h264", true, 25, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    const fs::path es = dir_ / "clip.es", viaEs = dir_ / "es.y4m", viaAv = dir_ / "av.y4m";
    const fs::path times = dir_ / "times.txt";
    ASSERT_EQ(Run("ffmpeg -v error -nostdin -i " + Sample(c.sample) + " " + c.extract + " -y " +
                  es.string()),
              0)
        << output_;
    ASSERT_EQ(Run(std::string(KRVDEC) + " " + es.string() + " --source es -o " + viaEs.string() +
                  " --timestamps " + times.string() + " --quiet"),
              0)
        << output_;
    EXPECT_NE(output_.find("EC_COMPLETE 1"), std::string::npos) << output_;
    ASSERT_EQ(Run(std::string(KRVDEC) + " " + es.string() + " -o " + viaAv.string() + " --quiet"),
              0)
        << output_;
    const Y4m mine = ReadY4m(viaEs), theirs = ReadY4m(viaAv);
    const std::vector<std::string> ref = Reference(Sample(c.sample), mine.width, mine.height);
    ASSERT_FALSE(ref.empty());
    ASSERT_EQ(mine.frames.size(), ref.size());
    ASSERT_EQ(theirs.frames.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) {
      ASSERT_TRUE(mine.frames[i] == ref[i]) << "picture " << i << " differs";
      ASSERT_TRUE(mine.frames[i] == theirs.frames[i]) << "picture " << i << " differs";
    }
    const std::vector<TimedSample> samples = ReadTimestamps(times);
    ASSERT_EQ(samples.size(), ref.size() * (c.fieldSamples ? 2 : 1));
    const int64_t frame = 10000000LL * c.rateDen / c.rateNum;
    const int64_t step = c.fieldSamples ? frame / 2 : frame;
    for (size_t i = 0; i < samples.size(); ++i) {
      ASSERT_TRUE(samples[i].timed) << i;
      EXPECT_NEAR(samples[i].start, int64_t(i) * step, 2 + int64_t(i)) << i;
    }
  }
}

// A start position in an elementary stream: the stream starts at the key frame shown at or
// before it (key frames every 15 pictures: 2.0 s starts at 1.8 s) and runs to the end.
TEST_F(KrvdecTest, ElementaryStreamSourceStartsAtTheKeyFrameBeforeThePosition) {
  Register();
  const fs::path es = dir_ / "clip.h264", y4m = dir_ / "out.y4m", times = dir_ / "times.txt";
  ASSERT_EQ(Run("ffmpeg -v error -nostdin -i " + Sample("h264-720p.mp4") +
                " -c copy -bsf:v h264_mp4toannexb -f h264 -y " + es.string()),
            0)
      << output_;
  ASSERT_EQ(Run(std::string(KRVDEC) + " " + es.string() + " --source es --start 2 -o " +
                y4m.string() + " --timestamps " + times.string() + " --quiet"),
            0)
      << output_;
  const Y4m out = ReadY4m(y4m);
  const std::vector<std::string> ref = Reference(Sample("h264-720p.mp4"), 1280, 720);
  ASSERT_EQ(ref.size(), 75u);
  ASSERT_EQ(out.frames.size(), 30u);
  for (size_t i = 0; i < out.frames.size(); ++i) {
    ASSERT_TRUE(out.frames[i] == ref[45 + i]) << "picture " << i << " differs";
  }
  // Times count from the segment's start, the key frame.
  const std::vector<TimedSample> samples = ReadTimestamps(times);
  ASSERT_EQ(samples.size(), 30u);
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i].start, int64_t(i) * 400000);
}

// A start position in any container lands on the key frame shown at or before it, which the
// clip's groups of pictures put where FFmpeg says: its pictures from that key frame on, each
// FFmpeg's. Program and transport streams have no index: a timestamp seek there lands by time.
struct StartCase {
  const char* name;
  const char* encode;  // FFmpeg's options after the test pattern
  const char* file;
  const char* start;
  size_t key;  // the key frame's place among the pictures in display order
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class KrvdecStartTest : public KrvdecTest, public ::testing::WithParamInterface<StartCase> {
 protected:
  // The place in display order of the last key frame shown at or before `seconds` from the
  // first picture, as FFmpeg decodes the file.
  size_t FfmpegKeyFrame(const std::string& input, double seconds) {
    // An elementary stream has no times: its pictures follow each other at its frame rate.
    EXPECT_EQ(Run("ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate "
                  "-of csv=p=0 " +
                  input),
              0)
        << output_;
    int rateNum = 0, rateDen = 0;
    EXPECT_EQ(std::sscanf(output_.c_str(), "%d/%d", &rateNum, &rateDen), 2) << output_;
    EXPECT_EQ(Run("ffprobe -v error -select_streams v:0 -show_entries "
                  "frame=key_frame,best_effort_timestamp_time -of csv=p=0 " +
                  input),
              0)
        << output_;
    std::istringstream lines(output_);
    std::string line;
    double first = -1;
    size_t index = 0, key = SIZE_MAX;
    while (std::getline(lines, line)) {
      int isKey = 0;
      double time = 0;
      const int fields = std::sscanf(line.c_str(), "%d,%lf", &isKey, &time);
      if (fields == 0 || fields == EOF) continue;  // side data
      if (fields == 1) time = double(index) * rateDen / std::max(rateNum, 1);
      if (first < 0) first = time;
      if (isKey == 1 && time - first <= seconds + 1e-6) key = index;
      ++index;
    }
    return key;
  }
};

TEST_P(KrvdecStartTest, StartsAtFfmpegsKeyFrameAtOrBeforeThePosition) {
  const StartCase& c = GetParam();
  Register();
  const std::string clip = (dir_ / c.file).string();
  ASSERT_EQ(Run(std::string("ffmpeg -v error -nostdin -f lavfi -i ") + c.encode + " -y " + clip), 0)
      << output_;
  ASSERT_EQ(FfmpegKeyFrame(clip, std::atof(c.start)), c.key) << "the clip is not the case's";
  const fs::path y4m = dir_ / "out.y4m";
  ASSERT_EQ(Run(std::string(KRVDEC) + " " + clip + " --start " + c.start + " -o " + y4m.string() +
                " --quiet"),
            0)
      << output_;
  const Y4m out = ReadY4m(y4m);
  ASSERT_GT(out.width, 0) << out.header;
  const std::vector<std::string> ref = Reference(clip, out.width, out.height);
  ASSERT_GT(ref.size(), c.key);
  ASSERT_EQ(out.frames.size(), ref.size() - c.key);
  for (size_t i = 0; i < out.frames.size(); ++i) {
    ASSERT_TRUE(out.frames[i] == ref[c.key + i])
        << "picture " << i << " is not FFmpeg's " << c.key + i;
  }
}

#define KRVN_PATTERN(size, rate, frames) \
  "testsrc2=size=" size ":rate=" rate " -frames:v " frames " "
#define KRVN_X264 "-c:v libx264 -preset fast -g 15 -keyint_min 15 -sc_threshold 0 -bf 3 "
INSTANTIATE_TEST_SUITE_P(
    Containers, KrvdecStartTest,
    ::testing::Values(
        StartCase{"ProgramStreamMpeg2Interlaced",
                  KRVN_PATTERN("720x480", "30000/1001", "90") "-c:v mpeg2video -g 15 -bf 2 "
                                                              "-flags +ildct+ilme -b:v 6M -f vob",
                  "clip.mpg", "0.6", 15},
        StartCase{"ProgramStreamMpeg2LaterGroup",
                  KRVN_PATTERN("720x480", "30000/1001", "90") "-c:v mpeg2video -g 15 -bf 2 "
                                                              "-flags +ildct+ilme -b:v 6M -f vob",
                  "clip.mpg", "1.5", 30},
        StartCase{"ProgramStreamMpeg1",
                  KRVN_PATTERN("352x240", "25", "60") "-c:v mpeg1video -g 15 -bf 2 -b:v 2M -f mpeg",
                  "clip.mpg", "0.6", 15},
        // A group of pictures longer than the position: the seek lands past its key frame.
        StartCase{"TransportStream720p5994LongGroup",
                  KRVN_PATTERN("1280x720", "60000/1001", "90") "-c:v mpeg2video -g 60 -bf 2 "
                                                               "-b:v 8M -f mpegts",
                  "clip.ts", "0.6", 0},
        StartCase{"TransportStreamH264", KRVN_PATTERN("640x360", "25", "75") KRVN_X264 "-f mpegts",
                  "clip.ts", "1.2", 30},
        StartCase{"TransportStreamH264OpenGroups",
                  KRVN_PATTERN("640x360", "25", "75") KRVN_X264 "-x264-params open-gop=1 -f mpegts",
                  "clip.ts", "1.3", 30},
        StartCase{"MatroskaH264Pyramid",
                  KRVN_PATTERN("640x360", "25", "75") KRVN_X264 "-x264-params b-pyramid=normal",
                  "clip.mkv", "1.3", 30},
        StartCase{"Mp4H264", KRVN_PATTERN("640x360", "25", "75") KRVN_X264, "clip.mp4", "1.3", 30},
        StartCase{"ElementaryStreamH264", KRVN_PATTERN("640x360", "25", "75") KRVN_X264 "-f h264",
                  "clip.h264", "1.3", 30},
        StartCase{"ElementaryStreamMpeg2",
                  KRVN_PATTERN("720x480", "30000/1001", "90") "-c:v mpeg2video -g 15 -bf 2 "
                                                              "-b:v 6M -f mpeg2video",
                  "clip.m2v", "1.1", 30},
        StartCase{"ElementaryStreamMpeg1",
                  KRVN_PATTERN("352x240", "25", "60") "-c:v mpeg1video -g 15 -bf 2 -b:v 2M "
                                                      "-f mpeg1video",
                  "clip.m1v", "0.7", 15}),
    [](const auto& info) { return std::string(info.param.name); });
#undef KRVN_X264
#undef KRVN_PATTERN

// A position at or past the end is no start: nothing is decoded and the run does not succeed.
TEST_F(KrvdecTest, StartPastTheEndIsNoSuccess) {
  Register();
  // The decoder ends a stream without pictures after its picture time-out: a short one.
  std::ofstream(dir_ / "registry.reg", std::ios::app)
      << "\n[HKEY_LOCAL_MACHINE\\Software\\Korvane\\Lumora\\82114]\n"
      << "\"ProcOutTimeOut\"=dword:000003e8\n";
  const fs::path y4m = dir_ / "out.y4m";
  EXPECT_EQ(Run(std::string(KRVDEC) + " " + Sample("mpeg2-480i.ts") + " --start 3.5 -o " +
                y4m.string() + " --quiet"),
            4)
      << output_;
  EXPECT_NE(output_.find("has no access unit to decode from the start position"), std::string::npos)
      << output_;
  EXPECT_FALSE(fs::exists(y4m));
}

// A 1080-line MPEG-2 stream whose slices are garbage under good headers: every picture comes out
// concealed. Made from FFmpeg's clip by overwriting each slice after its start code.
std::string GarbageSlices(const std::string& clip) {
  std::string bytes = ReadFile(clip);
  for (size_t i = 0; i + 4 < bytes.size(); ++i) {
    if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
    const uint8_t code = uint8_t(bytes[i + 3]);
    if (code < 0x01 || code > 0xAF) continue;
    size_t end = bytes.find(std::string("\0\0\1", 3), i + 4);
    if (end == std::string::npos) end = bytes.size();
    std::fill(bytes.begin() + long(i + 4), bytes.begin() + long(end), '\xFF');
    i = end - 1;
  }
  return bytes;
}

// Pictures the board could only conceal are counted as damaged; a run of nothing else does not
// succeed. libavcodec's complaints about them are the board's: with --quiet standard error has
// krvdec's own message only, and the board's log (KRVN_BOARD_LOG) has them.
TEST_F(KrvdecTest, ConcealedPicturesAreCountedAndTheBoardLogsTheirErrorsToItsOwnLog) {
  Register();
  const fs::path good = dir_ / "good.m2v", bad = dir_ / "bad.m2v", mixed = dir_ / "mixed.m2v";
  ASSERT_EQ(Run("ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 5 "
                "-c:v mpeg2video -g 5 -b:v 8M -f mpeg2video -y " +
                good.string()),
            0)
      << output_;
  std::ofstream(bad, std::ios::binary) << GarbageSlices(good.string());
  std::ofstream(mixed, std::ios::binary) << ReadFile(good) << ReadFile(bad);
  // Interlaced: a picture counts once, whether its fields come one a sample or woven.
  const fs::path goodFields = dir_ / "good-i.m2v", badFields = dir_ / "bad-i.m2v";
  ASSERT_EQ(Run("ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 5 "
                "-c:v mpeg2video -flags +ildct+ilme -g 5 -b:v 8M -f mpeg2video -y " +
                goodFields.string()),
            0)
      << output_;
  std::ofstream(badFields, std::ios::binary) << GarbageSlices(goodFields.string());
  const fs::path err = dir_ / "stderr.txt", log = dir_ / "board.log";
  struct Case {
    const fs::path* input;
    const char* options;
    int exitCode;
    const char* damaged;
  };
  const Case cases[] = {{&bad, "", 4, "damaged 5,"},
                        {&mixed, "", 0, "damaged 5,"},
                        {&good, "", 0, "damaged 0,"},
                        {&badFields, "", 4, "damaged 5,"},
                        {&badFields, "--weave", 4, "damaged 5,"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input->filename().string() + " " + c.options);
    fs::remove(log);
    EXPECT_EQ(Run("(KRVN_BOARD_LOG=" + log.string() + " " + KRVDEC + " " + c.input->string() + " " +
                  c.options + " --quiet 2>" + err.string() + ")"),
              c.exitCode)
        << output_ << ReadFile(err);
    EXPECT_NE(output_.find(c.damaged), std::string::npos) << output_;
    const std::string errors = ReadFile(err);
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.rfind("krvdec: ", 0), 0u) << line;
    }
    if (c.exitCode != 0) {
      EXPECT_NE(errors.find("every one of the 5 pictures"), std::string::npos) << errors;
    }
    const bool damaged = c.input != &good && c.input != &goodFields;
    EXPECT_EQ(ReadFile(log).find("[mpeg2video @") != std::string::npos, damaged);
  }
  // Without the setting the board logs nowhere.
  EXPECT_EQ(
      Run("(" + std::string(KRVDEC) + " " + mixed.string() + " --quiet 2>" + err.string() + ")"),
      0);
  EXPECT_EQ(ReadFile(err), "");
}

struct ErrorCase {
  const char* name;
  bool registered;
  const char* profile;  // board profile text, or null
  const char* input;    // sample name, or a special file made by the test
  int exitCode;
  const char* message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class KrvdecErrorTest : public KrvdecTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(KrvdecErrorTest, FailsWithAClearMessage) {
  const ErrorCase& c = GetParam();
  if (c.registered) Register();
  if (std::string(c.name) == "DamagedRegistry") {
    std::ofstream(std::getenv("KRVN_REGISTRY"))
        << "Windows Registry Editor Version 5.00\n\n[HKEY_CLASSES_ROOT\\CLSID]\n\"x\"=dword:zz\n";
  }
  if (c.profile != nullptr) {
    std::ofstream(dir_ / "board.txt") << c.profile;
    setenv("KRVN_BOARD", (dir_ / "board.txt").c_str(), 1);
  }
  std::string input = c.input;
  if (input == "text") {
    input = (dir_ / "notes.ts").string();
    std::ofstream(input) << "not a video\n";
  } else if (input == "mpeg4") {
    input = (dir_ / "clip.avi").string();
    ASSERT_EQ(Run("ffmpeg -v error -nostdin -f lavfi -i testsrc=size=64x48:rate=5 -frames:v 2 "
                  "-c:v mpeg4 -y " +
                  input),
              0);
  } else if (input != "missing") {
    input = Sample(input);
  } else {
    input = (dir_ / "missing.ts").string();
  }
  EXPECT_EQ(Run(std::string(KRVDEC) + " " + input + " --quiet"), c.exitCode) << output_;
  EXPECT_NE(output_.find(c.message), std::string::npos) << output_;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, KrvdecErrorTest,
    ::testing::Values(
        ErrorCase{"MissingFile", true, nullptr, "missing", 3, "No such file"},
        ErrorCase{"NotAVideo", true, nullptr, "text", 3, "notes.ts"},
        ErrorCase{"UnsupportedCodec", true, nullptr, "mpeg4", 4, "mpeg4"},
        ErrorCase{"NotRegistered", false, nullptr, "h264-720p.mp4", 5, "krvreg register"},
        // The damaged file is named with its line, not mistaken for a missing registration.
        ErrorCase{"DamagedRegistry", false, nullptr, "h264-720p.mp4", 5, "line 4"},
        ErrorCase{"NoBoard", true, "fail.DtsDeviceOpen = 1, 1, 1, 1, 1, 1\n", "h264-720p.mp4", 6,
                  "no decoder board"},
        ErrorCase{"DeviceFailure", true,
                  "fail.DtsProcOutputNoCopy = 0, 0, 0, 7\nfail.DtsProcOutput = 0, 0, 0, 7\n",
                  "h264-720p.mp4", 7, "EC_ERRORABORT"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KrvdecTest, BadArgumentsShowTheUsage) {
  EXPECT_EQ(Run(std::string(KRVDEC)), 2);
  EXPECT_NE(output_.find("usage: krvdec INPUT"), std::string::npos);
  EXPECT_EQ(Run(std::string(KRVDEC) + " x.ts --format rgb"), 2);
  EXPECT_NE(output_.find("unknown format 'rgb'"), std::string::npos);
  EXPECT_EQ(Run(std::string(KRVDEC) + " x.ts -o out.avi"), 2);
  EXPECT_EQ(Run(std::string(KRVDEC) + " x.ts --source mkv"), 2);
  EXPECT_NE(output_.find("--source needs av or es"), std::string::npos) << output_;
}

TEST_F(KrvdecTest, KrvregRegistersListsAndUnregisters) {
  Register();
  ASSERT_EQ(Run(std::string(KRVREG) + " list"), 0);
  EXPECT_NE(output_.find("KRVN HD Decoder\n  class  {5B1D7C42-93AE-4F0B-8C61-2E7D40A9F3B8}\n"
                         "  merit  0x00800000"),
            std::string::npos)
      << output_;
  EXPECT_NE(output_.find("pin    2 (output)"), std::string::npos) << output_;
  EXPECT_NE(output_.find("MEDIATYPE_Video / MEDIASUBTYPE_MPEG2_VIDEO"), std::string::npos);
  ASSERT_EQ(Run(std::string(KRVREG) + " unregister " + KRVN_FILTER_PATH), 0) << output_;
  EXPECT_NE(output_.find("DllUnregisterServer"), std::string::npos);
  ASSERT_EQ(Run(std::string(KRVREG) + " list"), 0);
  EXPECT_EQ(output_.find("KRVN HD Decoder"), std::string::npos) << output_;
  EXPECT_NE(Run(std::string(KRVREG) + " register " + (dir_ / "none.so").string()), 0);
  EXPECT_NE(output_.find("cannot load"), std::string::npos) << output_;
  EXPECT_EQ(Run(std::string(KRVREG) + " frobnicate"), 2);
}

// Runs whose outputs and exit codes show one fault each --------------------------------------

// Whether a YUV4MPEG2 file is its header and whole frames, nothing more.
bool Whole(const fs::path& path, const Y4m& y) {
  const bool c422 = y.header.find("C422") != std::string::npos;
  const size_t frameBytes = size_t(y.width) * y.height * (c422 ? 2 : 3) / (c422 ? 1 : 2);
  return fs::exists(path) && !y.frames.empty() &&
         fs::file_size(path) == y.header.size() + 1 + y.frames.size() * (6 + frameBytes);
}

class KrvdecOutputTest;

struct OutputCase {
  const char* name;
  const char* input;    // a fixture made by the test (KrvdecOutputTest::Fixture) or a sample
  const char* options;  // "@" stands for the test's folder
  const char* profile;  // board profile, or null
  bool shortTimeout;    // the decoder waits 1 s for a picture instead of 15
  int exitCode;
  const char* message;                // in what krvdec prints, or null
  void (KrvdecOutputTest::*check)();  // more about the files, or null
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

// Every case names its outputs out.y4m, out.scc and times.txt, which exist before the run: a
// run that fails leaves them as they were.
class KrvdecOutputTest : public KrvdecTest, public ::testing::WithParamInterface<OutputCase> {
 public:
  // The input of a case: a small clip that FFmpeg makes, or a sample clip.
  std::string Fixture(const std::string& name) {
    struct Made {
      const char* name;
      const char* file;
      const char* ffmpeg;  // source and encoder options
    };
    static const Made kMade[] = {
        {"h264-444", "444.mp4", "testsrc2=size=320x240 -frames:v 5 -c:v libx264 -pix_fmt yuv444p"},
        {"h264-10bit", "10bit.mp4",
         "testsrc2=size=320x240 -frames:v 5 -c:v libx264 -pix_fmt yuv420p10le"},
        {"h264-1922x1080", "1922.mp4",
         "testsrc2=size=1922x1080 -frames:v 3 -c:v libx264 -preset ultrafast -pix_fmt yuv420p"},
        {"h264-8192x64", "8192.mp4",
         "testsrc2=size=8192x64 -frames:v 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p"},
        {"h264-annexb", "untimed.264",
         "testsrc2=size=320x240 -frames:v 10 -c:v libx264 -pix_fmt yuv420p -f h264"},
        // NTSC D1: 486 lines, two fields of 243.
        {"mpeg2-720x486i", "d1.ts",
         "testsrc2=size=720x486:rate=ntsc -frames:v 6 -c:v mpeg2video -flags +ilme+ildct -top 1"},
        {"mpeg2-352x288", "a.m2v",
         "testsrc2=size=352x288 -frames:v 5 -c:v mpeg2video -g 5 -bf 0 -f mpeg2video"},
        {"mpeg2-640x480", "b.m2v",
         "testsrc=size=640x480 -frames:v 5 -c:v mpeg2video -g 5 -bf 0 -f mpeg2video"},
        {"mpeg2-640x480-ntsc", "b.m2v",
         "testsrc=size=640x480:rate=30000/1001 -frames:v 5 -c:v mpeg2video -g 5 -bf 0 "
         "-f mpeg2video"},
        {"mpeg2-480i-tff", "t.m2v",
         "testsrc2=size=720x480:rate=30000/1001 -frames:v 4 -vf setfield=tff -c:v mpeg2video "
         "-flags +ilme+ildct -top 1 -g 4 -bf 0 -f mpeg2video"},
        {"mpeg2-480i-bff", "b.m2v",
         "testsrc2=size=720x480:rate=30000/1001 -frames:v 4 -vf setfield=bff -c:v mpeg2video "
         "-flags +ilme+ildct -top 0 -g 4 -bf 0 -f mpeg2video"},
    };
    if (name == "text") {
      std::ofstream(dir_ / "notes.ts") << "not a video\n";
      return (dir_ / "notes.ts").string();
    }
    if (name == "copy") {  // a sample the test may link to
      fs::copy_file(Sample("h264-720p.mp4"), dir_ / "input.mp4");
      return (dir_ / "input.mp4").string();
    }
    // Streams whose second part differs from the first: in size, in size and frame rate
    // (25 fps, then 29.97), in field order (top field first, then bottom field first).
    const struct {
      const char* name;
      const char* first;
      const char* second;
    } kJoined[] = {{"mpeg2-size-change", "mpeg2-352x288", "mpeg2-640x480"},
                   {"mpeg2-rate-change", "mpeg2-352x288", "mpeg2-640x480-ntsc"},
                   {"mpeg2-order-change", "mpeg2-480i-tff", "mpeg2-480i-bff"}};
    for (const auto& joined : kJoined) {
      if (name != joined.name) continue;
      const std::string a = Fixture(joined.first), b = Fixture(joined.second);
      std::ofstream(dir_ / "joined.m2v", std::ios::binary) << ReadFile(a) << ReadFile(b);
      return (dir_ / "joined.m2v").string();
    }
    if (name[0] == '/') return name;  // a device, such as /dev/zero
    for (const Made& made : kMade) {
      if (name != made.name) continue;
      const fs::path file = dir_ / made.file;
      EXPECT_EQ(Run("ffmpeg -v error -nostdin -f lavfi -i " + std::string(made.ffmpeg) + " -y " +
                    file.string()),
                0)
          << output_;
      return file.string();
    }
    return Sample(name);
  }
  // Runs a command; returns its exit code, with its standard error in stderr_ and everything
  // it printed in output_.
  int RunApart(const std::string& command) {
    const fs::path out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
    const int status = std::system((command + " >" + out.string() + " 2>" + err.string()).c_str());
    stderr_ = ReadFile(err);
    output_ = ReadFile(out) + stderr_;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string input_, stderr_;
  static constexpr char kOld[] = "precious\n";

  // A failed run must not lose the input either.
  void InputIntact() { EXPECT_TRUE(ReadFile(input_) == ReadFile(Sample("h264-720p.mp4"))); }

  void NothingOnStandardError() { EXPECT_EQ(stderr_, ""); }

  // The link is still a link, and the pictures are in the file it leads to.
  void LinkKeptAndItsTargetWritten() {
    EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.y4m"));
    const Y4m out = ReadY4m(dir_ / "made.y4m");
    EXPECT_TRUE(Whole(dir_ / "made.y4m", out)) << out.header;
    EXPECT_EQ(out.frames.size(), 10u);
  }

  // The pictures of each size in a file of their own, each file whole and matching FFmpeg's
  // decode of that part of the stream.
  void OneFilePerSize() {
    const fs::path first = dir_ / "out.y4m", second = dir_ / "out-2.y4m";
    const Y4m a = ReadY4m(first), b = ReadY4m(second);
    EXPECT_NE(a.header.find("W352 H288"), std::string::npos) << a.header;
    EXPECT_NE(b.header.find("W640 H480"), std::string::npos) << b.header;
    ASSERT_TRUE(Whole(first, a));
    ASSERT_TRUE(Whole(second, b));
    const std::vector<std::string> refA = Reference((dir_ / "a.m2v").string(), 352, 288);
    const std::vector<std::string> refB = Reference((dir_ / "b.m2v").string(), 640, 480);
    ASSERT_LE(a.frames.size(), refA.size());
    ASSERT_EQ(b.frames.size(), refB.size());
    for (size_t i = 0; i < a.frames.size(); ++i) EXPECT_TRUE(a.frames[i] == refA[i]) << i;
    for (size_t i = 0; i < b.frames.size(); ++i) EXPECT_TRUE(b.frames[i] == refB[i]) << i;
  }

  // Each part in a file of its own, whose header gives its own pictures' frame rate.
  void EachFileItsOwnRate() {
    OneFilePerSize();
    EXPECT_NE(ReadY4m(dir_ / "out.y4m").header.find(" F25:1 "), std::string::npos);
    const Y4m b = ReadY4m(dir_ / "out-2.y4m");
    EXPECT_NE(b.header.find(" F30000:1001 "), std::string::npos) << b.header;
  }

  // The top-field-first part in one file (`It`), the bottom-field-first part in the next
  // (`Ib`), every frame FFmpeg's decode of its part.
  void OneFilePerFieldOrder() {
    const fs::path first = dir_ / "out.y4m", second = dir_ / "out-2.y4m";
    const Y4m a = ReadY4m(first), b = ReadY4m(second);
    EXPECT_NE(a.header.find("W720 H480 F30000:1001 It"), std::string::npos) << a.header;
    EXPECT_NE(b.header.find("W720 H480 F30000:1001 Ib"), std::string::npos) << b.header;
    ASSERT_TRUE(Whole(first, a));
    ASSERT_TRUE(Whole(second, b));
    const std::vector<std::string> refA = Reference((dir_ / "t.m2v").string(), 720, 480);
    const std::vector<std::string> refB = Reference((dir_ / "b.m2v").string(), 720, 480);
    ASSERT_EQ(a.frames.size(), refA.size());
    ASSERT_EQ(b.frames.size(), refB.size());
    for (size_t i = 0; i < a.frames.size(); ++i) EXPECT_TRUE(a.frames[i] == refA[i]) << i;
    for (size_t i = 0; i < b.frames.size(); ++i) EXPECT_TRUE(b.frames[i] == refB[i]) << i;
  }

  // Two fields of 243 lines woven into 486-line frames: the top field brings 122 chroma lines,
  // the bottom field 121; every line is FFmpeg's decode.
  void WovenOddFields() {
    const fs::path path = dir_ / "out.y4m";
    const Y4m out = ReadY4m(path);
    EXPECT_NE(out.header.find("W720 H486 F30000:1001 I"), std::string::npos) << out.header;
    ASSERT_TRUE(Whole(path, out));
    const std::vector<std::string> ref = Reference(input_, 720, 486);
    ASSERT_EQ(out.frames.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) EXPECT_TRUE(out.frames[i] == ref[i]) << i;
  }
};

TEST_P(KrvdecOutputTest, ExitCodeAndFiles) {
  const OutputCase& c = GetParam();
  Register();
  if (c.shortTimeout) {
    std::ofstream(dir_ / "registry.reg", std::ios::app)
        << "\n[HKEY_LOCAL_MACHINE\\Software\\Korvane\\Lumora\\82114]\n"
        << "\"ProcOutTimeOut\"=dword:000003e8\n";
  }
  if (c.profile != nullptr) {
    std::ofstream(dir_ / "board.txt") << c.profile;
    setenv("KRVN_BOARD", (dir_ / "board.txt").c_str(), 1);
  }
  const char* olds[] = {"out.y4m", "out.scc", "times.txt"};
  for (const char* name : olds) std::ofstream(dir_ / name) << kOld;
  input_ = Fixture(c.input);
  fs::create_symlink(input_, dir_ / "input-link.yuv");
  fs::create_symlink("/dev/full", dir_ / "full.y4m");
  fs::create_symlink("made.y4m", dir_ / "dangling.y4m");  // leads to no file yet
  std::string options = c.options;
  for (size_t at; (at = options.find('@')) != std::string::npos;) {
    options.replace(at, 1, dir_.string());
  }
  EXPECT_EQ(RunApart(std::string(KRVDEC) + " " + input_ + " " + options), c.exitCode) << output_;
  if (c.message != nullptr) {
    EXPECT_NE(output_.find(c.message), std::string::npos) << output_;
  }
  if (c.exitCode != 0) {
    for (const char* name : olds) EXPECT_EQ(ReadFile(dir_ / name), kOld) << name;
  }
  if (c.check != nullptr) (this->*c.check)();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KrvdecOutputTest,
    ::testing::Values(
        OutputCase{"FailedRunLeavesTheOutputsAlone", "text",
                   "-o @/out.y4m --captions @/out.scc --timestamps @/times.txt", nullptr, false, 3,
                   "notes.ts", nullptr},
        OutputCase{"OutputThatIsTheInputThroughALink", "copy", "-o @/input-link.yuv", nullptr,
                   false, 2, "is the input file", &KrvdecOutputTest::InputIntact},
        OutputCase{"TwoOutputsInOneFile", "h264-720p.mp4", "-o @/out.yuv --timestamps @/out.yuv",
                   nullptr, false, 2, "two outputs name the same file", nullptr},
        OutputCase{"CaptionsToAFullDisk", "h264-720p.mp4", "--captions /dev/full --quiet", nullptr,
                   false, 1, "writing /dev/full failed: No space left on device", nullptr},
        OutputCase{"TimestampsToAFullDisk", "h264-720p.mp4", "--timestamps /dev/full --quiet",
                   nullptr, false, 1, "writing /dev/full failed: No space left on device", nullptr},
        OutputCase{"PicturesToAFullDisk", "h264-720p.mp4", "-o @/full.y4m --quiet", nullptr, false,
                   1, "full.y4m failed: No space left on device", nullptr},
        OutputCase{"SizeChangeStartsANewFile", "mpeg2-size-change", "-o @/out.y4m --quiet", nullptr,
                   false, 0, "out-2.y4m", &KrvdecOutputTest::OneFilePerSize},
        OutputCase{"RateChangeAcrossASizeChange", "mpeg2-rate-change", "-o @/out.y4m --quiet",
                   nullptr, false, 0, "out-2.y4m", &KrvdecOutputTest::EachFileItsOwnRate},
        OutputCase{"RateChangeAcrossASizeChangeEs", "mpeg2-rate-change",
                   "-o @/out.y4m --source es --quiet", nullptr, false, 0, "out-2.y4m",
                   &KrvdecOutputTest::EachFileItsOwnRate},
        OutputCase{"FieldOrderChangeStartsANewFile", "mpeg2-order-change", "-o @/out.y4m --quiet",
                   nullptr, false, 0, "out-2.y4m", &KrvdecOutputTest::OneFilePerFieldOrder},
        OutputCase{"FieldOrderChangeStartsANewFileEs", "mpeg2-order-change",
                   "-o @/out.y4m --source es --quiet", nullptr, false, 0, "out-2.y4m",
                   &KrvdecOutputTest::OneFilePerFieldOrder},
        OutputCase{"OddFieldHeight", "mpeg2-720x486i", "-o @/out.y4m --quiet", nullptr, false, 0,
                   "EC_COMPLETE 1", &KrvdecOutputTest::WovenOddFields},
        OutputCase{"OddFieldHeightWovenByTheDecoder", "mpeg2-720x486i",
                   "-o @/out.y4m --weave --quiet", nullptr, false, 0, "EC_COMPLETE 1",
                   &KrvdecOutputTest::WovenOddFields},
        OutputCase{"NoPictureFrom444", "h264-444", "-o @/out.y4m --quiet", nullptr, true, 4,
                   "320x240", nullptr},
        OutputCase{"NoPictureFrom10Bit", "h264-10bit", "-o @/out.y4m --quiet", nullptr, true, 4,
                   "320x240", nullptr},
        OutputCase{"NoPictureFrom1922x1080", "h264-1922x1080", "--quiet", nullptr, true, 4,
                   "1922x1080", nullptr},
        OutputCase{"PictureWiderThanAnyDecoder", "h264-8192x64", "--quiet", nullptr, false, 4,
                   "8192x64", nullptr},
        OutputCase{"BoardBusyOnce", "h264-720p.mp4", "-o @/out.y4m --quiet",
                   "fail.DtsDeviceOpen = 1\n", false, 6, "DtsDeviceOpen(ptr, 0) = 1", nullptr},
        OutputCase{"DecoderDoesNotStart", "h264-720p.mp4", "-o @/out.y4m --quiet",
                   "fail.DtsOpenDecoder = 7\n", false, 1, "DtsOpenDecoder(1, 0) = 7", nullptr},
        OutputCase{"QuietIsQuiet", "h264-annexb", "--quiet", nullptr, false, 0, nullptr,
                   &KrvdecOutputTest::NothingOnStandardError},
        OutputCase{"DanglingLinkIsKeptAndMakesItsTarget", "h264-annexb",
                   "-o @/dangling.y4m --quiet", nullptr, false, 0, nullptr,
                   &KrvdecOutputTest::LinkKeptAndItsTargetWritten},
        OutputCase{"EndlessStreamWithoutStartCodes", "/dev/zero", "--source es --quiet", nullptr,
                   false, 3, "not an MPEG-1, MPEG-2 or H.264 elementary stream", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// SIGINT or SIGTERM in the middle of a decode: the graph stops, and every file holds what was
// decoded until then, complete, in place of the old one.
TEST_F(KrvdecTest, StopSignalFinishesEveryFile) {
  Register();
  const std::vector<std::string> ref = Reference(Sample("mpeg2-480i.ts"), 720, 480);
  const std::vector<uint8_t> allPairs = ExpectedPairs(int(ref.size()));
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    const fs::path y4m = dir_ / "out.y4m", scc = dir_ / "out.scc", times = dir_ / "times.txt";
    const fs::path err = dir_ / "stderr.txt";
    for (const fs::path& old : {y4m, scc, times}) std::ofstream(old) << "precious\n";
    std::ofstream(err).close();
    // In real time the clip takes three seconds.
    const std::string command = "exec " + std::string(KRVDEC) + " " + Sample("mpeg2-480i.ts") +
                                " --realtime -o " + y4m.string() + " --captions " + scc.string() +
                                " --timestamps " + times.string() + " >/dev/null 2>" + err.string();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Once the progress line shows twenty pictures (one caption packet has gone out by then).
    const ::testing::AssertionResult decoding = WaitUntil(
        [&] {
          const std::string progress = ReadFile(err);
          const size_t at = progress.rfind("pictures ");
          return at != std::string::npos && std::atoi(progress.c_str() + at + 9) >= 20;
        },
        kWaitDeadline, "krvdec's progress line to show twenty pictures");
    if (!decoding) {  // not left behind by the failed test
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(decoding) << ReadFile(err);
    kill(pid, signal);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal) << ReadFile(err);

    // Whole frames of the clip, in order; a renderer that falls behind on a loaded machine
    // makes the decoder skip pictures.
    const Y4m out = ReadY4m(y4m);
    ASSERT_TRUE(Whole(y4m, out)) << out.header << ReadFile(err);
    ASSERT_LT(out.frames.size(), ref.size());
    size_t next = 0;
    for (size_t i = 0; i < out.frames.size(); ++i, ++next) {
      while (next < ref.size() && !(out.frames[i] == ref[next])) ++next;
      ASSERT_LT(next, ref.size()) << "picture " << i << " is not a picture of the clip in order";
    }
    // Every field has its time stamp line; a first field may have come without its second.
    const std::vector<TimedSample> samples = ReadTimestamps(times);
    EXPECT_GE(samples.size(), 2 * out.frames.size());
    EXPECT_LE(samples.size(), 2 * out.frames.size() + 1);
    EXPECT_EQ(ReadFile(times).back(), '\n');
    // Caption lines of whole packets, their pairs those of the clip in order.
    std::string first;
    const std::vector<uint8_t> pairs = ReadSccPairs(scc, &first);
    EXPECT_EQ(first, "Scenarist_SCC V1.0");
    ASSERT_GE(pairs.size(), 24u);
    EXPECT_EQ(pairs.size() % 24, 0u);
    next = 0;
    for (size_t i = 0; i + 1 < pairs.size(); i += 2, next += 2) {
      while (next + 1 < allPairs.size() &&
             !(pairs[i] == allPairs[next] && pairs[i + 1] == allPairs[next + 1])) {
        next += 2;
      }
      ASSERT_LT(next + 1, allPairs.size()) << "caption pair " << i / 2 << " is not the clip's";
    }
  }
}

// krvdec started apart, its output to files of the test's folder; Wait gives its exit code.
class KrvdecProcess {
 public:
  KrvdecProcess(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
    pid_ = fork();
    if (pid_ == 0) {
      freopen(out.c_str(), "w", stdout);
      freopen(err.c_str(), "w", stderr);
      std::vector<char*> argv = {const_cast<char*>(KRVDEC)};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(KRVDEC, argv.data());
      _exit(127);
    }
  }
  ~KrvdecProcess() {
    if (pid_ > 0 && !done_) kill(pid_, SIGKILL), waitpid(pid_, nullptr, 0);
  }
  bool Started() const { return pid_ > 0; }
  // Once krvdec blocks the stop signals (its stop thread takes them from then on), within
  // `seconds`.
  bool WaitUntilStopSignalsAreTaken(int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      // The child before its exec may have them blocked too (the thread sanitizer's fork
      // blocks every signal for a moment): only krvdec's own block counts.
      bool krvdec = false;
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("Name:", 0) == 0) krvdec = line == "Name:\tkrvdec";
        if (!krvdec || line.rfind("SigBlk:", 0) != 0) continue;
        const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
        const unsigned long long wanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
        if ((blocked & wanted) == wanted) return true;
      }
      usleep(10000);
    }
    return false;
  }
  void Signal(int signal) { kill(pid_, signal); }
  // The exit code, 128 + the signal that killed it, or -1 when it did not end within
  // `seconds` (it is killed then).
  int Wait(int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      usleep(10000);
    }
    done_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
};

// A pipe that no program opens on its other end (a reader for an output, a writer for the
// input) leaves krvdec waiting, but a stop signal still ends it, at once, files untouched.
TEST_F(KrvdecTest, AStopSignalEndsTheWaitForAPipeNobodyOpens) {
  Register();
  const fs::path fifo = dir_ / "pipe.y4m", out = dir_ / "out.y4m", err = dir_ / "stderr.txt";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int signal;
  };
  const Case cases[] = {
      {"output pipe without a reader", {Sample("h264-720p.mp4"), "-o", fifo.string()}, SIGTERM},
      {"input pipe without a writer", {fifo.string(), "-o", out.string()}, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(out) << "precious\n";
    KrvdecProcess krvdec(c.args, dir_ / "stdout.txt", err);
    ASSERT_TRUE(krvdec.Started());
    ASSERT_TRUE(krvdec.WaitUntilStopSignalsAreTaken(30)) << ReadFile(err);
    krvdec.Signal(c.signal);
    EXPECT_EQ(krvdec.Wait(30), 128 + c.signal) << ReadFile(err);
    EXPECT_NE(ReadFile(err).find(std::string("stopped by ") +
                                 (c.signal == SIGINT ? "SIGINT" : "SIGTERM")),
              std::string::npos)
        << ReadFile(err);
    EXPECT_EQ(ReadFile(out), "precious\n");
  }
}

// A writer that stalls half-way through the input pipe, its end still open: the source waits
// for data in its read, and a stop signal ends that wait, so the run stops as any other does.
TEST_F(KrvdecTest, AStopSignalEndsARunWhoseInputPipeStalled) {
  Register();
  const fs::path fifo = dir_ / "pipe.ts", err = dir_ / "stderr.txt";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  KrvdecProcess krvdec({fifo.string(), "-o", (dir_ / "out.y4m").string()}, dir_ / "stdout.txt",
                       err);
  ASSERT_TRUE(krvdec.Started());
  // The writer's end opens once krvdec reads; it gets half the clip and then nothing more.
  signal(SIGPIPE, SIG_IGN);  // a krvdec that ended early makes the write fail, not the test
  int writer = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (writer < 0 && std::chrono::steady_clock::now() < deadline) {
    writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) usleep(10000);
  }
  ASSERT_GE(writer, 0) << "krvdec did not open the pipe";
  fcntl(writer, F_SETFL, fcntl(writer, F_GETFL) & ~O_NONBLOCK);
  const std::string clip = ReadFile(Sample("mpeg2-480i.ts"));
  std::thread feed([&] {
    for (size_t done = 0; done < clip.size() / 2;) {
      const ssize_t n = write(writer, clip.data() + done, clip.size() / 2 - done);
      if (n <= 0) break;
      done += size_t(n);
    }
  });
  // Once pictures come: the graph runs, and its source will wait for the rest.
  bool decoding = false;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!decoding && std::chrono::steady_clock::now() < deadline) {
    decoding = ReadFile(err).find("pictures ") != std::string::npos;
    if (!decoding) usleep(20000);
  }
  feed.join();
  ASSERT_TRUE(decoding) << ReadFile(err);
  krvdec.Signal(SIGINT);
  EXPECT_EQ(krvdec.Wait(30), 130) << ReadFile(err);
  close(writer);
  // The source's wait for the writer ended on the stop: the run stopped as any other does and
  // finished its file, rather than being ended by the last resort.
  const std::string said = ReadFile(err);
  EXPECT_NE(said.find("stopped by SIGINT after "), std::string::npos) << said;
  EXPECT_EQ(said.find("did not stop in time"), std::string::npos) << said;
  const Y4m out = ReadY4m(dir_ / "out.y4m");
  EXPECT_TRUE(Whole(dir_ / "out.y4m", out)) << out.header;
  EXPECT_FALSE(out.frames.empty());
}

// A whole clip through an input pipe, in small pieces, its writer closing at the end: the
// source's own reads of the pipe (which wait in steps for a stop) lose and repeat nothing, and
// the writer's close is the end of the stream.
TEST_F(KrvdecTest, AnInputPipeDecodesAsTheFileDoes) {
  Register();
  const fs::path fifo = dir_ / "pipe.ts", err = dir_ / "stderr.txt";
  const fs::path fromFile = dir_ / "file.yuv", fromPipe = dir_ / "pipe.yuv";
  ASSERT_EQ(Run(std::string(KRVDEC) + " " + Sample("mpeg2-480i.ts") + " -o " + fromFile.string() +
                " --quiet"),
            0)
      << output_;
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  KrvdecProcess krvdec({fifo.string(), "-o", fromPipe.string(), "--quiet"}, dir_ / "stdout.txt",
                       err);
  ASSERT_TRUE(krvdec.Started());
  signal(SIGPIPE, SIG_IGN);  // a krvdec that ended early makes the write fail, not the test
  int writer = -1;
  ASSERT_TRUE(WaitUntil(
      [&] { return (writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
      kWaitDeadline, "krvdec to open the pipe"));
  // Written without blocking, so that a krvdec that stops reading fails the test in time.
  const std::string clip = ReadFile(Sample("mpeg2-480i.ts"));
  size_t done = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        ssize_t n = 0;
        while (done < clip.size() && (n = write(writer, clip.data() + done,
                                                std::min<size_t>(1000, clip.size() - done))) > 0) {
          done += size_t(n);
        }
        return done == clip.size() || (n < 0 && errno != EAGAIN);
      },
      kWaitDeadline, "krvdec to read the whole clip from the pipe"));
  EXPECT_EQ(done, clip.size()) << std::strerror(errno);
  close(writer);
  EXPECT_EQ(krvdec.Wait(60), 0) << ReadFile(err);
  const std::string want = ReadFile(fromFile), got = ReadFile(fromPipe);
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// A program that reads the pictures from a pipe a little at a time: each frame's lines go
// out in parts, as the pipe takes them, and the program gets the file's bytes, none lost or
// twice.
TEST_F(KrvdecTest, AnOutputPipeReadInSmallPartsGetsTheFilesBytes) {
  Register();
  const fs::path fifo = dir_ / "pipe.y4m", fromFile = dir_ / "file.y4m", err = dir_ / "stderr.txt";
  ASSERT_EQ(Run(std::string(KRVDEC) + " " + Sample("mpeg2-480i.ts") + " -o " + fromFile.string() +
                " --quiet"),
            0)
      << output_;
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  KrvdecProcess krvdec({Sample("mpeg2-480i.ts"), "-o", fifo.string(), "--quiet"},
                       dir_ / "stdout.txt", err);
  ASSERT_TRUE(krvdec.Started());
  std::string got;
  bool opened = false;  // until krvdec opens its end, the pipe reads as ended
  EXPECT_TRUE(WaitUntil(
      [&] {
        char part[1000];
        ssize_t n;
        while ((n = read(reader, part, sizeof(part))) > 0)
          got.append(part, size_t(n)), opened = true;
        return opened && n == 0;
      },
      kWaitDeadline, "the pictures through the pipe to their end"));
  close(reader);
  EXPECT_EQ(krvdec.Wait(60), 0) << ReadFile(err);
  const std::string want = ReadFile(fromFile);
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// A program that reads the pictures from a pipe and stops early: krvdec says the output
// failed and exits 1, rather than dying of SIGPIPE without a word.
TEST_F(KrvdecTest, AReaderThatClosesThePipeEarlyIsAnOutputFailure) {
  Register();
  const fs::path fifo = dir_ / "pipe.y4m";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reader's end is open before krvdec starts, so krvdec's open does not wait for it.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  KrvdecProcess krvdec({Sample("h264-720p.mp4"), "-o", fifo.string(), "--quiet"},
                       dir_ / "stdout.txt", dir_ / "stderr.txt");
  ASSERT_TRUE(krvdec.Started());
  // The first bytes, then the reader goes away.
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got.size() < 4096 && std::chrono::steady_clock::now() < deadline) {
    pollfd ready = {reader, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(reader, buffer, sizeof(buffer));
    if (n > 0) got.append(buffer, size_t(n));
  }
  close(reader);
  ASSERT_GE(got.size(), 4096u) << "no pictures came through the pipe";
  EXPECT_EQ(got.rfind("YUV4MPEG2", 0), 0u);
  EXPECT_EQ(krvdec.Wait(60), 1) << ReadFile(dir_ / "stderr.txt");
  EXPECT_NE(ReadFile(dir_ / "stderr.txt").find("failed: Broken pipe"), std::string::npos)
      << ReadFile(dir_ / "stderr.txt");
}

// An elementary stream from a pipe is refused with the reason: the source reads the stream
// twice.
TEST_F(KrvdecTest, AnElementaryStreamFromAPipeIsRefusedWithTheReason) {
  Register();
  const fs::path fifo = dir_ / "pipe.h264";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  KrvdecProcess krvdec({fifo.string(), "--source", "es", "--quiet"}, dir_ / "stdout.txt",
                       dir_ / "stderr.txt");
  ASSERT_TRUE(krvdec.Started());
  // The writer's end opens once krvdec reads; a writer whose reader went away gets EPIPE.
  signal(SIGPIPE, SIG_IGN);
  int writer = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (writer < 0 && std::chrono::steady_clock::now() < deadline) {
    writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) usleep(10000);
  }
  ASSERT_GE(writer, 0) << "krvdec did not open the pipe";
  const std::string stream = ReadFile(Sample("h264-480i-cc.h264")).substr(0, 65536);
  [[maybe_unused]] const ssize_t n = write(writer, stream.data(), stream.size());
  close(writer);
  EXPECT_EQ(krvdec.Wait(30), 3) << ReadFile(dir_ / "stderr.txt");
  EXPECT_NE(ReadFile(dir_ / "stderr.txt").find("a pipe cannot be read as an elementary stream"),
            std::string::npos)
      << ReadFile(dir_ / "stderr.txt");
}

// A link that another user planted in a directory where everyone may write (/tmp), leading to
// a file of ours: krvdec does not replace that file through it, root included.
TEST_F(KrvdecTest, ALinkOfAnotherUserInASharedDirectoryIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant a link owned by another user";
  Register();
  const fs::path shared = dir_ / "shared", mine = dir_ / "private.y4m";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  std::ofstream(mine) << "precious\n";
  const fs::path link = shared / "out.y4m";
  fs::create_symlink(mine, link);
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Run(std::string(KRVDEC) + " " + Sample("h264-720p.mp4") + " -o " + link.string() +
                " --quiet"),
            1)
      << output_;
  EXPECT_NE(output_.find("is a link of another user in"), std::string::npos) << output_;
  EXPECT_TRUE(ReadFile(mine) == "precious\n") << "the file behind the link was replaced";
  EXPECT_TRUE(fs::is_symlink(link));
}

// krvn-board serving the board directory of the environment, for as long as it lives.
struct BoardServer {
  BoardServer() {
    int out[2];
    if (pipe(out) != 0) return;
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], 1);
      close_range(3, ~0u, 0);
      execl(KRVN_BOARD_SERVER_PROGRAM, KRVN_BOARD_SERVER_PROGRAM, nullptr);
      _exit(127);
    }
    close(out[1]);
    FILE* from = fdopen(out[0], "r");
    if (std::fscanf(from, "krvn-board: listening on 127.0.0.1:%u", &port) != 1) port = 0;
    std::fclose(from);
  }
  ~BoardServer() {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  pid_t pid = -1;
  unsigned port = 0;
};

// The main job through the board server, as the Windows build runs it: the same pictures,
// captions and times as on the board in process.
TEST_F(KrvdecTest, DecodesThroughTheBoardServerAsInProcess) {
  Register();
  const std::string run = std::string(KRVDEC) + " " + Sample("mpeg2-480i.ts") + " --quiet";
  auto Outputs = [&](const std::string& name) {
    const fs::path y4m = dir_ / (name + ".y4m"), scc = dir_ / (name + ".scc");
    const fs::path times = dir_ / (name + ".txt");
    EXPECT_EQ(Run(run + " -o " + y4m.string() + " --captions " + scc.string() + " --timestamps " +
                  times.string()),
              0)
        << output_;
    return ReadFile(y4m) + ReadFile(scc) + ReadFile(times);
  };
  const std::string local = Outputs("local");
  ASSERT_GT(local.size(), 1000000u);

  // The server serves the board directory of this test; the client finds its token there.
  setenv("KRVN_BOARD_JOURNAL", (dir_ / "journal.txt").c_str(), 1);
  BoardServer server;
  unsetenv("KRVN_BOARD_JOURNAL");
  ASSERT_NE(server.port, 0u);
  setenv("KRVN_BOARD_SERVER", ("127.0.0.1:" + std::to_string(server.port)).c_str(), 1);
  const std::string remote = Outputs("remote");
  unsetenv("KRVN_BOARD_SERVER");
  EXPECT_TRUE(remote == local);
  EXPECT_NE(ReadFile(dir_ / "journal.txt").find("DtsProcOutputNoCopy("), std::string::npos);
}

}  // namespace
