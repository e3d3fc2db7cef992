// ProcessOutputNoCopy against the emulated board: scripted pictures come back through the
// board's no-copy lending, with its marker, information block and user data.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "emulator/control.h"
#include "filter/output/picture_copy.h"
#include "tests/support/support.h"

namespace {

namespace emu = krvn::emu;

constexpr uint32_t kTimeoutMs = 2000;

// The seed steps through a linear congruential generator that wraps modulo 2^32, so the same size
// and seed give the same bytes on every run and a mismatch can be reproduced.
std::vector<uint8_t> Noise(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) {
    seed = seed * 22695477u + 1u;
    // Takes bits 23 to 30 of the state: the low bits of a generator with a power-of-two modulus
    // repeat after short cycles and would make neighbouring lines look alike.
    b = uint8_t(seed >> 23);
  }
  return bytes;
}

int CountCalls(const std::string& name) {
  const auto journal = emu::Journal();
  return int(std::count_if(journal.begin(), journal.end(), [&](const std::string& line) {
    // rfind from position 0 is a prefix test. The parenthesis belongs to the prefix, so that
    // counting DtsProcOutput would not also count DtsProcOutputNoCopy.
    return line.rfind(name + "(", 0) == 0;
  }));
}

// The board directory is shared by the suite, while the device is opened per test by Start and
// closed by TearDown. A request points into luma_ and chroma_, so the next Request call overwrites
// or moves the buffers of the one before.
class NoCopyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A board of our own, so that tests running beside this one do not find it in use.
    board_dir_ = new krvn::testing::TempDir("krvn-nocopy");
    setenv("KRVN_BOARD_DIR", board_dir_->path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete board_dir_;
    board_dir_ = nullptr;
  }
  static inline krvn::testing::TempDir* board_dir_ = nullptr;

  void Start(uint8_t packing) {
    emu::ResetBoard();
    ASSERT_EQ(DtsDeviceOpen(&device_, DTS_MODE_DECODE), 0);
    // Set as soon as the open succeeds: if a later step fails its assertion, TearDown still closes
    // the device.
    open_ = true;
    ASSERT_EQ(DtsOpenDecoder(device_, 0), 0);
    ASSERT_EQ(DtsSetVideoParams(device_, DTS_ALGO_H264_MPEG1, 0, 0, 0, 0), 0);
    ASSERT_EQ(DtsSet422Mode(device_, packing), 0);
    ASSERT_EQ(DtsStartDecoder(device_), 0);
    ASSERT_EQ(DtsStartCapture(device_), 0);
  }

  void TearDown() override {
    if (!open_) return;
    DtsStopDecoder(device_);
    DtsCloseDecoder(device_);
    DtsDeviceClose(device_);
  }

  emu::ScriptedPicture Picture(uint32_t width, uint32_t height, int fields = 0) {
    emu::ScriptedPicture p;
    p.info.width = width;
    p.info.height = height;
    p.info.picture_number = 77;
    p.info.picture_tag = 0x1234;
    p.info.frame_rate_code = 20;
    p.fields = fields;
    // Luma first, then interleaved Cb/Cr at half the lines: 704x480 gives 337920 + 168960 = 506880
    // bytes. The seed is the sum of the dimensions, so pictures of equal size have equal content.
    p.nv12 = Noise(size_t{width} * height * 3 / 2, width + height);
    p.format_change = 0;
    return p;
  }

  // A request as the output thread builds it, over buffers exactly as large as the picture.
  ProcOutRecord Request(uint32_t width, uint32_t height, uint32_t padding, bool yv12, bool packed) {
    ProcOutRecord r;
    memset(&r, 0, sizeof(r));
    const uint32_t stride = width + padding;
    // 0xEE is a filler that shows which bytes were written. Packed 4:2:2 keeps luma and chroma
    // together at two bytes per pixel, so it doubles this buffer and leaves chroma_ empty.
    luma_.assign(size_t{stride} * height * (packed ? 2 : 1), 0xEE);
    chroma_.assign(packed ? 0 : size_t{stride} * height / 2, 0xEE);
    r.luma = luma_.data();
    // Sizes are counted in 4-byte words, not bytes: 720 x 480 luma bytes are 86400 words.
    r.luma_size = uint32_t(luma_.size() / 4);
    r.chroma = packed ? nullptr : chroma_.data();
    r.chroma_size = uint32_t(chroma_.size() / 4);
    r.picture.width = width;
    r.picture.height = height;
    r.flags = DTS_REQ_SIZE_VALID | (yv12 ? DTS_REQ_YV12 : 0);
    // The comma keeps both assignments under the if. Padding is in pixels, so 16 means 16 bytes
    // per line in a planar layout and 32 in a packed one.
    if (padding != 0) r.flags |= DTS_REQ_LINE_PADDING, r.line_padding = padding;
    return r;
  }

  DtsDeviceHandle device_ = 0;
  bool open_ = false;
  std::vector<uint8_t> luma_, chroma_;
};

