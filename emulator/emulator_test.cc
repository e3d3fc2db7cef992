// Behaviour of the emulated board through the Dts functions, with the control interface for
// profiles, scripts and counters. Clips are made with the ffmpeg program into a temporary
// directory; FFmpeg's own decode of the same clip is the reference.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/board_layout.h"
#include "emulator/control.h"
#include "emulator/helper_process_test.h"
#include "tests/support/support.h"

namespace krvn::emu {
namespace {

using Bytes = std::vector<uint8_t>;
using krvn::testing::kWaitDeadline;
using krvn::testing::ReadBytes;
using krvn::testing::WaitUntil;

std::string g_dir;

class BoardEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    temp_ = std::make_unique<krvn::testing::TempDir>("krvn-emu-test");
    g_dir = temp_->path();
    setenv("KRVN_BOARD_DIR", g_dir.c_str(), 1);
    unsetenv("KRVN_BOARD");
    unsetenv("KRVN_BOARD_JOURNAL");
  }
  void TearDown() override { temp_.reset(); }

 private:
  std::unique_ptr<krvn::testing::TempDir> temp_;
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new BoardEnvironment);

// Makes (once) a clip and FFmpeg's yuv420p decode of it.
std::string Clip(const std::string& name, const std::string& args,
                 const std::string& size = "320x240", int frames = 12) {
  std::string clip = g_dir + "/" + name;
  if (access(clip.c_str(), R_OK) != 0) {
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size +
                      ":rate=25 -frames:v " + std::to_string(frames) + " " + args + " " + clip +
                      " && ffmpeg -nostdin -v error -y -i " + clip +
                      " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + clip + ".yuv";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  return clip;
}

struct Frame {
  PictureInfo info;
  uint32_t flags;
  Bytes yuv;  // yuv420p, width x lines
  Bytes captions;
  const uint8_t* luma = nullptr;  // no-copy: where the board lent the picture
};

// Reads the records of a user-data area the way the host does and returns the caption
// triplets found, each as FF b1 b2.
Bytes CaptionsFromArea(const uint8_t* area, size_t size) {
  Bytes out;
  size_t o = 0;
  while (o + 4 <= size) {
    uint32_t len = uint32_t(area[o]) << 8 | area[o + 1];
    if (area[o + 3] == 0x75 || len == 0 || o + len >= size) break;
    size_t padded = (len + 3) & ~3u;
    const uint8_t* p = area + o + 4;
    for (size_t i = 0; i + 8 < padded; ++i) {
      if (p[i] == 0xB2 && std::memcmp(p + i + 1, "GA94", 4) == 0 && p[i + 5] == 3) {
        int k = p[i + 6] & 0x1F;
        for (int t = 0; t < k; ++t)
          out.insert(out.end(), {0xFF, p[i + 8 + 3 * t + 1], p[i + 8 + 3 * t + 2]});
        break;
      }
    }
    o += 4 + padded;
  }
  return out;
}

struct Options {
  bool copy = true, yv12 = false, fields = false;
  uint32_t padding = 0;
};

// One retrieval in the way the decoder filter makes it. Returns the status; on 0 fills frame.
int32_t Retrieve(DtsDeviceHandle h, const Options& o, uint32_t w, uint32_t lines, Frame* f,
                 uint32_t timeout = 5000) {
  ProcOutRecord r{};
  uint32_t s = w + o.padding;
  Bytes buffer(size_t{s} * lines * 3 / 2 + 64, 0xEE);
  int32_t status;
  if (o.copy) {
    r.luma = buffer.data();
    r.luma_size = s * lines / 4;
    r.chroma = buffer.data() + s * lines;
    r.chroma_size = s * lines / 8;
    r.picture.width = w;
    r.picture.height = o.fields ? 2 * lines : lines;
    r.flags = DTS_REQ_SIZE_VALID | (o.padding ? DTS_REQ_LINE_PADDING : 0) |
              (o.yv12 ? DTS_REQ_YV12 : 0) | (o.fields ? DTS_REQ_INTERLACED : 0);
    r.line_padding = o.padding;
    status = DtsProcOutput(h, timeout, &r);
    if (status != 0) {
      if (f) f->info = r.picture, f->flags = r.flags;
      return status;
    }
    f->info = r.picture;
    f->flags = r.flags;
    f->captions.assign(r.captions, r.captions + r.caption_count);
    f->yuv.resize(size_t{w} * lines * 3 / 2);
    for (uint32_t y = 0; y < lines; ++y) std::memcpy(&f->yuv[y * w], &buffer[y * s], w);
    uint8_t* u = &f->yuv[w * lines];
    uint8_t* v = u + w * lines / 4;
    for (uint32_t y = 0; y < lines / 2; ++y) {
      for (uint32_t x = 0; x < w / 2; ++x) {
        if (o.yv12) {
          v[y * w / 2 + x] = buffer[s * lines + y * (s / 2) + x];
          u[y * w / 2 + x] = buffer[s * lines + s * lines / 4 + y * (s / 2) + x];
        } else {
          u[y * w / 2 + x] = buffer[s * lines + y * s + 2 * x];
          v[y * w / 2 + x] = buffer[s * lines + y * s + 2 * x + 1];
        }
      }
    }
    return 0;
  }
  status = DtsProcOutputNoCopy(h, timeout, &r);
  if (status != 0) {
    if (f) f->info = r.picture, f->flags = r.flags;
    return status;
  }
  // The host's reading of the board buffer: marker, block, marker repair, user data.
  uint32_t pitch = NoCopyPitch(w);
  uint32_t marker = GetBe32(r.luma);
  EXPECT_TRUE(marker == lines) << marker;
  const uint8_t* block = r.luma + size_t{marker} * pitch;
  PictureInfo info{};
  auto* words = reinterpret_cast<uint32_t*>(&info);
  for (int k = 0; k < 32; ++k) words[k] = GetBe32(block + 4 + 4 * k);
  f->info = info;
  f->flags = r.flags | ((GetBe32(block) & (1u << 30)) ? uint32_t{DTS_RES_SECOND_FIELD} : 0u);
  f->luma = r.luma;
  std::memcpy(r.luma, &info.marker_bytes, 4);
  f->captions = CaptionsFromArea(block + 128, pitch - 128);
  EXPECT_GE(r.luma_length, lines * w / 4);
  f->yuv.resize(size_t{w} * lines * 3 / 2);
  for (uint32_t y = 0; y < lines; ++y) std::memcpy(&f->yuv[y * w], r.luma + y * pitch, w);
  uint8_t* u = &f->yuv[w * lines];
  uint8_t* v = u + w * lines / 4;
  for (uint32_t y = 0; y < lines / 2; ++y)
    for (uint32_t x = 0; x < w / 2; ++x) {
      u[y * w / 2 + x] = r.chroma[y * pitch + 2 * x];
      v[y * w / 2 + x] = r.chroma[y * pitch + 2 * x + 1];
    }
  EXPECT_EQ(DtsReleaseOutputBuffs(h, nullptr, 0), 0);
  return 0;
}

// Every one of `pictures` pictures decoded since `before` was decoded in place, or every one
// was converted.
void ExpectMadeInPlace(const Counters& before, uint64_t pictures, bool in_place) {
  const Counters after = ReadCounters();
  EXPECT_EQ(after.pictures_in_place - before.pictures_in_place, in_place ? pictures : 0u);
  EXPECT_EQ(after.pictures_converted - before.pictures_converted, in_place ? 0u : pictures);
}

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetBoard(); }
  void TearDown() override {
    if (h_) DtsDeviceClose(h_);
    ResetBoard();
  }
  void StartDecoder(uint32_t algorithm, uint8_t mode422 = 0, bool immediate = false) {
    ASSERT_EQ(DtsDeviceOpen(&h_, 0), 0);
    ASSERT_EQ(DtsOpenDecoder(h_, 0), 0);
    ASSERT_EQ(DtsSetVideoParams(h_, algorithm, 0, 0, 1, 0), 0);
    ASSERT_EQ(DtsSet422Mode(h_, mode422), 0);
    ASSERT_EQ(DtsStartDecoder(h_), 0);
    ASSERT_EQ(immediate ? DtsStartCaptureImmidiate(h_, 0) : DtsStartCapture(h_), 0);
  }
  void Send(const Bytes& data, size_t chunk = 3000) {
    for (size_t o = 0; o < data.size(); o += chunk) {
      uint32_t n = static_cast<uint32_t>(std::min(chunk, data.size() - o));
      int32_t s;
      ASSERT_TRUE(WaitUntil(
          [&] { return (s = DtsProcInput(h_, data.data() + o, n, 0, 0, 0)) != DTS_STS_BUSY; },
          kWaitDeadline, "room in the board's input buffer"));
      ASSERT_EQ(s, 0);
    }
  }
  // Retrieves until the board repeats its last picture after the drain.
  std::vector<Frame> Collect(const Options& o, uint32_t w, uint32_t lines) {
    std::vector<Frame> frames;
    uint32_t last_number = 0, last_tag = 0;
    bool last_second = false;
    for (int guard = 0; guard < 500; ++guard) {
      Frame f{};
      int32_t s = Retrieve(h_, o, w, lines, &f);
      if (s == DTS_STS_FMT_CHANGE) {
        EXPECT_TRUE(f.flags & DTS_RES_FMT_CHANGE);
        ++format_changes_;
        continue;
      }
      if (s != 0) break;
      bool second = f.flags & DTS_RES_SECOND_FIELD;
      if (f.info.picture_number == last_number && f.info.picture_tag == last_tag &&
          second == last_second)
        break;  // the drained board shows its last picture again
      last_number = f.info.picture_number, last_tag = f.info.picture_tag, last_second = second;
      frames.push_back(std::move(f));
    }
    return frames;
  }
  DtsDeviceHandle h_ = 0;
  int format_changes_ = 0;
};

