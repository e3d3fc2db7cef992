#include "filter/output/picture_copy.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "filter/output/picture_copy_kernels.h"

namespace {

using krvn::pixel::CopyRowVariant;
using krvn::pixel::SplitUVVariant;

std::vector<uint8_t> Noise(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = uint8_t(seed >> 24);
  }
  return bytes;
}

uint32_t Words(uint64_t bytes) { return uint32_t((bytes + 3) / 4); }

uint64_t Span(uint64_t lines, uint64_t stride, uint64_t last) {
  return lines == 0 || last == 0 ? 0 : (lines - 1) * stride + last;
}

// A destination buffer with guard bytes on both sides; `room` bytes are offered to the copy.
struct Guarded {
  static constexpr size_t kGuard = 64;
  std::vector<uint8_t> bytes;
  explicit Guarded(uint64_t room) : bytes(room + 2 * kGuard, 0xEE) {}
  uint8_t* data() { return bytes.data() + kGuard; }
};

enum class Out { kNV12, kYV12, kPacked };

const char* Name(Out out) {
  return out == Out::kNV12 ? "NV12" : out == Out::kYV12 ? "YV12" : "Packed";
}

struct Shape {
  uint32_t width, height, padding;
  bool interlaced;  // one field per sample: height is the doubled one
};

// One copy set up the way the output thread and the library would: source buffers exactly as
// long as the data lengths say (so a sanitizer build catches any read past them), destinations
// exactly as large as the picture needs. The library picture holds the ceil(N / 2) chroma lines
// of an N-line picture (or of a top field), or `held_chroma` lines when given.
struct CopyRig {
  Out out;
  Shape shape;
  uint32_t pitch, lines, stride, pairs, chroma_lines, chroma_bytes;
  std::vector<uint8_t> src_luma, src_chroma;
  ProcOutRecord picture{}, request{};
  Guarded dst_luma{0}, dst_chroma{0};

  CopyRig(Out o, Shape s, uint32_t seed, int held_chroma = -1) : out(o), shape(s) {
    pitch = LibraryLinePitch(s.width);
    lines = s.interlaced ? s.height / 2 : s.height;
    stride = s.width + s.padding;
    // Whole chroma pairs (whole 4:2:2 macropixels) where the output line has room for them.
    pairs = std::min((s.width + 1) / 2, stride / 2);
    chroma_bytes = std::min(s.width + (s.width & 1), stride);
    chroma_lines = held_chroma >= 0 ? uint32_t(held_chroma) : (lines + 1) / 2;
    const uint32_t src_pairs = (s.width + 1) / 2;
    if (out == Out::kPacked) {
      src_luma = Noise(4 * Words(Span(lines, 2 * pitch, 4 * src_pairs)), seed);
    } else {
      src_luma = Noise(4 * Words(Span(lines, pitch, s.width)), seed);
      src_chroma = Noise(4 * Words(Span(chroma_lines, pitch, 2 * src_pairs)), seed + 1);
    }
    picture.luma_length = uint32_t(src_luma.size() / 4);
    if (src_luma.empty()) src_luma.resize(1);
    picture.luma = src_luma.data();
    picture.chroma_length = uint32_t(src_chroma.size() / 4);
    if (out != Out::kPacked && src_chroma.empty()) src_chroma.resize(1);  // present, no data
    picture.chroma = src_chroma.empty() ? nullptr : src_chroma.data();
    picture.packing = out == Out::kPacked ? 1 : 0;

    request.picture.width = s.width;
    request.picture.height = s.height;
    request.flags = DTS_REQ_SIZE_VALID;
    if (s.padding != 0) request.flags |= DTS_REQ_LINE_PADDING, request.line_padding = s.padding;
    if (s.interlaced) request.flags |= DTS_REQ_INTERLACED;
    if (out == Out::kYV12) request.flags |= DTS_REQ_YV12;
    SetRoom(LumaNeed(), ChromaNeed());
  }