TEST_F(NoCopyTest, DeliversThePictureInEachLayoutWithItsInfoAndCaptions) {
  const uint32_t w = 704, h = 480, d = 16, s = w + d;
  const struct {
    const char* name;
    uint8_t packing;
    bool yv12;
  } cases[] = {{"NV12", 0, false}, {"YV12", 0, true}, {"YUY2", 1, false}, {"UYVY", 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Closes the device of the previous case; on the first pass nothing is open and it returns at
    // once. The last case is closed by the framework's own TearDown.
    TearDown();
    Start(c.packing);
    emu::ScriptedPicture pic = Picture(w, h);
    // Three cc_data groups of three bytes: a valid field 1 pair, a valid field 2 pair, and one
    // whose valid bit is clear.
    pic.captions = {0xFC, 0x94, 0x2C, 0xFD, 0x80, 0x80, 0x00, 0x41, 0x42};
    emu::QueuePicture(pic);
    ProcOutRecord r = Request(w, h, d, c.yv12, c.packing != 0);
    emu::ClearJournal();
    ASSERT_EQ(ProcessOutputNoCopy(device_, kTimeoutMs, &r), 0);
    // The journal was cleared just before the call, so this counts the releases of this retrieval
    // alone: the lent buffers go back exactly once.
    EXPECT_EQ(CountCalls("DtsReleaseOutputBuffs"), 1);

    EXPECT_EQ(r.picture.picture_number, 77u);
    EXPECT_EQ(r.picture.picture_tag, 0x1234u);
    EXPECT_EQ(r.picture.width, w);
    EXPECT_TRUE(r.flags & DTS_RES_INFO_VALID);
    EXPECT_FALSE(r.flags & DTS_RES_SECOND_FIELD);
    // Of the picture's cc_data only the valid Line 21 field 1 pair reaches the caption path.
    const std::vector<uint8_t> want_captions = {0xFF, 0x94, 0x2C};
    ASSERT_EQ(r.caption_count, want_captions.size());
    EXPECT_EQ(memcmp(r.captions, want_captions.data(), want_captions.size()), 0);

    const uint8_t* y_plane = pic.nv12.data();
    const uint8_t* uv_plane = pic.nv12.data() + size_t{w} * h;
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* uv = uv_plane + (y / 2) * w;
      if (c.packing == 0) {
        // The first line's first bytes are the picture's own again, not the marker.
        ASSERT_EQ(memcmp(luma_.data() + y * s, y_plane + y * w, w), 0) << y;
        if (y >= h / 2) continue;
        const uint8_t* src = uv_plane + y * w;
        if (!c.yv12) {
          ASSERT_EQ(memcmp(chroma_.data() + y * s, src, w), 0) << y;
          continue;
        }
        for (uint32_t j = 0; j < w / 2; ++j) {
          // YV12 puts the Cr plane first, taken from the odd source bytes, then Cb at s * h / 4 =
          // 86400. Both planes have a stride of s / 2 = 360 bytes.
          ASSERT_EQ(chroma_[y * (s / 2) + j], src[2 * j + 1]) << y << "," << j;
          ASSERT_EQ(chroma_[s * h / 4 + y * (s / 2) + j], src[2 * j]) << y << "," << j;
        }
        continue;
      }
      // Two pixels share one Cb/Cr pair, so the comparison goes by groups of four bytes; a padded
      // line is 2 * s = 1440 bytes long.
      for (uint32_t x = 0; x < w; x += 2) {
        const uint8_t* got = luma_.data() + y * 2 * s + 2 * x;
        const uint8_t yuy2[4] = {y_plane[y * w + x], uv[x], y_plane[y * w + x + 1], uv[x + 1]};
        const uint8_t uyvy[4] = {uv[x], y_plane[y * w + x], uv[x + 1], y_plane[y * w + x + 1]};
        ASSERT_EQ(memcmp(got, c.packing == 1 ? yuy2 : uyvy, 4), 0) << y << "," << x;
      }
    }
  }
}