#if KRVN_HAVE_LIBAV

struct ClipCase {
  const char* name;
  const char* args;
  uint32_t algorithm;
};
const ClipCase kClips[] = {
    {"h264.264", "-c:v libx264 -bf 2 -pix_fmt yuv420p -f h264", 0},
    {"mpeg2.m2v", "-c:v mpeg2video -bf 2 -f mpeg2video", 1},
    {"mpeg1.m1v", "-c:v mpeg1video -bf 2 -f mpeg1video", 0},
};

TEST_F(BoardTest, ProgressiveClipsDecodeToFfmpegPixelsInEveryLayout) {
  const Options kLayouts[] = {{true, false, false, 0},
                              {true, true, false, 0},
                              {true, false, false, 16},
                              {true, true, false, 48},
                              {false, false, false, 0}};
  for (const auto& clip : kClips) {
    std::string path = Clip(clip.name, clip.args);
    Bytes stream = ReadBytes(path), ref = ReadBytes(path + ".yuv");
    size_t frame_bytes = 320 * 240 * 3 / 2;
    ASSERT_EQ(ref.size(), 12 * frame_bytes);
    for (const auto& layout : kLayouts) {
      SCOPED_TRACE(std::string(clip.name) + " copy=" + std::to_string(layout.copy) + " yv12=" +
                   std::to_string(layout.yv12) + " pad=" + std::to_string(layout.padding));
      format_changes_ = 0;
      StartDecoder(clip.algorithm);
      Send(stream);
      ASSERT_EQ(DtsFlushInput(h_, 0), 0);
      auto frames = Collect(layout, 320, 240);
      ASSERT_EQ(frames.size(), 12u);
      EXPECT_EQ(format_changes_, 1);
      for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].info.picture_number, i + 1);
        EXPECT_EQ(frames[i].info.width, 320u);
        EXPECT_EQ(frames[i].info.height, 240u);
        EXPECT_EQ(frames[i].info.frame_rate_code, 22u);  // 25 frames per second
        EXPECT_EQ(frames[i].info.picture_flags & DTS_PIC_FLAG_INTERLACED, 0u);
        EXPECT_TRUE(
            std::equal(frames[i].yuv.begin(), frames[i].yuv.end(), ref.begin() + i * frame_bytes))
            << "picture " << i;
      }
      DtsStopDecoder(h_);
      DtsCloseDecoder(h_);
      DtsDeviceClose(h_);
      h_ = 0;
    }
  }
}

// MPEG-1 data that does not begin with its sequence header (cut after the first one, in the
// middle of a picture's slices) is MPEG-1 to algorithm 0, not H.264: its slice start codes 0x07
// and 0x09 are no parameter set or delimiter. The decoder starts at the next sequence header.
TEST_F(BoardTest, MpegOneCutAfterItsSequenceHeaderIsStillMpegOne) {
  std::string path =
      Clip("mpeg1-gop6.m1v", "-c:v mpeg1video -bf 0 -g 6 -f mpeg1video", "320x240", 18);
  Bytes stream = ReadBytes(path), ref = ReadBytes(path + ".yuv");
  const size_t frame_bytes = 320 * 240 * 3 / 2;
  ASSERT_EQ(ref.size(), 18 * frame_bytes);
  // The cut: the first slice of the second picture.
  size_t pictures = 0, cut = 0;
  for (size_t i = 0; i + 3 < stream.size() && cut == 0; ++i) {
    if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) continue;
    if (stream[i + 3] == 0x00) ++pictures;
    if (pictures == 2 && stream[i + 3] == 0x01) cut = i;
  }
  ASSERT_GT(cut, 0u);
  StartDecoder(0);
  Send(Bytes(stream.begin() + long(cut), stream.end()));
  ASSERT_EQ(DtsFlushInput(h_, 0), 0);
  auto frames = Collect({}, 320, 240);
  ASSERT_EQ(frames.size(), 12u);  // the groups of pictures from frame 6 on
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(std::equal(frames[i].yuv.begin(), frames[i].yuv.end(),
                           ref.begin() + long((6 + i) * frame_bytes)))
        << "picture " << i;
  }
}

// Interlaced MPEG-2: one field per call, the second with 0x80000, in both retrievals; weaving
// the two fields gives FFmpeg's frame. At the board's pitch the decoder writes such pictures
// in place, as frames, and each field is laid out when it is handed out; at other widths they
// are converted.
TEST_F(BoardTest, InterlacedClipComesOneFieldPerCall) {
  const struct {
    const char* name;
    const char* args;
    uint32_t algorithm, w, h;
    bool in_place;
  } kCases[] = {
      {"interlaced.m2v", "-c:v mpeg2video -flags +ildct+ilme -top 1 -f mpeg2video", 1, 320, 240,
       false},
      {"interlaced-1280.m2v", "-c:v mpeg2video -flags +ildct+ilme -top 1 -f mpeg2video", 1, 1280,
       64, true},
  };
  for (const auto& c : kCases) {
    const uint32_t w = c.w, h = c.h;
    const std::string path = Clip(c.name, c.args, std::to_string(w) + "x" + std::to_string(h));
    Bytes stream = ReadBytes(path), ref = ReadBytes(path + ".yuv");
    size_t frame_bytes = size_t{w} * h * 3 / 2;
    for (bool copy : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (copy ? " copy" : " no-copy"));
      const Counters before = ReadCounters();
      StartDecoder(c.algorithm);
      Send(stream);
      ASSERT_EQ(DtsFlushInput(h_, 0), 0);
      Options o;
      o.copy = copy;
      o.fields = true;
      auto fields = Collect(o, w, h / 2);
      ASSERT_EQ(fields.size(), 24u);
      for (size_t i = 0; i < fields.size(); i += 2) {
        const Frame& a = fields[i];
        const Frame& b = fields[i + 1];
        EXPECT_FALSE(a.flags & DTS_RES_SECOND_FIELD);
        EXPECT_TRUE(b.flags & DTS_RES_SECOND_FIELD);
        EXPECT_EQ(a.info.picture_number, b.info.picture_number);
        EXPECT_EQ(a.info.picture_tag, b.info.picture_tag);
        EXPECT_EQ(a.info.height, h);
        EXPECT_EQ(a.info.field_code, 2u);
        EXPECT_TRUE(a.info.picture_flags & DTS_PIC_FLAG_INTERLACED);
        EXPECT_EQ(a.info.frame_rate_code, 7u);  // 50 fields per second
        const uint8_t* frame = ref.data() + (i / 2) * frame_bytes;
        bool match = true;
        for (uint32_t y = 0; y < h; ++y) {
          const Frame& field = (y % 2 == 0) ? a : b;
          match &= std::memcmp(&field.yuv[(y / 2) * w], frame + y * w, w) == 0;
        }
        for (uint32_t y = 0; y < h / 2; ++y) {
          const Frame& field = (y % 2 == 0) ? a : b;
          match &= std::memcmp(&field.yuv[w * h / 2 + (y / 2) * (w / 2)],
                               frame + w * h + y * (w / 2), w / 2) == 0;
        }
        EXPECT_TRUE(match) << "frame " << i / 2;
      }
      ExpectMadeInPlace(before, 12, c.in_place);
      DtsDeviceClose(h_);
      h_ = 0;
    }
  }
}

// An interlaced picture the decoder wrote in place, lent field by field in packed 4:2:2: each
// field's lines carry the frame's luma lines and chroma rows of that field.
TEST_F(BoardTest, InterlacedPicturesInPlaceComePackedFieldByField) {
  constexpr uint32_t kW = 1280, kH = 64;
  const std::string path =
      Clip("interlaced-1280.m2v", "-c:v mpeg2video -flags +ildct+ilme -top 1 -f mpeg2video",
           std::to_string(kW) + "x" + std::to_string(kH));
  Bytes stream = ReadBytes(path), ref = ReadBytes(path + ".yuv");
  const Counters before = ReadCounters();
  StartDecoder(1, 1);
  Send(stream);
  ASSERT_EQ(DtsFlushInput(h_, 0), 0);
  const uint8_t* frame = ref.data();  // the first picture, its top field first
  const uint8_t* u_plane = frame + kW * kH;
  const uint8_t* v_plane = u_plane + kW * kH / 4;
  for (uint32_t field = 0; field < 2; ++field) {
    ProcOutRecord r{};
    int32_t s;
    while ((s = DtsProcOutputNoCopy(h_, 1000, &r)) == DTS_STS_FMT_CHANGE) r = {};
    ASSERT_EQ(s, 0);
    ASSERT_EQ(r.packing, 1);
    EXPECT_EQ(field == 1, (GetBe32(r.luma + size_t{kH / 2} * 2 * kW) & (1u << 30)) != 0);
    bool match = true;
    for (uint32_t y = 0; y < kH / 2; ++y) {
      const uint8_t* line = r.luma + size_t{y} * 2 * kW;
      const uint32_t row = 2 * y + field, chroma_row = 2 * (y / 2) + field;
      for (uint32_t x = (y == 0 ? 4 : 0); x < kW; ++x)  // the marker covers the first pixels
        match &= line[2 * x] == frame[row * kW + x];
      for (uint32_t x = 0; x < kW / 2; ++x)
        match &= line[4 * x + 1] == u_plane[chroma_row * kW / 2 + x] &&
                 line[4 * x + 3] == v_plane[chroma_row * kW / 2 + x];
    }
    EXPECT_TRUE(match) << "field " << field;
    DtsReleaseOutputBuffs(h_, nullptr, 0);
  }
  EXPECT_GT(ReadCounters().pictures_in_place, before.pictures_in_place);
}