  uint64_t LumaNeed() const {
    return out == Out::kPacked ? Span(lines, 2 * stride, 2 * chroma_bytes)
                               : Span(lines, stride, shape.width);
  }
  // The output picture's chroma lines: ceil(N / 2), whatever the library holds.
  uint64_t ChromaNeed() const {
    const uint32_t n = (lines + 1) / 2;
    if (out == Out::kNV12) return Span(n, stride, chroma_bytes);
    if (out == Out::kYV12)
      return n == 0 ? 0 : uint64_t{stride / 2} * n + Span(n, stride / 2, pairs);
    return 0;
  }
  void SetRoom(uint64_t luma, uint64_t chroma) {
    dst_luma = Guarded(luma);
    request.luma = dst_luma.data();
    request.luma_size = Words(luma);
    if (out != Out::kPacked) {
      dst_chroma = Guarded(chroma);
      request.chroma = dst_chroma.data();
      request.chroma_size = Words(chroma);
    }
  }

  // The picture as it must come out, from the layouts alone, over the untouched destinations.
  void Expected(std::vector<uint8_t>* luma, std::vector<uint8_t>* chroma) const {
    *luma = dst_luma.bytes;
    *chroma = dst_chroma.bytes;
    uint8_t* l = luma->data() + Guarded::kGuard;
    uint8_t* c = chroma->data() + Guarded::kGuard;
    const uint32_t w = shape.width;
    if (out == Out::kPacked) {
      for (uint32_t y = 0; y < lines; ++y)
        for (uint32_t b = 0; b < 2 * chroma_bytes; ++b)
          l[y * 2 * stride + b] = src_luma[y * 2 * pitch + b];
      return;
    }
    for (uint32_t y = 0; y < lines; ++y)
      for (uint32_t x = 0; x < w; ++x) l[y * stride + x] = src_luma[y * pitch + x];
    // A field a line short repeats its last chroma line.
    for (uint32_t y = 0; y < (lines + 1) / 2; ++y) {
      const uint8_t* s = src_chroma.data() + std::min(y, chroma_lines - 1) * pitch;
      if (out == Out::kNV12) {
        for (uint32_t x = 0; x < chroma_bytes; ++x) c[y * stride + x] = s[x];
      } else {
        uint8_t* v = c + y * (stride / 2);
        uint8_t* u = c + uint64_t{stride / 2} * ((lines + 1) / 2) + y * (stride / 2);
        for (uint32_t j = 0; j < pairs; ++j) u[j] = s[2 * j];
        for (uint32_t j = 0; j < pairs; ++j) v[j] = s[2 * j + 1];
      }
    }
  }

  DtsStatus Run(krvn::pixel::SplitUVRowFn split = nullptr) {
    switch (out) {
      case Out::kNV12:
        return CopyPlanar420(&request, &picture);
      case Out::kYV12:
        return split ? krvn::pixel::CopyPlanar420ToYV12With(split, &picture, &request)
                     : CopyPlanar420ToYV12(&picture, &request);
      case Out::kPacked:
        return CopyPacked422(&request, &picture);
    }
    return -1;
  }
};

TEST(LibraryLinePitchTest, FollowsTheOutputWidth) {
  const struct {
    uint32_t width, pitch;
  } cases[] = {{1, 720},     {704, 720},   {720, 720},   {721, 1280},
               {1280, 1280}, {1281, 1920}, {1440, 1920}, {1920, 1920}};
  for (const auto& c : cases) EXPECT_EQ(LibraryLinePitch(c.width), c.pitch) << c.width;
}

TEST(SplitUVRowTest, EveryVariantMatchesTheReference) {
  const std::vector<uint8_t> src = Noise(4200, 7);
  for (const SplitUVVariant& variant : krvn::pixel::SplitUVVariants()) {
    if (!variant.supported) continue;
    for (size_t pairs : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 960, 2047}) {
      for (size_t src_at : {0, 1, 3}) {
        for (size_t dst_at : {0, 1, 5}) {
          std::vector<uint8_t> u(pairs + 16, 0xEE), v(pairs + 16, 0xEE);
          std::vector<uint8_t> want_u = u, want_v = v;
          krvn::pixel::SplitUVRow_C(src.data() + src_at, want_u.data() + dst_at,
                                    want_v.data() + dst_at, pairs);
          variant.row(src.data() + src_at, u.data() + dst_at, v.data() + dst_at, pairs);
          ASSERT_EQ(u, want_u) << variant.name << " pairs " << pairs << " at " << src_at;
          ASSERT_EQ(v, want_v) << variant.name << " pairs " << pairs << " at " << src_at;
        }
      }
    }
  }
  // The reference itself: Cb to U, Cr to V.
  const uint8_t uv[] = {1, 2, 3, 4};
  uint8_t u[2], v[2];
  krvn::pixel::SplitUVRow_C(uv, u, v, 2);
  EXPECT_EQ(u[0], 1);
  EXPECT_EQ(u[1], 3);
  EXPECT_EQ(v[0], 2);
  EXPECT_EQ(v[1], 4);
}