// Field weave: two retrievals, the second one line down with the padding grown by a line,
// rebuild the interlaced frame.
TEST_F(NoCopyTest, WeavesTheTwoFieldsOfAFrame) {
  const uint32_t w = 720, h = 480;
  Start(0);
  emu::ScriptedPicture pic = Picture(w, h, 2);
  emu::QueuePicture(pic);
  std::vector<uint8_t> frame_luma(size_t{w} * h, 0xEE), frame_chroma(size_t{w} * h / 2, 0xEE);
  for (int field = 0; field < 2; ++field) {
    ProcOutRecord r;
    memset(&r, 0, sizeof(r));
    r.luma = frame_luma.data() + field * w;
    // The second field starts one line down, so its size shrinks by that line: (345600 - 720) / 4
    // = 86220 words. With the full size the request would claim memory past the end of the frame.
    r.luma_size = uint32_t((frame_luma.size() - field * w) / 4);
    r.chroma = frame_chroma.data() + field * w;
    r.chroma_size = uint32_t((frame_chroma.size() - field * w) / 4);
    r.picture.width = w;
    r.picture.height = h;
    r.flags = DTS_REQ_SIZE_VALID | DTS_REQ_LINE_PADDING | DTS_REQ_INTERLACED;
    // Padding equal to the width makes the destination step 1440 bytes per line, so each field
    // fills every other line and leaves the other field's lines alone.
    r.line_padding = w;
    ASSERT_EQ(ProcessOutputNoCopy(device_, kTimeoutMs, &r), 0) << field;
    EXPECT_EQ(bool(r.flags & DTS_RES_SECOND_FIELD), field == 1);
  }
  EXPECT_TRUE(frame_luma == std::vector<uint8_t>(pic.nv12.begin(), pic.nv12.begin() + w * h));
  EXPECT_TRUE(frame_chroma == std::vector<uint8_t>(pic.nv12.begin() + w * h, pic.nv12.end()));
}

TEST_F(NoCopyTest, FormatChangeAndFailuresHoldNoBuffers) {
  Start(0);
  // Larger than the 720x480 asked for below, so the dimensions read back after a format change can
  // only have come from the board.
  emu::QueuePicture(Picture(1280, 720));
  const struct {
    DtsStatus scripted;
  } cases[] = {{DTS_STS_FMT_CHANGE}, {DTS_STS_TIMEOUT}, {DTS_STS_DEVICE_FAILURE}};
  for (const auto& c : cases) {
    emu::QueueStatuses("DtsProcOutputNoCopy", {c.scripted});
    ProcOutRecord r = Request(720, 480, 0, false, false);
    emu::ClearJournal();
    EXPECT_EQ(ProcessOutputNoCopy(device_, kTimeoutMs, &r), c.scripted);
    // With these statuses ProcessOutputNoCopy returns before anything is lent, so a release here
    // would have no picture to match.
    EXPECT_EQ(CountCalls("DtsReleaseOutputBuffs"), 0) << c.scripted;
    if (c.scripted == DTS_STS_FMT_CHANGE) {
      EXPECT_EQ(r.picture.width, 1280u);
      EXPECT_EQ(r.picture.height, 720u);
      EXPECT_TRUE(r.flags & DTS_RES_FMT_CHANGE);
      EXPECT_TRUE(r.flags & DTS_RES_INFO_VALID);
    }
  }
  // Without the size flag the library is not asked at all.
  ProcOutRecord r = Request(720, 480, 0, false, false);
  r.flags = 0;
  emu::ClearJournal();
  EXPECT_EQ(ProcessOutputNoCopy(device_, kTimeoutMs, &r), 1);
  EXPECT_EQ(CountCalls("DtsProcOutputNoCopy"), 0);
}

// Once a picture is lent, it goes back whatever becomes of it; an unusable one leaves the
// sample untouched and the request without valid info.
TEST_F(NoCopyTest, ReleasesEveryPictureItObtained) {
  const struct {
    const char* name;
    uint32_t height;    // asked for; the picture has 480 lines
    // Only the stated size shrinks, to 86399 words where 86400 are needed; the vector keeps its
    // full length, so a stray write would show up in the comparison below instead of running past
    // the buffer.
    uint32_t luma_cut;  // words taken off the sample's luma size
  } cases[] = {{"wrong marker", 478, 0}, {"sample too small", 480, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    Start(0);
    emu::QueuePicture(Picture(720, 480));
    ProcOutRecord r = Request(720, c.height, 0, false, false);
    r.luma_size -= c.luma_cut;
    const std::vector<uint8_t> luma = luma_, chroma = chroma_;
    emu::ClearJournal();
    EXPECT_EQ(ProcessOutputNoCopy(device_, kTimeoutMs, &r), DTS_STS_PIC_UNUSABLE);
    EXPECT_EQ(CountCalls("DtsReleaseOutputBuffs"), 1);
    // Result flags are merged into the request only after a successful copy.
    EXPECT_FALSE(r.flags & DTS_RES_INFO_VALID);
    EXPECT_TRUE(luma_ == luma && chroma_ == chroma);
  }
}

}  // namespace