// Writes A53 caption user data in front of the first slice of every picture of an MPEG-2
// stream: two triplets per picture, bytes that tell the pictures apart: the picture's temporal
// reference, its place in display order (the clips are one group of pictures).
Bytes WithCaptions(const Bytes& in, int* pictures) {
  Bytes out;
  bool want = false;
  uint8_t n = 0;
  *pictures = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (i + 3 < in.size() && in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1) {
      if (in[i + 3] == 0x00 && i + 5 < in.size()) {
        want = true;
        n = static_cast<uint8_t>(in[i + 4] << 2 | in[i + 5] >> 6);
      }
      if (in[i + 3] == 0x01 && want) {
        const uint8_t ud[] = {0,    0,    1,    0xB2, 'G', 'A',  '9',  '4', 3,
                              0x42, 0xFF, 0xFC, 0x10, n,   0xFD, 0x20, n,   0xFF};
        out.insert(out.end(), ud, ud + sizeof(ud));
        ++*pictures;
        want = false;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

TEST_F(BoardTest, CaptionsComeBackWithTheirPictures) {
  Bytes stream = ReadBytes(Clip("mpeg2.m2v", "-c:v mpeg2video -bf 2 -f mpeg2video"));
  int pictures = 0;
  Bytes captioned = WithCaptions(stream, &pictures);
  ASSERT_EQ(pictures, 12);
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy ? "copy" : "no-copy");
    StartDecoder(1);
    Send(captioned);
    ASSERT_EQ(DtsFlushInput(h_, 0), 0);
    Options o;
    o.copy = copy;
    auto frames = Collect(o, 320, 240);
    ASSERT_EQ(frames.size(), 12u);
    std::set<int> seen;
    for (size_t i = 0; i < frames.size(); ++i) {
      const Frame& f = frames[i];
      // No-copy lends the picture's whole caption data; copy retrieval hands only its Line 21
      // field 1 pairs.
      ASSERT_EQ(f.captions.size(), copy ? 3u : 6u);
      EXPECT_EQ(f.captions[0], 0xFF);
      EXPECT_EQ(f.captions[1], 0x10);
      // Every picture's own pair, with that picture, though the decoder reorders them.
      EXPECT_EQ(f.captions[2], i) << "picture " << i;
      if (!copy) {
        EXPECT_EQ(f.captions[4], 0x20);
        EXPECT_EQ(f.captions[5], i) << "picture " << i;
      }
      seen.insert(f.captions[2]);
    }
    EXPECT_EQ(seen.size(), 12u);  // every picture's own pair, once
    DtsDeviceClose(h_);
    h_ = 0;
  }
}

// A stream whose format changes midway: every picture of the first part comes out before the
// notice of the second part's format, none is lost at the change.
TEST_F(BoardTest, FormatChangeLosesNoPictureOfThePartBefore) {
  for (const auto& clip : kClips) {
    SCOPED_TRACE(clip.name);
    std::string name = clip.name;
    Bytes first = ReadBytes(Clip("part1-" + name, clip.args, "320x240", 11));
    Bytes second = ReadBytes(Clip("part2-" + name, clip.args, "352x288", 11));
    Bytes stream = first;
    stream.insert(stream.end(), second.begin(), second.end());
    for (bool copy : {true, false}) {
      SCOPED_TRACE(copy ? "copy" : "no-copy");
      StartDecoder(clip.algorithm);
      Send(stream);
      ASSERT_EQ(DtsFlushInput(h_, 0), 0);
      std::vector<uint32_t> widths;
      int changes = 0;
      uint32_t w = 320, lines = 240;
      for (int guard = 0; guard < 200 && widths.size() < 22; ++guard) {
        Frame f{};
        Options o;
        o.copy = copy;
        int32_t s = Retrieve(h_, o, w, lines, &f);
        if (s == DTS_STS_FMT_CHANGE) {
          ++changes;
          w = f.info.width, lines = f.info.height;
          continue;
        }
        ASSERT_EQ(s, 0);
        widths.push_back(f.info.width);
      }
      std::vector<uint32_t> want(11, 320);
      want.resize(22, 352);
      EXPECT_EQ(widths, want);
      EXPECT_EQ(changes, 2);
      DtsDeviceClose(h_);
      h_ = 0;
    }
  }
}

TEST_F(BoardTest, FullBoardAnswersBusyAndCountsIt) {
  ASSERT_TRUE(LoadProfile("input_buffer = 4096\n"));
  Bytes stream = ReadBytes(Clip("h264.264", kClips[0].args));
  StartDecoder(0);
  ASSERT_EQ(DtsRstDrvStat(h_), 0);
  // Nobody retrieves: the picture buffers fill (ready pictures and those the decoder holds),
  // the worker stops taking input, the buffer fills and stays full.
  size_t o = 0;
  int busy_in_a_row = 0;
  int32_t refused = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (busy_in_a_row >= 50 && ReadCounters().free_list == 0) return true;
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(1000, stream.size() - o));
        int32_t s = DtsProcInput(h_, stream.data() + o, n, 0, 0, 0);
        if (s == DTS_STS_BUSY) {
          ++busy_in_a_row;
          return false;
        }
        refused = s;
        busy_in_a_row = 0;
        o = (o + n) % stream.size();  // keep feeding the same stream
        return s != 0;
      },
      kWaitDeadline, "a full board: 50 busy answers in a row and every picture buffer taken"));
  ASSERT_EQ(refused, 0);
  ASSERT_GE(busy_in_a_row, 50);
  DriverStats st{};
  ASSERT_EQ(DtsGetDrvStat(h_, &st), 0);
  EXPECT_GE(st.input_busy_count, 50u);
  EXPECT_GE(st.ready_list, 1u);
  EXPECT_LE(st.ready_list, 8u);
  EXPECT_EQ(st.free_list, 0u);
  EXPECT_GT(st.input_bytes, 0u);
}

bool SamePicture(const Frame& f, const Bytes& ref, size_t index) {
  return f.yuv.size() <= ref.size() / 12 &&
         std::equal(f.yuv.begin(), f.yuv.end(), ref.begin() + index * f.yuv.size());
}

// The engine decodes on several threads: after a drain every picture has come out once, in
// display order, before the board repeats the last one; the next stream then starts afresh, and
// the statistics count each picture once.
TEST_F(BoardTest, DrainedBoardTakesTheNextStreamAndCountsEveryPicture) {
  for (const auto& clip : kClips) {
    SCOPED_TRACE(clip.name);
    const std::string name = clip.name;
    const struct {
      std::string path;
      uint32_t w, h;
    } streams[] = {{Clip("drain-a-" + name, clip.args, "320x240"), 320, 240},
                   {Clip("drain-b-" + name, clip.args, "352x288"), 352, 288}};
    StartDecoder(clip.algorithm);
    ASSERT_EQ(DtsRstDrvStat(h_), 0);
    for (const auto& stream : streams) {
      Send(ReadBytes(stream.path));
      ASSERT_EQ(DtsFlushInput(h_, 0), 0);
      Options o;
      o.copy = false;
      const Bytes ref = ReadBytes(stream.path + ".yuv");
      auto frames = Collect(o, stream.w, stream.h);
      ASSERT_EQ(frames.size(), 12u);
      for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_TRUE(SamePicture(frames[i], ref, i)) << stream.w << " picture " << i;
    }
    DriverStats st{};
    ASSERT_EQ(DtsGetDrvStat(h_, &st), 0);
    EXPECT_EQ(st.frames_captured, 24u);
    EXPECT_EQ(st.frames_dropped, 0u);
    EXPECT_EQ(st.interrupts, st.input_count + 24u);  // each input buffer and each picture
    DtsDeviceClose(h_);
    h_ = 0;
  }
}

// A seek flushes input and capture while the decoder threads still hold pictures of the old
// stream (at once, or once the ready list is full): none of them comes out afterwards, and the
// new stream comes out whole.
TEST_F(BoardTest, FlushDropsEveryPictureTheDecoderStillHolds) {
  for (const auto& clip : kClips) {
    const std::string name = clip.name;
    // Long enough to fill the ready list with pictures to spare in the decoder.
    const std::string old_stream = Clip("flush-a-" + name, clip.args, "320x240", 24);
    const std::string next = Clip("drain-b-" + name, clip.args, "352x288");
    const Bytes ref = ReadBytes(next + ".yuv");
    for (bool full : {false, true}) {
      SCOPED_TRACE(std::string(clip.name) + (full ? " ready list full" : " at once"));
      StartDecoder(clip.algorithm);
      Send(ReadBytes(old_stream));
      if (full) {
        ASSERT_TRUE(WaitUntil([] { return ReadCounters().free_list == 0; }, kWaitDeadline,
                              "the board's picture buffers to fill"));
      }
      ASSERT_EQ(DtsFlushInput(h_, 2), 0);
      ASSERT_EQ(DtsFlushRxCapture(h_, 1), 0);
      Send(ReadBytes(next));
      ASSERT_EQ(DtsFlushInput(h_, 0), 0);
      Options o;
      o.copy = false;
      auto frames = Collect(o, 352, 288);
      ASSERT_EQ(frames.size(), 12u);
      for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].info.width, 352u);
        EXPECT_TRUE(SamePicture(frames[i], ref, i)) << "picture " << i;
      }
      DtsDeviceClose(h_);
      h_ = 0;
    }
  }
}

