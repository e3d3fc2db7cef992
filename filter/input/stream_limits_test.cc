/*
 * Builds format blocks by hand and checks the verdict the board limits give on them. Small writers
 * make an H.264 parameter set or an MPEG-2 header, Mpeg2Block puts it behind the fixed fields, and
 * ReadStreamTraits and BoardDecodes turn the block into a yes or no. The block builder repeats the
 * offsets of the reader's layout table, so a change to either needs the other. The last test puts
 * the question to a filter's input pin.
 */
#include "filter/input/stream_limits.h"

#include <string>
#include <vector>

#include "filter/filter_test_support.h"

namespace krvn::filter::testing {
namespace {

// Writes bits most significant first; `Ue` writes an exp-Golomb code.
class Bits {
 public:
  // Put(5, 3) writes 1, 0, 1. With n at 0 nothing is written, which Ue relies on for the value 0.
  Bits& Put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) PutBit((value >> i) & 1);
    return *this;
  }
  Bits& Ue(uint32_t value) {
    // As many zeros go out first as there are bits after the top bit of value + 1. For 3, coded is
    // 4 (binary 100) and length is 2, so 00100 is written; the reader counts two zeros and returns
    // (4 - 1) + 0 = 3.
    const uint32_t coded = value + 1;
    int length = 0;
    while ((coded >> length) > 1) ++length;
    Put(0, length);
    return Put(coded, length + 1);
  }
  std::vector<BYTE> Bytes() {
    std::vector<BYTE> out = bytes_;
    // An unfinished byte is filled up with ones: the bits 101 become 10111111. The padding goes
    // into a copy, so the writer itself stays unpadded.
    if (used_ != 0) out.push_back(static_cast<BYTE>(current_ << (8 - used_) | (0xFF >> used_)));
    return out;
  }

 private:
  void PutBit(uint32_t bit) {
    current_ = (current_ << 1) | bit;
    if (++used_ == 8) {
      bytes_.push_back(static_cast<BYTE>(current_));
      current_ = 0;
      used_ = 0;
    }
  }
  std::vector<BYTE> bytes_;
  uint32_t current_ = 0;
  int used_ = 0;
};

std::vector<BYTE> StartCode(BYTE code, std::vector<BYTE> payload) {
  std::vector<BYTE> unit = {0, 0, 1, code};
  unit.insert(unit.end(), payload.begin(), payload.end());
  return unit;
}

// An H.264 sequence parameter set up to its bit depths (enough for what the board judges).
std::vector<BYTE> Sps(uint32_t profile, uint32_t chroma, uint32_t lumaDepth, uint32_t chromaDepth) {
  Bits bits;
  bits.Put(profile, 8).Put(0, 8).Put(40, 8).Ue(0);
  // The reader goes by a list of profiles, not by a threshold; the two agree for the 77, 100, 110
  // and 244 used below.
  if (profile >= 100) {
    bits.Ue(chroma);
    if (chroma == 3) bits.Put(0, 1);
    bits.Ue(lumaDepth).Ue(chromaDepth);
  }
  bits.Ue(0).Ue(0).Ue(0);  // a little more of the set
  return StartCode(0x67, bits.Bytes());
}

// An MPEG-2 sequence header and sequence extension.
std::vector<BYTE> Mpeg2Header(uint32_t width, uint32_t height, uint32_t chroma) {
  // The header has room for the low 12 bits of each size, and the extension below carries the two
  // above them. A width of 4096 is written as 0 here and 1 there, and the reader joins them again.
  std::vector<BYTE> header =
      StartCode(0xB3, Bits().Put(width & 0xFFF, 12).Put(height & 0xFFF, 12).Put(0x23, 8).Bytes());
  header.resize(header.size() + 4, 0xFF);  // bit rate and the rest
  const std::vector<BYTE> extension = StartCode(0xB5, Bits()
                                                          .Put(1, 4)
                                                          .Put(0x48, 8)
                                                          .Put(0, 1)
                                                          .Put(chroma, 2)
                                                          .Put(width >> 12, 2)
                                                          .Put(height >> 12, 2)
                                                          .Put(0, 13)
                                                          .Put(1, 1)
                                                          .Put(0, 16)
                                                          .Bytes());
  header.insert(header.end(), extension.begin(), extension.end());
  return header;
}

// MPEG2VIDEOINFO: the VIDEOINFOHEADER2 block, then start time code, header length, profile,
// level, flags and the header.
std::vector<BYTE> Mpeg2Block(LONG width, LONG height, DWORD profile, std::vector<BYTE> header) {
  std::vector<BYTE> block = VideoInfo2Block(width, height, 16, 9);
  // The header has to begin at byte 132, with its length at 116 and the profile at 120, as
  // kLayouts has it for FORMAT_MPEG2Video. A profile of 0 is read as not told.
  block.resize(132, 0);
  const DWORD length = static_cast<DWORD>(header.size());
  memcpy(block.data() + 116, &length, 4);
  memcpy(block.data() + 120, &profile, 4);
  block.insert(block.end(), header.begin(), header.end());
  return block;
}