TEST(CopyRowTest, EveryVariantMatchesTheReference) {
  const std::vector<uint8_t> src = Noise(4300, 11);
  for (const CopyRowVariant& variant : krvn::pixel::CopyRowVariants()) {
    if (!variant.supported) continue;
    // Around the streaming kernels' cache lines and blocks, and the odd picture widths.
    for (size_t bytes :
         {0, 1, 15, 31, 63, 64, 65, 127, 128, 129, 191, 192, 255, 721, 1279, 1441, 1919, 4099}) {
      for (size_t src_at : {0, 1, 3}) {
        for (size_t dst_at : {0, 1, 5, 63}) {
          // 64 bytes of guard on both sides of the line; the buffers' own alignment is whatever
          // the allocator gives, so the offsets cover line starts all over a cache line.
          std::vector<uint8_t> dst(bytes + 192, 0xEE);
          std::vector<uint8_t> want = dst;
          krvn::pixel::CopyRow_C(src.data() + src_at, want.data() + 64 + dst_at, bytes);
          variant.row(src.data() + src_at, dst.data() + 64 + dst_at, bytes);
          ASSERT_EQ(dst, want) << variant.name << " bytes " << bytes << " at " << src_at << ","
                               << dst_at;
        }
      }
    }
  }
}

// A plane copy gives the same bytes whichever rows it chooses, with strides that leave gaps on
// either side and lines that follow each other without one.
TEST(CopyRowTest, PlaneCopiesMatchWithCachedAndStreamingRows) {
  const struct {
    size_t bytes;
    uint64_t src_stride, dst_stride;
    uint32_t lines;
  } cases[] = {{721, 1280, 721, 9},   {1441, 1920, 1921, 7}, {1919, 1920, 2400, 5},
               {64, 64, 64, 33},      {100, 100, 100, 3},    {1, 720, 3, 4},
               {1440, 1920, 1920, 1}, {0, 720, 720, 4},      {720, 720, 720, 0}};
  for (const CopyRowVariant& variant : krvn::pixel::CopyRowVariants()) {
    if (!variant.supported) continue;
    for (const auto& c : cases) {
      const std::vector<uint8_t> src = Noise(c.src_stride * c.lines + 64, uint32_t(c.bytes));
      std::vector<uint8_t> dst(c.dst_stride * c.lines + 128, 0xEE);
      std::vector<uint8_t> want = dst;
      for (uint32_t y = 0; y < c.lines; ++y)
        memcpy(want.data() + 3 + y * c.dst_stride, src.data() + 1 + y * c.src_stride, c.bytes);
      // Streaming from the first byte, or never: both ways through `variant`.
      for (size_t from : {size_t{0}, SIZE_MAX}) {
        const krvn::pixel::PlaneCopier copier{variant.row, variant.row, variant.streaming, from};
        std::vector<uint8_t> out = dst;
        krvn::pixel::CopyPlaneWith(copier, src.data() + 1, c.src_stride, out.data() + 3,
                                   c.dst_stride, c.bytes, c.lines);
        ASSERT_EQ(out, want) << variant.name << " " << c.bytes << "x" << c.lines;
      }
    }
  }
  EXPECT_GE(krvn::pixel::BestPlaneCopier().streaming_from, size_t{256 * 1024});
}