// However many threads decode, the board is as deep as its picture buffers: with nobody
// retrieving, the pictures its decoder holds and the ready pictures fill them together (the
// reordering decoder always holds one, so fewer than 8 are ready), a picture is ready (not all
// of them held in the decoder), and a drain then gives every picture in order. Noise makes
// every access unit larger than an input sample, so that no sample brings two pictures. A
// picture 1280 wide has the board's pitch and decodes straight into the board's layout (its
// reference pictures are lent while the decoder still reads them); a narrower one is
// converted.
TEST_F(BoardTest, EveryDecodeThreadCountKeepsTheBoardAsDeepAsItsPictureBuffers) {
  const struct {
    uint32_t w, h;
    bool in_place;
  } kSizes[] = {{320, 240, false}, {1280, 48, true}};
  for (const auto& size : kSizes) {
    const std::string dims = std::to_string(size.w) + "x" + std::to_string(size.h);
    for (const char* threads : {"1", "16"}) {
      for (const auto& clip : kClips) {
        SCOPED_TRACE(std::string(clip.name) + " " + dims + ", decode_threads = " + threads);
        const std::string path =
            Clip("deep-" + dims + "-" + std::string(clip.name),
                 std::string("-vf noise=alls=40:allf=t ") + clip.args, dims, 24);
        const Bytes ref = ReadBytes(path + ".yuv");
        ASSERT_TRUE(LoadProfile(std::string("decode_threads = ") + threads + "\n"));
        const Counters before = ReadCounters();
        StartDecoder(clip.algorithm);
        Send(ReadBytes(path), 1000);
        ASSERT_TRUE(WaitUntil([] { return ReadCounters().free_list == 0; }, kWaitDeadline,
                              "the board's picture buffers to fill"));
        EXPECT_GE(ReadCounters().ready_list, 1u);
        EXPECT_LT(ReadCounters().ready_list, 8u);
        ASSERT_EQ(DtsFlushInput(h_, 0), 0);
        Options o;
        o.copy = false;
        auto frames = Collect(o, size.w, size.h);
        ASSERT_EQ(frames.size(), 24u);
        for (size_t i = 0; i < frames.size(); ++i)
          EXPECT_TRUE(SamePicture(frames[i], ref, i)) << "picture " << i;
        ExpectMadeInPlace(before, 24, size.in_place);
        DtsDeviceClose(h_);
        h_ = 0;
      }
    }
  }
}

// A picture decoded in place is lent while the decoder still reads it as the reference of the
// next picture: the board's marker and information line go into a copy of its luma, never
// into the decoder's reference, so the picture decoded while the host holds it is still
// FFmpeg's. (A stream without B pictures comes out as it is decoded: the first picture is out
// before the second is decoded.)
TEST_F(BoardTest, APictureLentWhileItIsAReferenceLeavesTheDecodersPictureAlone) {
  const std::string path = Clip("lent-reference-1280.m2v",
                                "-c:v mpeg2video -bf 0 -flags +low_delay -f mpeg2video", "1280x48");
  const Bytes stream = ReadBytes(path), ref = ReadBytes(path + ".yuv");
  // The first picture and the start code of the second: the parser then has the first whole.
  size_t pictures = 0, second = 0;
  for (size_t i = 0; i + 3 < stream.size() && second == 0; ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && stream[i + 3] == 0 &&
        ++pictures == 2)
      second = i;
  }
  ASSERT_GT(second, 0u);
  const Counters before = ReadCounters();
  StartDecoder(1);
  Send(Bytes(stream.begin(), stream.begin() + long(second + 4)));
  ProcOutRecord held{};
  int32_t s = DTS_STS_FMT_CHANGE;
  for (int i = 0; i < 2 && s == DTS_STS_FMT_CHANGE; ++i) s = DtsProcOutputNoCopy(h_, 5000, &held);
  ASSERT_EQ(s, 0);
  EXPECT_EQ(held.picture.picture_number, 1u);
  EXPECT_EQ(GetBe32(held.luma), 48u);
  for (uint32_t y = 1; y < 48; ++y)
    ASSERT_EQ(std::memcmp(held.luma + y * 1280, ref.data() + y * 1280, 1280), 0) << y;
  Send(Bytes(stream.begin() + long(second + 4), stream.end()));
  ASSERT_EQ(DtsFlushInput(h_, 0), 0);
  auto frames = Collect({}, 1280, 48);
  ASSERT_EQ(frames.size(), 11u);
  for (size_t i = 0; i < frames.size(); ++i)
    EXPECT_TRUE(SamePicture(frames[i], ref, i + 1)) << "picture " << i + 2;
  EXPECT_EQ(DtsReleaseOutputBuffs(h_, nullptr, 0), 0);
  EXPECT_EQ(ReadCounters().pictures_in_place - before.pictures_in_place, 12u);
}

// A test run forces its count on every board, profiles that name their own included: H.264
// frame threads hold a picture each, so a board forced to many threads has fewer pictures
// ready when full than the same profile's board on one thread.
TEST_F(BoardTest, TheEnvironmentsDecodeThreadCountWinsOverTheProfiles) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread-sanitizer build decodes on one thread whatever the count";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the thread-sanitizer build decodes on one thread whatever the count";
#endif
#endif
  const char* forced = std::getenv("KRVN_BOARD_DECODE_THREADS");
  const std::string kept = forced ? forced : "";
  const std::string path = Clip(
      "deep-h264.264", std::string("-vf noise=alls=40:allf=t ") + kClips[0].args, "320x240", 24);
  auto ready_when_full = [&](const char* env) {
    if (env)
      setenv("KRVN_BOARD_DECODE_THREADS", env, 1);
    else
      unsetenv("KRVN_BOARD_DECODE_THREADS");
    ResetBoard();
    EXPECT_TRUE(LoadProfile("decode_threads = 1\n"));
    StartDecoder(0);
    Send(ReadBytes(path), 1000);
    EXPECT_TRUE(WaitUntil([] { return ReadCounters().free_list == 0; }, kWaitDeadline,
                          "the board's picture buffers to fill"));
    const uint32_t ready = ReadCounters().ready_list;
    DtsDeviceClose(h_);
    h_ = 0;
    return ready;
  };
  const uint32_t profiles = ready_when_full(nullptr), forced_many = ready_when_full("16");
  if (forced)
    setenv("KRVN_BOARD_DECODE_THREADS", kept.c_str(), 1);
  else
    unsetenv("KRVN_BOARD_DECODE_THREADS");
  EXPECT_LT(forced_many, profiles);
}

// A drained board repeats its last picture at every retrieval, or, with the display cadence,
// once per field period of the stream (25p: every 20 ms); either way a capture flush ends the
// repeats.
TEST_F(BoardTest, DrainedBoardRepeatsAtOnceOrAtTheDisplayCadenceUntilItsCaptureIsFlushed) {
  using Clock = std::chrono::steady_clock;
  const std::string path = Clip("h264.264", kClips[0].args);
  for (bool display : {false, true}) {
    SCOPED_TRACE(display ? "display cadence" : "immediate");
    ASSERT_TRUE(
        LoadProfile(display ? "repeat_cadence = display\n" : "repeat_cadence = immediate\n"));
    StartDecoder(0);
    Send(ReadBytes(path));
    ASSERT_EQ(DtsFlushInput(h_, 0), 0);
    Options o;
    o.copy = false;
    ASSERT_EQ(Collect(o, 320, 240).size(), 12u);  // it ends on the first repeat
    Clock::time_point started[6], returned[6];
    for (int i = 0; i < 6; ++i) {
      Frame f{};
      started[i] = Clock::now();
      // Without the display cadence a repeat needs no wait at all.
      ASSERT_EQ(Retrieve(h_, o, 320, 240, &f, display ? 1000 : 0), 0) << "repeat " << i;
      returned[i] = Clock::now();
      EXPECT_EQ(f.info.picture_number, 12u);
    }
    // A repeat is handed out during its retrieval: the next one a field period after it at
    // the earliest, whatever the machine's speed.
    for (int i = 0; display && i + 1 < 6; ++i)
      EXPECT_GE(returned[i + 1] - started[i], std::chrono::milliseconds(20)) << "repeat " << i;
    ASSERT_EQ(DtsFlushRxCapture(h_, 1), 0);
    Frame f{};
    EXPECT_EQ(Retrieve(h_, o, 320, 240, &f, 100), DTS_STS_TIMEOUT);
    DtsDeviceClose(h_);
    h_ = 0;
  }
}