TEST(StreamLimitsTest, TheBoardDecodesEightBit420PicturesUpTo1920x1088) {
  // Sps(110, 1, 2, 2) is read as depth 8 + 2 = 10 and Sps(244, 3, 0, 0) as chroma format 3, so
  // both are refused. Profile 110 with 0x800 set is cut to its low byte and passes, because a
  // profile alone refuses nothing.
  struct Case {
    const char* name;
    StreamCodec codec;
    const GUID* format;
    std::vector<BYTE> block;
    bool decodes;
  } cases[] = {
      {"1080p", StreamCodec::kH264, &FORMAT_VideoInfo2, VideoInfo2Block(1920, 1080, 16, 9), true},
      {"1088 coded lines", StreamCodec::kH264, &FORMAT_VideoInfo2,
       VideoInfo2Block(1920, 1088, 16, 9), true},
      {"top-down 1080", StreamCodec::kOther, &FORMAT_VideoInfo2,
       VideoInfo2Block(1920, -1080, 16, 9), true},
      {"1922 wide", StreamCodec::kH264, &FORMAT_VideoInfo2, VideoInfo2Block(1922, 1080, 16, 9),
       false},
      {"2160 lines", StreamCodec::kOther, &FORMAT_VideoInfo2, VideoInfo2Block(3840, 2160, 16, 9),
       false},
      {"High profile told", StreamCodec::kH264, &FORMAT_MPEG2Video, Mpeg2Block(1280, 720, 100, {}),
       true},
      // Profiles that also allow 8-bit 4:2:0: without the parameter set nothing proves the
      // board cannot decode the stream.
      {"High 4:4:4 told", StreamCodec::kH264, &FORMAT_MPEG2Video, Mpeg2Block(1280, 720, 244, {}),
       true},
      {"High 10 with constraint flags", StreamCodec::kH264, &FORMAT_MPEG2Video,
       Mpeg2Block(1280, 720, 110 | 0x800, {}), true},
      {"High 4:2:2 told", StreamCodec::kH264, &FORMAT_MPEG2Video, Mpeg2Block(1280, 720, 122, {}),
       true},
      {"CAVLC 4:4:4 Intra told", StreamCodec::kH264, &FORMAT_MPEG2Video,
       Mpeg2Block(1280, 720, 44, {}), true},
      {"8-bit 4:2:0 set", StreamCodec::kH264, &FORMAT_MPEG2Video,
       Mpeg2Block(1280, 720, 0, Sps(100, 1, 0, 0)), true},
      {"Main profile set", StreamCodec::kH264, &FORMAT_MPEG2Video,
       Mpeg2Block(1280, 720, 0, Sps(77, 0, 0, 0)), true},
      {"4:4:4 set", StreamCodec::kH264, &FORMAT_MPEG2Video,
       Mpeg2Block(1280, 720, 0, Sps(244, 3, 0, 0)), false},
      {"10-bit set", StreamCodec::kH264, &FORMAT_MPEG2Video,
       Mpeg2Block(1280, 720, 0, Sps(110, 1, 2, 2)), false},
      {"8-bit set under a High 10 profile", StreamCodec::kH264, &FORMAT_MPEG2Video,
       Mpeg2Block(1280, 720, 110, Sps(110, 1, 0, 0)), true},
      {"MPEG-2 4:2:0", StreamCodec::kMpeg2, &FORMAT_MPEG2Video,
       Mpeg2Block(0, 0, 0, Mpeg2Header(720, 480, 1)), true},
      {"MPEG-2 4:2:2", StreamCodec::kMpeg2, &FORMAT_MPEG2Video,
       Mpeg2Block(720, 480, 0, Mpeg2Header(720, 480, 2)), false},
      {"MPEG-2 size from its header", StreamCodec::kMpeg2, &FORMAT_MPEG2Video,
       Mpeg2Block(0, 0, 0, Mpeg2Header(4096, 2160, 1)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StreamTraits traits =
        ReadStreamTraits(*c.format, c.block.data(), c.block.size(), c.codec);
    EXPECT_EQ(BoardDecodes(traits, c.codec), c.decodes);
  }
}

TEST(StreamLimitsTest, NothingPastTheBlockIsRead) {
  // A header length far beyond the block, and headers cut anywhere: only the block is read
  // (the address sanitizer build checks), and what is cut off is not held against the stream.
  const std::vector<BYTE> full = Mpeg2Block(1280, 720, 0, Sps(244, 3, 0, 0));
  for (size_t size = 0; size <= full.size(); ++size) {
    // Each length gets a vector of its own, so that a read past the cut leaves the allocation
    // instead of landing in the rest of `full`. Below 132 bytes the reader stops before the
    // header.
    std::vector<BYTE> cut(full.begin(), full.begin() + static_cast<long>(size));
    ReadStreamTraits(FORMAT_MPEG2Video, cut.data(), cut.size(), StreamCodec::kH264);
  }
  std::vector<BYTE> lying = Mpeg2Block(1280, 720, 0, Sps(100, 1, 0, 0));
  const DWORD length = 1u << 30;
  memcpy(lying.data() + 116, &length, 4);
  const StreamTraits traits =
      ReadStreamTraits(FORMAT_MPEG2Video, lying.data(), lying.size(), StreamCodec::kH264);
  // The claimed length is cut to the bytes present, so the parameter set is still read: 1, not the
  // -1 of an untold format.
  EXPECT_EQ(traits.chroma_format, 1);
  EXPECT_TRUE(BoardDecodes(traits, StreamCodec::kH264));
}

TEST_F(FilterTest, TheInputPinRefusesAStreamTheBoardCannotDecode) {
  filter_ = MakeFilter();
  ASSERT_NE(filter_, nullptr);
  IPin* pin = filter_->InputPin();
  // The two types differ in picture size alone, so the size decides between the answers.
  const CMediaType coded1080 =
      InputType(MEDIASUBTYPE_H264, FORMAT_VideoInfo2, VideoInfo2Block(1920, 1088, 16, 9));
  const CMediaType uhd =
      InputType(MEDIASUBTYPE_H264, FORMAT_VideoInfo2, VideoInfo2Block(3840, 2160, 16, 9));
  EXPECT_EQ(pin->QueryAccept(&coded1080), S_OK);
  EXPECT_NE(pin->QueryAccept(&uhd), S_OK);
}

}  // namespace
}  // namespace krvn::filter::testing