const Shape kShapes[] = {
    {1920, 1080, 0, false},  // single block
    {1280, 720, 0, false},   // single block
    {720, 480, 0, false},    // single block
    {1440, 1080, 480, false},
    {704, 480, 16, false},  // 720 pitch, narrower lines
    {1920, 1080, 64, false},
    {720, 960, 0, true},  // one field per sample: 480 lines
    {719, 7, 0, false},   // odd width, odd lines
    {719, 9, 1, false},
    {1281, 5, 3, false},
    {719, 481, 1, false},
    {720, 486, 0, true},  // one field per sample: 243 lines, 122 chroma lines
    {33, 9, 0, false},    // short rows for the kernels' tails
    {65, 4, 2, false},
    {1, 3, 0, false},
    {2, 1, 0, false},  // a single line has one chroma line
    {8, 0, 0, false},  // no lines at all
};

TEST(PictureCopyTest, CopiesMatchTheLayouts) {
  for (Out out : {Out::kNV12, Out::kYV12, Out::kPacked}) {
    for (const Shape& shape : kShapes) {
      std::vector<krvn::pixel::SplitUVRowFn> kernels = {nullptr};
      if (out == Out::kYV12) {
        for (const SplitUVVariant& v : krvn::pixel::SplitUVVariants())
          if (v.supported) kernels.push_back(v.row);
      }
      for (auto kernel : kernels) {
        CopyRig rig(out, shape, shape.width * 31 + shape.height);
        std::vector<uint8_t> luma, chroma;
        rig.Expected(&luma, &chroma);
        const std::string what = std::string(Name(out)) + " " + std::to_string(shape.width) + "x" +
                                 std::to_string(shape.height) + "+" + std::to_string(shape.padding);
        ASSERT_EQ(rig.Run(kernel), 0) << what;
        ASSERT_TRUE(rig.dst_luma.bytes == luma) << what;
        ASSERT_TRUE(rig.dst_chroma.bytes == chroma) << what;
        EXPECT_EQ(rig.request.luma_length, rig.picture.luma_length);
        EXPECT_EQ(rig.request.chroma_length, rig.picture.chroma_length);
      }
    }
  }
}

// Field weave: the output thread offers the first field at the frame's top and the second one
// line down, each with the padding grown by a line, so the two fields interleave. Fields of an
// odd number of lines: the frame's chroma lines alternate between the fields too, the top field
// owning one more than the bottom field, and together they fill every one of them.
TEST(PictureCopyTest, FieldWeaveFillsEverySecondLine) {
  const uint32_t w = 703, d = 17, s = w + d;
  for (uint32_t h : {10u, 12u}) {
    const uint32_t n = h / 2, chroma_lines = (h + 1) / 2;
    for (Out out : {Out::kNV12, Out::kYV12, Out::kPacked}) {
      const uint32_t bpp = out == Out::kPacked ? 2 : 1;
      // Exactly the woven frame: a field writing past its own lines would overrun it.
      std::vector<uint8_t> frame_luma(size_t{bpp} * s * h, 0xEE),
          frame_chroma(size_t{s} * chroma_lines, 0xEE);
      CopyRig fields[2] = {CopyRig(out, {w, h, d + s, true}, 1, int(chroma_lines + 1) / 2),
                           CopyRig(out, {w, h, d + s, true}, 2, int(chroma_lines / 2))};
      fields[1].picture.flags |= DTS_RES_SECOND_FIELD;
      for (int f = 0; f < 2; ++f) {
        ProcOutRecord& r = fields[f].request;
        const uint32_t luma_at = f * bpp * s;
        const uint32_t chroma_at = out == Out::kYV12 ? f * s / 2 : f * s;
        r.luma = frame_luma.data() + luma_at;
        r.luma_size = uint32_t((frame_luma.size() - luma_at) / 4);
        r.chroma = out == Out::kPacked ? nullptr : frame_chroma.data() + chroma_at;
        r.chroma_size = out == Out::kPacked ? 0 : uint32_t((frame_chroma.size() - chroma_at) / 4);
        ASSERT_EQ(fields[f].Run(), 0) << Name(out) << " field " << f << " of " << h;
      }
      for (uint32_t y = 0; y < h; ++y) {
        const CopyRig& field = fields[y % 2];
        const uint8_t* want = field.src_luma.data() + (y / 2) * bpp * field.pitch;
        // A packed line ends on a whole macropixel.
        const uint32_t bytes = out == Out::kPacked ? 2 * (w + 1) : w;
        ASSERT_EQ(memcmp(frame_luma.data() + y * bpp * s, want, bytes), 0) << Name(out) << y;
      }
      ASSERT_EQ(n % 2 == 1, h == 10);
      for (uint32_t y = 0; y < chroma_lines; ++y) {
        const uint8_t* src = fields[y % 2].src_chroma.data() + (y / 2) * fields[y % 2].pitch;
        if (out == Out::kNV12) {
          // The odd width ends on a whole pair.
          ASSERT_EQ(memcmp(frame_chroma.data() + y * s, src, w + 1), 0) << h << ": " << y;
        }
        if (out == Out::kYV12) {
          // V plane lines of S / 2, then the U plane; the fields alternate line by line in each.
          for (uint32_t j = 0; j < (w + 1) / 2; ++j) {
            ASSERT_EQ(frame_chroma[y * (s / 2) + j], src[2 * j + 1]) << y << "," << j;
            ASSERT_EQ(frame_chroma[s / 2 * chroma_lines + y * (s / 2) + j], src[2 * j])
                << y << "," << j;
          }
        }
      }
    }
  }
}