// After a drain the board shows its last picture again and again, lending the same board memory
// each time. A repeat while the host still holds that memory is a copy of the same picture (the
// picture's own first bytes in its block, not the held buffer's marker), and leaves the held one
// alone; given back, the memory holds the whole picture again.
TEST_F(BoardTest, RepeatsLendTheSameMemoryAndCopyTheLastPictureWhileItIsHeld) {
  const std::string path = Clip("h264.264", kClips[0].args);
  StartDecoder(0);
  Send(ReadBytes(path));
  ASSERT_EQ(DtsFlushInput(h_, 0), 0);
  Options o;
  o.copy = false;
  auto frames = Collect(o, 320, 240);
  ASSERT_EQ(frames.size(), 12u);
  const Bytes& last = frames.back().yuv;
  const uint8_t* board = nullptr;
  for (int i = 0; i < 3; ++i) {
    Frame f{};
    ASSERT_EQ(Retrieve(h_, o, 320, 240, &f), 0);
    EXPECT_EQ(f.info.picture_number, 12u);
    EXPECT_EQ(f.yuv, last);
    if (i == 0) board = f.luma;
    EXPECT_EQ(f.luma, board) << "repeat " << i;
  }
  ProcOutRecord held{}, copy{};
  ASSERT_EQ(DtsProcOutputNoCopy(h_, 5000, &held), 0);
  ASSERT_EQ(held.luma, board);
  ASSERT_EQ(DtsProcOutputNoCopy(h_, 5000, &copy), 0);
  EXPECT_NE(copy.luma, board);
  // Both carry the marker; the copy's block keeps the picture's own first bytes, not the held
  // buffer's marker, and every other line is the same.
  EXPECT_EQ(GetBe32(held.luma), 240u);
  EXPECT_EQ(GetBe32(copy.luma), 240u);
  EXPECT_EQ(GetBe32(copy.luma + 240 * 720 + 4 + 4 * 13),
            GetBe32(held.luma + 240 * 720 + 4 + 4 * 13));
  EXPECT_EQ(copy.picture.marker_bytes, held.picture.marker_bytes);
  for (uint32_t y = 1; y < 240; ++y)
    ASSERT_EQ(std::memcmp(copy.luma + y * 720, held.luma + y * 720, 320), 0) << y;
  for (uint32_t y = 0; y < 120; ++y)
    ASSERT_EQ(std::memcmp(copy.chroma + y * 720, held.chroma + y * 720, 320), 0) << y;
  ASSERT_EQ(DtsReleaseOutputBuffs(h_, nullptr, 0), 0);
  ASSERT_EQ(DtsReleaseOutputBuffs(h_, nullptr, 0), 0);
  // Given back, the picture is whole again and lent as it stands.
  Frame f{};
  ASSERT_EQ(Retrieve(h_, o, 320, 240, &f), 0);
  EXPECT_EQ(f.luma, board);
  EXPECT_EQ(f.yuv, last);
}

#endif  // KRVN_HAVE_LIBAV

TEST_F(BoardTest, IdleFrameHasTheExpectedChecksumOnlyOnAHealthyBoard) {
  for (const char* profile : {"idle_frame = ok\n", "idle_frame = corrupt\n"}) {
    ASSERT_TRUE(LoadProfile(profile));
    StartDecoder(0, 0, true);
    for (int frame = 0; frame < 3; ++frame) {
      ProcOutRecord r{};
      ASSERT_EQ(DtsProcOutputNoCopy(h_, 5000, &r), 0);
      Bytes data(r.luma, r.luma + 4 * size_t{r.luma_length});
      data.insert(data.end(), r.chroma, r.chroma + 4 * size_t{r.chroma_length});
      uint32_t crc = FrameChecksum(data.data(), data.size());
      if (profile[13] == 'o')
        EXPECT_EQ(crc, kIdleFrameCrc);
      else
        EXPECT_NE(crc, kIdleFrameCrc);
      DtsReleaseOutputBuffs(h_, nullptr, 0);
    }
    DtsDeviceClose(h_);
    h_ = 0;
  }
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(FrameChecksum(abc, 3), 0xCA6598D0u);
}

ScriptedPicture Scripted(uint32_t w, uint32_t h, int fields = 0) {
  ScriptedPicture p;
  p.info.width = w;
  p.info.height = h;
  p.info.frame_rate_code = 1;
  p.info.aspect_code = 3;
  p.fields = fields;
  if (fields) p.info.picture_flags = DTS_PIC_FLAG_INTERLACED, p.info.field_code = uint32_t(fields);
  return p;
}

TEST_F(BoardTest, ScriptedPicturesAndStatusesGoThroughDelivery) {
  QueuePicture(Scripted(64, 32));
  QueuePicture(Scripted(64, 32));
  QueuePicture(Scripted(128, 32));
  QueueStatuses("DtsProcOutput", {0, 15, 0});
  StartDecoder(0);
  Options o;
  Frame f{};
  EXPECT_EQ(Retrieve(h_, o, 64, 32, &f), DTS_STS_FMT_CHANGE);
  EXPECT_EQ(f.info.width, 64u);
  EXPECT_EQ(Retrieve(h_, o, 64, 32, &f), DTS_STS_PIC_UNUSABLE);  // scripted
  ASSERT_EQ(Retrieve(h_, o, 64, 32, &f), 0);
  EXPECT_EQ(f.info.picture_number, 1u);
  EXPECT_EQ(f.info.aspect_code, 3u);
  EXPECT_EQ(f.yuv[5 + 64], uint8_t(5 + 2));  // the ramp of a scripted picture
  ASSERT_EQ(Retrieve(h_, o, 64, 32, &f), 0);
  EXPECT_EQ(f.info.picture_number, 2u);
  EXPECT_EQ(Retrieve(h_, o, 128, 32, &f), DTS_STS_FMT_CHANGE);  // wider
  ASSERT_EQ(Retrieve(h_, o, 128, 32, &f), 0);
  EXPECT_EQ(Retrieve(h_, o, 128, 32, &f, 20), DTS_STS_TIMEOUT);
}

TEST_F(BoardTest, RepeatedFieldCarriesFieldCodeThreeAndCaptionsOnlyOnTheFirstField) {
  ScriptedPicture p = Scripted(64, 32, 3);
  p.captions = {0xFC, 0x41, 0x42};
  p.format_change = 0;
  QueuePicture(p);
  StartDecoder(0);
  Options o;
  o.fields = true;
  for (bool copy : {true, false}) {
    o.copy = copy;
    if (!copy) QueuePicture(p);
    Frame a{}, b{}, c{};
    ASSERT_EQ(Retrieve(h_, o, 64, 16, &a), 0);
    ASSERT_EQ(Retrieve(h_, o, 64, 16, &b), 0);
    ASSERT_EQ(Retrieve(h_, o, 64, 16, &c), 0);
    EXPECT_EQ(a.captions, (Bytes{0xFF, 0x41, 0x42}));
    EXPECT_TRUE(b.captions.empty());
    EXPECT_TRUE(c.captions.empty());
    EXPECT_FALSE(a.flags & DTS_RES_SECOND_FIELD);
    EXPECT_TRUE(b.flags & DTS_RES_SECOND_FIELD);
    EXPECT_FALSE(c.flags & DTS_RES_SECOND_FIELD);
    EXPECT_EQ(c.info.field_code, 3u);
    EXPECT_EQ(c.info.picture_number, a.info.picture_number);
    EXPECT_EQ(c.yuv, a.yuv);
  }
}

// A picture of an odd width ends on a whole chroma pair: the no-copy buffer carries its Cr, the
// byte just past the width, which the host's YV12 split reads.
TEST_F(BoardTest, NoCopyChromaLinesEndOnAWholePair) {
  ScriptedPicture p = Scripted(65, 4);
  p.format_change = 0;
  p.nv12.resize(66 * 4 + 66 * 2);  // stride 66
  for (size_t i = 0; i < p.nv12.size(); ++i) p.nv12[i] = uint8_t(i * 5 + 1);
  QueuePicture(p);
  StartDecoder(0);
  ProcOutRecord r{};
  ASSERT_EQ(DtsProcOutputNoCopy(h_, 1000, &r), 0);
  for (int line = 0; line < 2; ++line) {
    const uint8_t* want = p.nv12.data() + 66 * 4 + 66 * line;
    EXPECT_EQ(Bytes(r.chroma + 720 * line, r.chroma + 720 * line + 66), Bytes(want, want + 66))
        << line;
  }
  DtsReleaseOutputBuffs(h_, nullptr, 0);
}

TEST_F(BoardTest, CopyNeverWritesBeyondTheGivenSizes) {
  QueuePicture(Scripted(64, 32));
  QueueStatuses("DtsProcOutput", {0});
  StartDecoder(0);
  ProcOutRecord r{};
  ASSERT_EQ(DtsProcOutput(h_, 1000, &r), DTS_STS_FMT_CHANGE);
  Bytes luma(64 * 32 + 16, 0xEE), chroma(64 * 16 + 16, 0xEE);
  r = {};
  r.luma = luma.data();
  r.luma_size = 64 * 32 / 4 - 1;  // one word short
  r.chroma = chroma.data();
  r.chroma_size = 64 * 16 / 4;
  r.picture.width = 64;
  r.picture.height = 32;
  r.flags = DTS_REQ_SIZE_VALID;
  EXPECT_EQ(DtsProcOutput(h_, 1000, &r), DTS_STS_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::count(luma.begin(), luma.end(), 0xEE), long(luma.size()));
  EXPECT_EQ(std::count(chroma.begin(), chroma.end(), 0xEE), long(chroma.size()));
}