// One field per sample: a bottom field of an odd number of lines has a chroma line less than
// its sample's ceil(N / 2); it repeats its last one rather than leave the line as it was.
TEST(PictureCopyTest, AFieldShortOfAChromaLineRepeatsItsLast) {
  for (Out out : {Out::kNV12, Out::kYV12}) {
    CopyRig rig(out, {720, 486, 0, true}, 4, 121);
    rig.picture.flags |= DTS_RES_SECOND_FIELD;
    std::vector<uint8_t> luma, chroma;
    rig.Expected(&luma, &chroma);
    ASSERT_EQ(rig.Run(), 0) << Name(out);
    EXPECT_TRUE(rig.dst_luma.bytes == luma) << Name(out);
    EXPECT_TRUE(rig.dst_chroma.bytes == chroma) << Name(out);
    // Less than N / 2 lines is too little.
    CopyRig short_rig(out, {720, 486, 0, true}, 4, 120);
    EXPECT_EQ(short_rig.Run(), DTS_STS_PIC_UNUSABLE) << Name(out);
  }
}

// A picture that does not fit the sample, or a library picture shorter than the request needs,
// is refused before a single byte is written.
TEST(PictureCopyTest, RefusesWhatDoesNotFitWithoutWriting) {
  enum Cut { kDstLuma, kDstChroma, kSrcLuma, kSrcChroma };
  const Shape shapes[] = {{704, 480, 16, false}, {720, 480, 0, false}, {719, 7, 1, false}};
  for (Out out : {Out::kNV12, Out::kYV12, Out::kPacked}) {
    for (const Shape& shape : shapes) {
      for (Cut cut : {kDstLuma, kDstChroma, kSrcLuma, kSrcChroma}) {
        if (out == Out::kPacked && (cut == kDstChroma || cut == kSrcChroma)) continue;
        CopyRig rig(out, shape, 3);
        if (cut == kDstLuma) rig.request.luma_size -= 1;
        if (cut == kDstChroma) rig.request.chroma_size -= 1;
        if (cut == kSrcLuma) rig.picture.luma_length -= 1;
        if (cut == kSrcChroma) rig.picture.chroma_length -= 1;
        const auto luma = rig.dst_luma.bytes, chroma = rig.dst_chroma.bytes;
        EXPECT_EQ(rig.Run(), DTS_STS_PIC_UNUSABLE) << Name(out) << " " << shape.width << " " << cut;
        EXPECT_TRUE(rig.dst_luma.bytes == luma && rig.dst_chroma.bytes == chroma);
      }
    }
  }
}

// The library pitch rule ends at 1920: a wider output could only be filled by reading and
// writing past lines, so the picture is refused.
TEST(PictureCopyTest, RefusesWidthsAboveTheWidestPitch) {
  for (Out out : {Out::kNV12, Out::kYV12, Out::kPacked}) {
    CopyRig rig(out, {1920, 4, 0, false}, 5);
    rig.request.picture.width = 1921;
    const auto luma = rig.dst_luma.bytes, chroma = rig.dst_chroma.bytes;
    EXPECT_EQ(rig.Run(), DTS_STS_PIC_UNUSABLE) << Name(out);
    EXPECT_TRUE(rig.dst_luma.bytes == luma && rig.dst_chroma.bytes == chroma);
  }
}