TEST_F(BoardTest, Packed422InBothRetrievals) {
  ScriptedPicture p = Scripted(16, 4);
  p.format_change = 0;
  p.nv12.resize(16 * 6);
  for (size_t i = 0; i < p.nv12.size(); ++i) p.nv12[i] = uint8_t(i);
  for (uint8_t mode : {1, 2}) {
    QueuePicture(p);
    QueuePicture(p);
    StartDecoder(0, mode);
    // Copy: line 1 of YUY2 uses chroma line 0.
    Bytes out(16 * 2 * 4, 0);
    ProcOutRecord r{};
    r.luma = out.data();
    r.luma_size = 32;
    r.picture.width = 16;
    r.picture.height = 4;
    r.flags = DTS_REQ_SIZE_VALID;
    ASSERT_EQ(DtsProcOutput(h_, 1000, &r), 0);
    const uint8_t* line1 = &out[32];
    if (mode == 1)
      EXPECT_EQ((Bytes{line1, line1 + 4}), (Bytes{16, 64, 17, 65}));
    else
      EXPECT_EQ((Bytes{line1, line1 + 4}), (Bytes{64, 16, 65, 17}));
    // No-copy: the marker and block sit in the luma positions.
    r = {};
    ASSERT_EQ(DtsProcOutputNoCopy(h_, 1000, &r), 0);
    EXPECT_EQ(r.packing, mode);
    int o = mode == 1 ? 0 : 1;
    uint8_t marker[4] = {r.luma[o], r.luma[o + 2], r.luma[o + 4], r.luma[o + 6]};
    EXPECT_EQ(GetBe32(marker), 4u);
    uint8_t block[16];
    for (int i = 0; i < 16; ++i) block[i] = r.luma[4 * 2 * 720 + 2 * i + o];
    EXPECT_EQ(GetBe32(block + 4 + 8), r.picture.picture_number);
    EXPECT_EQ(r.picture.marker_bytes, 0x03020100u);  // the first four luma bytes
    DtsReleaseOutputBuffs(h_, nullptr, 0);
    DtsDeviceClose(h_);
    h_ = 0;
  }
}

// A field with an odd number of lines (486-line frames) has one chroma line fewer than its
// luma lines need: the packed lines below it repeat the field's last chroma line.
TEST_F(BoardTest, PackedFieldsOfOddLineCountUseTheFieldsOwnChroma) {
  constexpr uint32_t kW = 854, kH = 486;
  ScriptedPicture p = Scripted(kW, kH, 2);
  p.format_change = 0;
  p.nv12.assign(size_t{kW} * kH, 0x10);
  for (uint32_t row = 0; row < kH / 2; ++row)
    for (uint32_t x = 0; x < kW; x += 2) p.nv12.insert(p.nv12.end(), {uint8_t(row), 0x55});
  for (uint8_t mode : {1, 2}) {
    for (bool copy : {true, false}) {
      SCOPED_TRACE(std::string(mode == 1 ? "YUY2" : "UYVY") + (copy ? " copy" : " no-copy"));
      QueuePicture(p);
      StartDecoder(0, mode);
      Bytes out(size_t{kW} * 2 * kH / 2);
      const uint8_t* last = nullptr;  // line 242 of the bottom field
      for (int field = 0; field < 2; ++field) {
        ProcOutRecord r{};
        if (copy) {
          r.luma = out.data();
          r.luma_size = static_cast<uint32_t>(out.size() / 4);
          r.picture.width = kW;
          r.picture.height = kH;
          r.flags = DTS_REQ_SIZE_VALID | DTS_REQ_INTERLACED;
          ASSERT_EQ(DtsProcOutput(h_, 1000, &r), 0);
          last = out.data() + size_t{kH / 2 - 1} * 2 * kW;
        } else {
          ASSERT_EQ(DtsProcOutputNoCopy(h_, 1000, &r), 0);
          last = r.luma + size_t{kH / 2 - 1} * 2 * NoCopyPitch(kW);
        }
        EXPECT_EQ(field == 1, (r.flags & DTS_RES_SECOND_FIELD) != 0);
        if (field == 1) {
          int u = mode == 1 ? 1 : 0;
          bool same = true;
          for (uint32_t x = 0; x < kW; x += 2)
            same &= last[2 * x + u] == 241 && last[2 * x + u + 2] == 0x55;
          EXPECT_TRUE(same);  // chroma line 241, the bottom field's last
        }
        if (!copy) DtsReleaseOutputBuffs(h_, nullptr, 0);
      }
      DtsDeviceClose(h_);
      h_ = 0;
    }
  }
}

TEST_F(BoardTest, PauseHoldsPicturesAndStepReleasesOne) {
  for (int i = 0; i < 3; ++i) {
    ScriptedPicture p = Scripted(32, 16);
    p.format_change = 0;
    QueuePicture(p);
  }
  StartDecoder(0);
  ASSERT_EQ(DtsRstDrvStat(h_), 0);
  Options o;
  Frame f{};
  ASSERT_EQ(DtsPauseDecoder(h_), 0);
  EXPECT_EQ(Retrieve(h_, o, 32, 16, &f, 30), DTS_STS_TIMEOUT);
  ASSERT_EQ(DtsStepDecoder(h_), 0);
  ASSERT_EQ(Retrieve(h_, o, 32, 16, &f, 1000), 0);
  EXPECT_EQ(f.info.picture_number, 1u);
  EXPECT_EQ(Retrieve(h_, o, 32, 16, &f, 30), DTS_STS_TIMEOUT);
  ASSERT_EQ(DtsResumeDecoder(h_), 0);
  ASSERT_EQ(Retrieve(h_, o, 32, 16, &f, 1000), 0);
  EXPECT_EQ(f.info.picture_number, 2u);
  DriverStats st{};
  ASSERT_EQ(DtsGetDrvStat(h_, &st), 0);
  EXPECT_EQ(st.pause_count, 1u);
  EXPECT_EQ(st.frames_captured, 2u);
  ASSERT_EQ(DtsFlushRxCapture(h_, 0), 0);  // drops picture 3
  ASSERT_EQ(DtsGetDrvStat(h_, &st), 0);
  EXPECT_EQ(st.frames_dropped, 1u);
  EXPECT_EQ(st.pib_flushes, 1u);
}

// A waiting retrieval comes back without a picture when the decoder is stopped or flushed.
TEST_F(BoardTest, StopAndFlushEndAWaitingRetrieval) {
  using Action = int32_t (*)(DtsDeviceHandle);
  const Action kActions[] = {[](DtsDeviceHandle h) { return DtsStopDecoder(h); },
                             [](DtsDeviceHandle h) { return DtsFlushInput(h, 2); },
                             [](DtsDeviceHandle h) { return DtsFlushRxCapture(h, 1); }};
  for (Action action : kActions) {
    StartDecoder(0);
    std::atomic<int32_t> status{-1};
    std::thread waiter([&] {
      ProcOutRecord r{};
      status = DtsProcOutputNoCopy(h_, 600000, &r);
    });
    // One action, once the retrieval waits in the board: a missed wake-up leaves it waiting.
    EXPECT_TRUE(WaitUntil([] { return ReadCounters().retrievals_waiting == 1; }, kWaitDeadline,
                          "the retrieval to wait in the board"));
    action(h_);
    EXPECT_TRUE(WaitUntil([&] { return status != -1; }, kWaitDeadline,
                          "the waiting retrieval to come back"));
    if (status == -1) DtsStopDecoder(h_);  // lets the waiter go, so that the test can end
    waiter.join();
    EXPECT_EQ(status, DTS_STS_TIMEOUT);
    DtsDeviceClose(h_);
    h_ = 0;
  }
}

TEST_F(BoardTest, HealthyBoardPassesTheUtilityChecks) {
  ASSERT_EQ(DtsDeviceOpen(&h_, 1), 0);
  uint32_t id, vendor, rev, drv, lib, fw, b, c, v;
  ASSERT_EQ(DtsGetHwType(h_, &id, &vendor, &rev), 0);
  EXPECT_EQ(id, 0x0A33u);
  EXPECT_EQ(vendor, 0x7E2Du);
  ASSERT_EQ(DtsGetVersion(h_, &drv, &lib), 0);
  EXPECT_GE(drv, 0x02070000u);
  EXPECT_GE(lib, 0x020B0000u);
  ASSERT_EQ(DtsGetFWVersion(h_, &fw, &b, &c, nullptr, 0), 0);
  ASSERT_EQ(DtsDevRegisterRead(h_, 0x108, &v), 0);
  EXPECT_EQ(v, 0x00060000u);
  ASSERT_EQ(DtsDevRegisterWr(h_, 0, 3), 0);
  ASSERT_EQ(DtsDevRegisterRead(h_, 0, &v), 0);
  EXPECT_EQ(v, 3u);
  ASSERT_EQ(DtsFPGARegisterRead(h_, 0xE88, &v), 0);
  EXPECT_EQ(v, 0x80000000u);
  ASSERT_EQ(DtsFPGARegisterRead(h_, 0x1408, &v), 0);
  EXPECT_EQ(v & 1, 1u);
  ASSERT_EQ(DtsFPGARegisterRead(h_, 0x1808, &v), 0);
  EXPECT_EQ(v & 1, 0u);  // link not configured yet
  for (auto [a, w] : {std::pair{0x1C08u, 3u}, {0x1804u, 0u}, {0x1800u, 0x42000u}, {0x1804u, 1u}})
    ASSERT_EQ(DtsFPGARegisterWr(h_, a, w), 0);
  ASSERT_EQ(DtsFPGARegisterRead(h_, 0x1808, &v), 0);
  EXPECT_EQ(v & 1, 1u);
  ASSERT_EQ(DtsReadPciConfigSpace(h_, 8, &v, 4), 0);
  EXPECT_EQ(v & 0xFF, 2u);
  // The DDR test.
  ASSERT_EQ(DtsSoftReset(h_), 0);
  ASSERT_EQ(DtsInitDRAM(h_, 0, 0, 0), 0);
  for (uint32_t off = 0; off < 65536; off += 4) ASSERT_EQ(DtsDevMemWr(h_, &off, 4, 0x254 + off), 0);
  std::vector<uint32_t> back(16384);
  ASSERT_EQ(DtsDevMemRd(h_, back.data(), 65536, 0x254), 0);
  for (uint32_t i = 0; i < 16384; ++i) ASSERT_EQ(back[i], 4 * i);
  EXPECT_EQ(DramWord(0x254 + 40), 40u);
}