TEST(PictureCopyTest, MissingAddressesGiveOne) {
  enum Missing { kRequestLuma, kRequestChroma, kPictureLuma, kPictureChroma };
  for (Out out : {Out::kNV12, Out::kYV12, Out::kPacked}) {
    for (Missing missing : {kRequestLuma, kRequestChroma, kPictureLuma, kPictureChroma}) {
      CopyRig rig(out, {64, 4, 0, false}, 9);
      if (missing == kRequestLuma) rig.request.luma = nullptr;
      if (missing == kRequestChroma) rig.request.chroma = nullptr;
      if (missing == kPictureLuma) rig.picture.luma = nullptr;
      if (missing == kPictureChroma) rig.picture.chroma = nullptr;
      const bool needed = out != Out::kPacked || missing == kRequestLuma || missing == kPictureLuma;
      EXPECT_EQ(rig.Run(), needed ? 1 : 0) << Name(out) << " " << missing;
    }
  }
  EXPECT_EQ(CopyPlanar420(nullptr, nullptr), 1);
  EXPECT_EQ(CopyPlanar420ToYV12(nullptr, nullptr), 1);
  EXPECT_EQ(CopyPacked422(nullptr, nullptr), 1);
}

// --- the picture information block ---

constexpr uint32_t kWord0SecondField = 1u << 30;

// A library picture as the board lends it: `lines` picture lines, the marker over the first luma
// bytes and the block (with user data behind it) at the marker line.
struct BoardPicture {
  std::vector<uint8_t> luma;
  ProcOutRecord record{};
  uint32_t pitch, line_bytes;
  uint32_t words[32];
  uint8_t first_bytes[8];

  BoardPicture(uint32_t width, uint32_t lines, uint8_t packing, uint32_t marker, uint32_t word0) {
    pitch = LibraryLinePitch(width);
    line_bytes = packing == 0 ? pitch : 2 * pitch;
    luma = Noise(size_t{line_bytes} * (lines + 1), lines);
    memcpy(first_bytes, luma.data(), 8);
    const int first = packing == 2 ? 1 : 0, step = packing == 0 ? 1 : 2;
    uint32_t saved = 0;
    for (int i = 0; i < 4; ++i) saved |= uint32_t{luma[first + step * i]} << (8 * i);
    for (int k = 0; k < 32; ++k) words[k] = 0x01020304u * (k + 1);
    words[13] = saved;
    for (int i = 0; i < 4; ++i) luma[first + step * i] = uint8_t(marker >> (24 - 8 * i));
    uint8_t block[128];
    auto put = [&block](int at, uint32_t v) {
      for (int i = 0; i < 4; ++i) block[at + i] = uint8_t(v >> (24 - 8 * i));
    };
    put(0, word0);
    for (int k = 0; k < 31; ++k) put(4 + 4 * k, words[k]);
    uint8_t* line = luma.data() + size_t{marker} * line_bytes;
    if (size_t{marker} * line_bytes + 256 <= luma.size()) {
      for (int i = 0; i < 128; ++i) line[packing == 0 ? i : 2 * i + first] = block[i];
      // The 128-byte block has room for word 0 and 31 words; the last word is read from the
      // four bytes behind it, as they stand.
      words[31] = uint32_t{line[128]} << 24 | uint32_t{line[129]} << 16 | uint32_t{line[130]} << 8 |
                  line[131];
    }
    record.luma = luma.data();
    record.luma_length = uint32_t(luma.size() / 4);
    record.packing = packing;
  }
};