// Each profile key changes what the board reports.
TEST_F(BoardTest, EveryProfileKeyHasAnEffect) {
  ASSERT_TRUE(LoadProfile(
      "device_id = 0x0A31\nsubsystem = 0x2A337E2D\npci_revision = 7\nfpga_version = 0x2EA10000\n"
      "serial = 0x9ABCDEF012345678\nreg108 = 0x00050000\ndriver_version = 2.6.0.1\n"
      "library_version = 0x020A0000\nfirmware_version = fail\nsupports_422 = 0\n"
      "config_word = 0x40\nnvm_status = 0x80000001\nnvm_flags = 0\nlink_ready = 0\n"
      "dram_fault = 0x300\n"));
  ASSERT_EQ(DtsDeviceOpen(&h_, 0), 0);
  uint32_t id, vendor, rev, drv, lib, fw, v;
  uint8_t s422 = 9;
  ASSERT_EQ(DtsGetHwType(h_, &id, &vendor, &rev), 0);
  EXPECT_EQ(id, 0x0A31u);
  EXPECT_EQ(rev, 7u);
  ASSERT_EQ(DtsReadPciConfigSpace(h_, 0x2C, &v, 4), 0);
  EXPECT_EQ(v, 0x2A337E2Du);
  ASSERT_EQ(DtsGetVersion(h_, &drv, &lib), 0);
  EXPECT_EQ(drv, 0x02060001u);
  EXPECT_EQ(lib, 0x020A0000u);
  EXPECT_NE(DtsGetFWVersion(h_, &fw, nullptr, nullptr, nullptr, 0), 0);
  ASSERT_EQ(DtsIs422Supported(h_, &s422), 0);
  EXPECT_EQ(s422, 0);
  EXPECT_EQ(DtsSet422Mode(h_, 1), DTS_STS_NOT_SUPPORTED);
  ASSERT_EQ(DtsGetRegConfig(h_, &v), 0);
  EXPECT_EQ(v, 0x40u);
  EXPECT_EQ(FpgaRegister(0xD04), 0x2EA10000u);
  EXPECT_EQ(FpgaRegister(0x164), 0x12345678u);
  EXPECT_EQ(FpgaRegister(0x168), 0x9ABCDEF0u);
  EXPECT_EQ(DeviceRegister(0x108), 0x00050000u);
  EXPECT_EQ(FpgaRegister(0xE88), 0x80000001u);
  EXPECT_EQ(FpgaRegister(0x1408), 0u);
  for (auto [a, w] : {std::pair{0x1C08u, 3u}, {0x1800u, 0x42000u}, {0x1804u, 1u}})
    DtsFPGARegisterWr(h_, a, w);
  EXPECT_EQ(FpgaRegister(0x1808), 0u);
  uint32_t word = 0x11223344;
  ASSERT_EQ(DtsDevMemWr(h_, &word, 4, 0x300), 0);
  ASSERT_EQ(DtsDevMemRd(h_, &v, 4, 0x300), 0);
  EXPECT_NE(v, word);
  ASSERT_EQ(DtsDevMemWr(h_, &word, 4, 0x304), 0);
  ASSERT_EQ(DtsDevMemRd(h_, &v, 4, 0x304), 0);
  EXPECT_EQ(v, word);
}

TEST_F(BoardTest, FaultScriptsReturnTheirStatusesThenBehaveNormally) {
  ASSERT_TRUE(
      LoadProfile("fail.DtsDeviceOpen = 1\nfail.DtsProcInput = 2, 2, 2, 0\n"
                  "fail.DtsProcOutput = 7\n"));
  EXPECT_EQ(DtsDeviceOpen(&h_, 0), DTS_STS_IN_USE);
  EXPECT_EQ(h_, 0u);
  StartDecoder(0);
  uint8_t byte = 0;
  std::vector<int32_t> got;
  for (int i = 0; i < 5; ++i) got.push_back(DtsProcInput(h_, &byte, 1, 0, 0, 0));
  EXPECT_EQ(got, (std::vector<int32_t>{2, 2, 2, 0, 0}));
  ProcOutRecord r{};
  EXPECT_EQ(DtsProcOutput(h_, 10, &r), DTS_STS_DEVICE_FAILURE);
  EXPECT_EQ(DtsProcOutput(h_, 10, &r), DTS_STS_TIMEOUT);
  EXPECT_THAT(Journal(), ::testing::Contains("DtsProcInput(1, ptr, 1, 0, 0, 0) = 2"));
}

// Every mistake in a profile is reported with its place, and the board then stays closed.
TEST_F(BoardTest, BadProfileIsReportedAndTheBoardStaysClosed) {
  struct Case {
    const char* text;  // null: KRVN_BOARD names a directory
    const char* where;
  };
  const Case kCases[] = {
      {"device_id = 0x0A33\nfrobnicate = 1\n", "line 2: "},
      {"input_buffer = lots\n", "line 1: "},
      {"fail.DtsProcOutput = 7\nfail.DtsNoSuchCall = 1\n", "line 2: "},
      {"fail.DtsDeviceOpen = -5\n", "line 1: "},
      {"# statuses\n\nfail.DtsProcInput = 2, -1, 0\n", "line 3: "},
      {"decode_threads = 0\n", "line 1: "},
      {"decode_threads = 65\n", "line 1: "},
      {"repeat_cadence = vsync\n", "line 1: "},
      {nullptr, "Is a directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text ? c.text : "directory");
    std::string path = g_dir + "/bad.profile";
    std::filesystem::remove_all(path);
    if (c.text)
      std::ofstream(path) << c.text;
    else
      std::filesystem::create_directory(path);
    setenv("KRVN_BOARD", path.c_str(), 1);
    ::testing::internal::CaptureStderr();
    ResetBoard();
    EXPECT_EQ(DtsDeviceOpen(&h_, 1), DTS_STS_NO_DEVICE);
    std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv("KRVN_BOARD");
    EXPECT_THAT(err, ::testing::HasSubstr("krvDIL: board profile " + path + ": " + c.where));
    if (c.text) {
      std::string error;
      EXPECT_FALSE(LoadProfile(c.text, &error));
      EXPECT_EQ(error.rfind(c.where, 0), 0u) << error;
    }
    h_ = 0;
  }
}

// The decode-thread count a test run forces must be one the board can use: anything else is
// named, and the board stays closed rather than decode on a count nobody asked for.
TEST_F(BoardTest, BadDecodeThreadCountInTheEnvironmentKeepsTheBoardClosed) {
  const char* forced = std::getenv("KRVN_BOARD_DECODE_THREADS");
  const std::string kept = forced ? forced : "";
  for (const char* value : {"0", "65", "many", "-3", ""}) {
    SCOPED_TRACE(value);
    setenv("KRVN_BOARD_DECODE_THREADS", value, 1);
    ResetBoard();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(DtsDeviceOpen(&h_, 0), DTS_STS_NO_DEVICE);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr(std::string("krvDIL: KRVN_BOARD_DECODE_THREADS: bad value '") +
                                     value + "' (a number of threads from 1 to 64)"));
    h_ = 0;
  }
  setenv("KRVN_BOARD_DECODE_THREADS", "64", 1);
  EXPECT_EQ(DtsDeviceOpen(&h_, 0), 0);
  if (forced)
    setenv("KRVN_BOARD_DECODE_THREADS", kept.c_str(), 1);
  else
    unsetenv("KRVN_BOARD_DECODE_THREADS");
}

TEST_F(BoardTest, JournalFileGetsOneLinePerCall) {
  std::string path = g_dir + "/journal.txt";
  setenv("KRVN_BOARD_JOURNAL", path.c_str(), 1);
  ASSERT_EQ(DtsDeviceOpen(&h_, 1), 0);
  uint32_t v;
  DtsFPGARegisterRead(h_, 0xD04, &v);
  DtsDeviceClose(h_);
  h_ = 0;
  unsetenv("KRVN_BOARD_JOURNAL");
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  EXPECT_EQ(text.str(),
            "DtsDeviceOpen(ptr, 1) = 0\nDtsFPGARegisterRead(1, 0xD04, ptr) = 0\n"
            "DtsDeviceClose(1) = 0\n");
}