TEST(PictureInfoBlockTest, FoundByMarkerParsedAndMarkerRepaired) {
  const struct {
    uint8_t packing;
    uint32_t width, height, marker;
    uint32_t word0;
  } cases[] = {
      {0, 720, 480, 480, 0},    {0, 704, 480, 240, kWord0SecondField},
      {1, 1280, 720, 720, 0},   {1, 1280, 720, 360, kWord0SecondField | 0xBF},
      {2, 1440, 1080, 1080, 0}, {2, 1920, 1080, 540, kWord0SecondField},
      {0, 720, 481, 240, 0},  // odd height: the field's marker rounds down
  };
  for (const auto& c : cases) {
    BoardPicture pic(c.width, c.height, c.packing, c.marker, c.word0);
    std::vector<uint8_t> before = pic.luma;
    uint8_t* block = nullptr;
    ASSERT_EQ(LocatePictureInfoBlock(&pic.record, c.height, &block, pic.pitch), 0) << c.marker;
    EXPECT_EQ(block, pic.luma.data() + size_t{c.marker} * pic.line_bytes);
    EXPECT_EQ(memcmp(&pic.record.picture, pic.words, sizeof(pic.words)), 0);
    EXPECT_TRUE(pic.record.flags & DTS_RES_INFO_VALID);
    EXPECT_EQ(bool(pic.record.flags & DTS_RES_SECOND_FIELD), bool(c.word0 & kWord0SecondField));
    // Only the marker's bytes change, and they go back to the picture's own.
    EXPECT_EQ(memcmp(pic.luma.data(), pic.first_bytes, 8), 0) << int(c.packing);
    EXPECT_EQ(memcmp(pic.luma.data() + 8, before.data() + 8, size_t{c.marker} * pic.line_bytes - 8),
              0);
  }
}

// The output goes out 1080 lines high for pictures of 1088 coded lines; the board still writes
// the block behind the coded lines (or behind a field's 544).
TEST(PictureInfoBlockTest, ACroppedPictureHasItsBlockBehindTheCodedLines) {
  for (uint32_t marker : {1088u, 544u}) {
    BoardPicture pic(1920, 1088, 0, marker, 0);
    uint8_t* block = nullptr;
    ASSERT_EQ(LocatePictureInfoBlock(&pic.record, 1080, &block, pic.pitch), 0) << marker;
    EXPECT_EQ(block, pic.luma.data() + size_t{marker} * pic.line_bytes);
    EXPECT_EQ(memcmp(&pic.record.picture, pic.words, sizeof(pic.words)), 0);
    // Only that crop: other heights take their own marker only.
    BoardPicture other(1920, 1088, 0, marker, 0);
    EXPECT_EQ(LocatePictureInfoBlock(&other.record, 1084, &block, other.pitch), 15) << marker;
  }
}

TEST(PictureInfoBlockTest, RefusesWrongMarkersAndMissingParts) {
  const uint32_t full = 481 * 720 / 4;
  const struct {
    uint32_t marker, height;
    uint32_t luma_length;  // words
    DtsStatus want;
  } cases[] = {
      {479, 480, full, 15},
      {481, 480, full, 15},
      {0, 480, full, 15},
      {120, 480, full, 15},
      // The block line may sit right behind the data the library counts, no further.
      {480, 480, 480 * 720 / 4, 0},
      {480, 480, 480 * 720 / 4 - 1, 15},
      {480, 480, 0, 15},
  };
  for (const auto& c : cases) {
    BoardPicture pic(720, c.height, 0, c.marker, 0);
    pic.record.luma_length = c.luma_length;
    std::vector<uint8_t> before = pic.luma;
    uint8_t* block = nullptr;
    EXPECT_EQ(LocatePictureInfoBlock(&pic.record, c.height, &block, 720), c.want) << c.marker;
    if (c.want != 0) {
      EXPECT_EQ(pic.record.flags, 0u);
      EXPECT_TRUE(pic.luma == before);
    }
  }
  BoardPicture pic(720, 480, 0, 480, 0);
  uint8_t* block = nullptr;
  EXPECT_EQ(LocatePictureInfoBlock(nullptr, 480, &block, 720), 1);
  EXPECT_EQ(LocatePictureInfoBlock(&pic.record, 0, &block, 720), 1);
  EXPECT_EQ(LocatePictureInfoBlock(&pic.record, 480, &block, 0), 1);
  pic.record.luma = nullptr;
  EXPECT_EQ(LocatePictureInfoBlock(&pic.record, 480, &block, 720), 1);
}

}  // namespace