TEST_F(BoardTest, BoardIsOnePerMachineAndStatisticsAreSharedAcrossProcesses) {
  DtsDeviceHandle stats = 0;
  ASSERT_EQ(DtsDeviceOpen(&stats, 2), 0);
  ASSERT_EQ(DtsRstDrvStat(stats), 0);
  {
    HelperProcess other({"0", "5"});
    ASSERT_EQ(other.status, 0);
    EXPECT_EQ(DtsDeviceOpen(&h_, 1), DTS_STS_IN_USE);
    EXPECT_EQ(DtsDeviceOpen(&h_, 0), DTS_STS_IN_USE);
    DriverStats st{};
    ASSERT_EQ(DtsGetDrvStat(stats, &st), 0);
    EXPECT_EQ(st.input_count, 5u);
    EXPECT_EQ(st.input_bytes, 5u * 4096);
  }
  ASSERT_EQ(DtsDeviceOpen(&h_, 1), 0);  // released when the other process closed it
  HelperProcess late({"1", "0"});
  EXPECT_EQ(late.status, DTS_STS_IN_USE);
  HelperProcess monitor({"2", "0"});
  EXPECT_EQ(monitor.status, 0);
  DtsDeviceClose(stats);
}

// The board directory: created private, refused with its name and the reason when it is a link,
// another user's or open to others, and no file in it is opened through a link. Each case runs
// in a helper process as the test's user and, when the test runs as root, also as the
// unprivileged user nobody, from whose side root's directories belong to someone else.
constexpr uid_t kNobody = 65534;

struct OpenOutcome {
  int status = -1;
  std::string err;
};

std::string ReadAll(int fd) {
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, size_t(n));
  close(fd);
  return text;
}

// Opens the board in mode 1 in a helper process of user `uid`, with KRVN_BOARD_DIR = board_dir
// (unset when empty) and XDG_RUNTIME_DIR = runtime_dir.
// `home` set: HOME is that and there is no runtime directory.
OpenOutcome OpenBoardAs(uid_t uid, const std::string& board_dir, const std::string& runtime_dir,
                        const std::string& home = "") {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
      _exit(126);
    if (board_dir.empty())
      unsetenv("KRVN_BOARD_DIR");
    else
      setenv("KRVN_BOARD_DIR", board_dir.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    if (!home.empty()) {
      unsetenv("XDG_RUNTIME_DIR");
      setenv("HOME", home.c_str(), 1);
    }
    execl(KRVN_BOARD_TEST_HELPER, KRVN_BOARD_TEST_HELPER, "1", "0", nullptr);
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  OpenOutcome o;
  std::string text = ReadAll(out[0]);
  o.err = ReadAll(err[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
  o.status = text.empty() ? -1 : std::atoi(text.c_str());
  return o;
}

// What a board directory case made: the settings the board opens with and the directory it uses.
struct BoardDirMade {
  std::string board_dir;  // KRVN_BOARD_DIR, empty to leave it unset
  std::string dir;        // the directory the board uses
  std::string home = "";  // HOME, with no runtime directory
};

struct BoardDirCase {
  const char* name;
  // Makes the situation under `base` as if user `uid` had; `other` is someone else.
  std::function<BoardDirMade(const std::string& base, uid_t uid, uid_t other)> make;
  int status;
  std::string reason;  // what the message says after the directory's name
};

// Makes `path` a directory of `uid` with exactly `mode`.
void MakeOwnDir(const std::string& path, uid_t uid, mode_t mode) {
  EXPECT_EQ(mkdir(path.c_str(), mode), 0);
  EXPECT_EQ(chmod(path.c_str(), mode), 0);
  EXPECT_EQ(lchown(path.c_str(), uid, uid), 0);
}

// A private board directory where `file` was planted as a link to the victim.
std::function<BoardDirMade(const std::string&, uid_t, uid_t)> PlantedLink(const char* file) {
  return [file](const std::string& base, uid_t uid, uid_t) {
    std::string dir = base + "/board";
    MakeOwnDir(dir, uid, 0700);
    EXPECT_EQ(symlink((base + "/victim").c_str(), (dir + "/" + file).c_str()), 0);
    EXPECT_EQ(lchown((dir + "/" + file).c_str(), uid, uid), 0);
    return BoardDirMade{dir, dir};
  };
}

std::vector<BoardDirCase> BoardDirCases() {
  return {
      {"missing: created private",
       [](const std::string& base, uid_t uid, uid_t) {
         MakeOwnDir(base + "/home", uid, 0700);
         return BoardDirMade{base + "/home/new", base + "/home/new"};
       },
       0, ""},
      {"default in the runtime directory",
       [](const std::string& base, uid_t uid, uid_t) {
         MakeOwnDir(base + "/run", uid, 0700);
         return BoardDirMade{"", base + "/run/krvn-board"};
       },
       0, ""},
      // Not a name in /tmp, which another user could take first.
      {"default under the home without a runtime directory",
       [](const std::string& base, uid_t uid, uid_t) {
         MakeOwnDir(base + "/home", uid, 0700);
         return BoardDirMade{"", base + "/home/.cache/krvn-board", base + "/home"};
       },
       0, ""},
      {"stats.bin planted as a link", PlantedLink("stats.bin"), DTS_STS_NO_DEVICE,
       "stats.bin: is a symbolic link"},
      {"board.lock planted as a link", PlantedLink("board.lock"), DTS_STS_NO_DEVICE,
       "board.lock: is a symbolic link"},
      {"directory is a link",
       [](const std::string& base, uid_t uid, uid_t) {
         MakeOwnDir(base + "/real", uid, 0700);
         EXPECT_EQ(symlink((base + "/real").c_str(), (base + "/link").c_str()), 0);
         return BoardDirMade{base + "/link", base + "/link"};
       },
       DTS_STS_NO_DEVICE, "is a symbolic link"},
      {"open to others",
       [](const std::string& base, uid_t uid, uid_t) {
         MakeOwnDir(base + "/open", uid, 0777);
         return BoardDirMade{base + "/open", base + "/open"};
       },
       DTS_STS_NO_DEVICE,
       "is open to others (mode 0777); remove it (or make it a directory of your own, mode 0700), "
       "or set KRVN_BOARD_DIR to one"},
      {"not a directory",
       [](const std::string& base, uid_t, uid_t) {
         std::ofstream(base + "/file") << "x";
         return BoardDirMade{base + "/file", base + "/file"};
       },
       DTS_STS_NO_DEVICE, std::strerror(ENOTDIR)},
      {"another user's",
       [](const std::string& base, uid_t, uid_t other) {
         MakeOwnDir(base + "/theirs", other, 0755);
         return BoardDirMade{base + "/theirs", base + "/theirs"};
       },
       DTS_STS_NO_DEVICE, "belongs to user "},
  };
}

// Makes the case's situation in a fresh directory, opens the board there as `uid` and checks
// that it used a private directory of that user, or refused with the case's reason, and that
// the victim file a link pointed at is untouched either way.
void CheckBoardDirCase(const BoardDirCase& c, uid_t uid, uid_t other) {
  krvn::testing::TempDir temp("krvn-board-dir");
  const std::string& base = temp.path();
  chmod(base.c_str(), 0755);  // nobody passes through to its own fixtures
  std::ofstream(base + "/victim") << "precious\n";
  BoardDirMade made = c.make(base, uid, other);
  OpenOutcome o = OpenBoardAs(uid, made.board_dir, base + "/run", made.home);
  EXPECT_EQ(o.status, c.status) << o.err;
  if (c.status == 0) {
    struct stat st;
    ASSERT_EQ(lstat(made.dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, uid);
  } else {
    EXPECT_THAT(o.err,
                ::testing::HasSubstr("krvDIL: board directory " + made.dir + ": " + c.reason));
  }
  EXPECT_EQ(ReadBytes(base + "/victim"), (Bytes{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's', '\n'}));
}

TEST(BoardDirectoryTest, OnlyAPrivateDirectoryOfTheUserIsUsedAndNoLinkIsFollowed) {
  std::vector<std::pair<uid_t, uid_t>> users = {{geteuid(), kNobody}};  // user, other user
  if (geteuid() == 0) users.push_back({kNobody, 0});
  for (auto [uid, other] : users) {
    for (const BoardDirCase& c : BoardDirCases()) {
      SCOPED_TRACE(std::string(c.name) + " as user " + std::to_string(uid));
      if (geteuid() != 0 && std::string(c.name) == "another user's") continue;  // needs chown
      CheckBoardDirCase(c, uid, other);
    }
  }
}

}  // namespace
}  // namespace krvn::emu

namespace krvn::emu {
namespace {

TEST_F(BoardTest, LentBuffersStayValidUntilGivenBackAfterTheDecoderIsClosed) {
  QueuePicture(Scripted(64, 32));
  StartDecoder(0);
  ProcOutRecord r;
  std::memset(&r, 0, sizeof(r));
  ASSERT_EQ(DtsProcOutputNoCopy(h_, 1000, &r), DTS_STS_FMT_CHANGE);
  std::memset(&r, 0, sizeof(r));
  ASSERT_EQ(DtsProcOutputNoCopy(h_, 1000, &r), 0);
  const std::vector<uint8_t> before(r.luma, r.luma + 64);
  ASSERT_EQ(DtsStopDecoder(h_), 0);
  ASSERT_EQ(DtsCloseDecoder(h_), 0);
  // The host may still be copying out of the picture: it is still there.
  EXPECT_EQ(std::vector<uint8_t>(r.luma, r.luma + 64), before);
  EXPECT_EQ(DtsReleaseOutputBuffs(h_, nullptr, 0), 0);
  EXPECT_EQ(DtsReleaseOutputBuffs(h_, nullptr, 0), DTS_STS_NOT_OPEN);
}

}  // namespace
}  // namespace krvn::emu
