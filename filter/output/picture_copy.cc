#include "filter/output/picture_copy.h"

#include <string.h>

#include <algorithm>
#include <limits>

#include "filter/output/field_weave.h"
#include "filter/output/picture_copy_kernels.h"

namespace krvn::pixel {

void SplitUVRow_C(const uint8_t* src, uint8_t* u, uint8_t* v, size_t pairs) {
  for (size_t j = 0; j < pairs; ++j) {
    u[j] = src[2 * j];
    v[j] = src[2 * j + 1];
  }
}

std::span<const SplitUVVariant> SplitUVVariants() {
  static const SplitUVVariant variants[] = {
    {"C", SplitUVRow_C, true},
#if defined(__x86_64__) || defined(__i386__)
    // Measured, the wider kernel is no faster and often slower (bench/filter/picture_copy_bench
    // on a current Xeon: AVX2 0.9 to 1.1 times libyuv's SplitUVPlane, SSE2 0.7 to 1.0): SSE2
    // comes last.
    {"AVX2", SplitUVRow_AVX2, CpuHasAvx2()},
    {"SSE2", SplitUVRow_SSE2, true},
#endif
  };
  return variants;
}

SplitUVRowFn BestSplitUVRow() {
  static const SplitUVRowFn best = [] {
    SplitUVRowFn row = SplitUVRow_C;
    for (const SplitUVVariant& variant : SplitUVVariants()) {
      if (variant.supported) row = variant.row;
    }
    return row;
  }();
  return best;
}

}  // namespace krvn::pixel

namespace {

enum : DtsStatus { kDone = 0, kNoAddress = 1, kUnusable = DTS_STS_PIC_UNUSABLE };

constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();

// Bytes covered by `lines` lines `stride` apart whose last line is `last` bytes long: what a
// strided copy touches from its start address. Saturates instead of wrapping, so a size that
// cannot fit never passes a comparison.
uint64_t Span(uint64_t lines, uint64_t stride, uint64_t last) {
  if (lines == 0 || last == 0) return 0;
  if (stride != 0 && lines - 1 > (kAll - last) / stride) return kAll;
  return (lines - 1) * stride + last;
}

uint64_t WordsToBytes(uint32_t words) { return uint64_t{words} * 4; }

// What the request asks for: W pixels on N lines, written W + D apart; the library's lines are
// `pitch` apart.
struct Geometry {
  uint32_t width;
  uint32_t lines;
  uint64_t padding;
  uint64_t stride;
  uint32_t pitch;
  // One field of an interlaced picture (N is the field's line count).
  bool field;
  // A field woven into a frame: the padding carries the other field's line, so the output
  // picture's own lines are half the stride apart and it has 2N lines.
  bool woven;
  uint64_t outputStride;
};

Geometry RequestGeometry(const ProcOutRecord& request) {
  Geometry g;
  g.width = request.picture.width;
  // One field per call: the output thread doubled the height (one field per sample) or grew the
  // padding by a line (field weave), so half the height is the field's line count either way.
  g.field = (request.flags & DTS_REQ_INTERLACED) != 0;
  g.lines = g.field ? request.picture.height >> 1 : request.picture.height;
  g.padding = (request.flags & DTS_REQ_LINE_PADDING) ? request.line_padding : 0;
  g.stride = g.width + g.padding;
  g.pitch = LibraryLinePitch(g.width);
  // Only a woven field skips a whole line of at least its own width after every line.
  g.woven = g.field && g.padding >= g.width && g.width != 0;
  g.outputStride = g.woven ? g.stride / 2 : g.stride;
  return g;
}

// The chroma lines a planar copy writes, and where the output picture wants more than the
// library holds.
struct ChromaLines {
  uint32_t copy;  // lines taken from the library picture
  bool repeat;    // the output has one line more, filled with a copy of the last
};

// A picture of N lines has ceil(N / 2) chroma lines. A field owns every second chroma line of
// its frame, so with an odd N the bottom field has one less than the top field: a woven bottom
// field (the second field of a top-field-first picture, the first of a bottom-field-first one)
// writes only the lines its slot has, and a field short of a line (the bottom field of one
// field per sample) repeats its last one to fill its sample. `held` is the number of whole
// chroma lines of `line_bytes` the library picture holds. Returns false when the picture holds
// less than the request needs.
bool PlanChromaLines(const Geometry& g, const ProcOutRecord* picture, uint64_t held,
                     ChromaLines* plan) {
  const uint32_t full = (g.lines + 1) / 2;
  const bool bottomSlot =
      g.woven &&
      krvn::weave::IsBottomField((picture->picture.picture_flags & DTS_PIC_FLAG_BOTTOM_FIRST) != 0,
                                 (picture->flags & DTS_RES_SECOND_FIELD) != 0);
  const uint32_t want = bottomSlot ? g.lines / 2 : full;
  const uint32_t least = g.field ? g.lines / 2 : full;
  plan->copy = static_cast<uint32_t>(std::min<uint64_t>(want, held));
  if (plan->copy < least) return false;
  plan->repeat = !g.woven && plan->copy < want && plan->copy > 0;
  return true;
}

// Whole lines of `line_bytes`, `pitch` apart, within `bytes`; lines of nothing always fit.
uint64_t LinesWithin(uint64_t bytes, uint32_t pitch, uint64_t line_bytes) {
  if (line_bytes == 0) return kAll;
  if (bytes < line_bytes) return 0;
  return (bytes - line_bytes) / pitch + 1;
}

void CopyLines(uint8_t* dst, uint64_t dst_stride, const uint8_t* src, uint64_t src_stride,
               size_t bytes, uint32_t lines) {
  krvn::pixel::CopyPlane(src, src_stride, dst, dst_stride, bytes, lines);
}

void CopyBlock(uint8_t* dst, const uint8_t* src, size_t bytes) {
  krvn::pixel::CopyPlane(src, bytes, dst, bytes, bytes, 1);
}

// Records the library's data lengths in the request and checks every address a planar copy
// needs. Chroma is required whatever the picture's packing says: the planar copies always read it.
DtsStatus PlanarPreamble(ProcOutRecord* request, const ProcOutRecord* picture) {
  if (request == nullptr || picture == nullptr) return kNoAddress;
  request->luma_length = picture->luma_length;
  request->chroma_length = picture->chroma_length;
  if (request->luma == nullptr || picture->luma == nullptr || request->chroma == nullptr ||
      picture->chroma == nullptr) {
    return kNoAddress;
  }
  return kDone;
}

// The board writes the block behind the lines it decoded: the picture's height, or a field's
// half of it. A picture of 1088 coded lines goes out as 1080 lines (the format change crops the
// eight lines below the picture), so its block sits behind the coded lines.
bool MarkerLineFits(uint32_t marker, uint32_t height) {
  if (marker == height || marker == height / 2) return true;
  return height == kCroppedHeight && (marker == kCodedHeight || marker == kCodedHeight / 2);
}

}  // namespace

uint32_t LibraryLinePitch(uint32_t width) { return krvn::board::LinePitch(width); }

uint32_t OutputStride(uint32_t width) { return width + (width & 1); }

uint64_t OutputImageBytes(bool packed, uint64_t stride, uint64_t lines) {
  return packed ? 2 * stride * lines : stride * (lines + (lines + 1) / 2);
}

DtsStatus LocatePictureInfoBlock(ProcOutRecord* picture, uint32_t height, uint8_t** block,
                                 uint32_t pitch) {
  if (picture == nullptr || picture->luma == nullptr || height == 0 || pitch == 0 ||
      block == nullptr) {
    return kNoAddress;
  }
  const uint8_t* luma = picture->luma;
  const bool packed = picture->packing == 1 || picture->packing == 2;
  const uint64_t data = WordsToBytes(picture->luma_length);
  if (data < (packed ? 8u : 4u)) return kUnusable;
  const int first = picture->packing == 2 ? 1 : 0;
  const int step = packed ? 2 : 1;
  uint32_t marker = 0;
  for (int i = 0; i < 4; ++i) marker = (marker << 8) | luma[first + step * i];
  if (!MarkerLineFits(marker, height)) return kUnusable;
  const uint64_t line_bytes = packed ? 2 * uint64_t{pitch} : pitch;
  const uint64_t offset = marker * line_bytes;
  // The board writes the block line straight behind the picture data, and the data length it
  // reports may or may not count that line; a block starting further out is not the board's.
  if (offset > data) return kUnusable;
  *block = picture->luma + offset;
  ParsePictureInfoBlock(*block, picture);
  return kDone;
}

void ParsePictureInfoBlock(uint8_t* block, ProcOutRecord* record) {
  const uint8_t packing = record->packing;
  if (packing == 1 || packing == 2) {
    const int first = packing == 2 ? 1 : 0;
    for (int i = 0; i < 128; ++i) block[i] = block[2 * i + first];
  }
  auto be32 = [block](int at) {
    return uint32_t{block[at]} << 24 | uint32_t{block[at + 1]} << 16 |
           uint32_t{block[at + 2]} << 8 | block[at + 3];
  };
  record->flags |= DTS_RES_INFO_VALID;
  if (be32(0) & (1u << 30)) record->flags |= DTS_RES_SECOND_FIELD;
  uint32_t words[32];
  for (int k = 0; k < 32; ++k) words[k] = be32(4 + 4 * k);
  memcpy(&record->picture, words, sizeof(words));
  const uint32_t saved = record->picture.marker_bytes;
  const int first = packing == 2 ? 1 : 0;
  const int step = (packing == 1 || packing == 2) ? 2 : 1;
  for (int i = 0; i < 4; ++i) record->luma[first + step * i] = uint8_t(saved >> (8 * i));
}

DtsStatus CopyPlanar420(ProcOutRecord* request, const ProcOutRecord* picture) {
  if (DtsStatus status = PlanarPreamble(request, picture); status != kDone) return status;
  const Geometry g = RequestGeometry(*request);
  if (g.width > kMaxLibraryPitch) return kUnusable;
  // A line of chroma pairs: an odd width ends on a whole pair where the output line has room.
  const uint64_t chroma_bytes = std::min<uint64_t>(g.width + (g.width & 1), g.outputStride);
  ChromaLines chroma;
  if (Span(g.lines, g.pitch, g.width) > WordsToBytes(picture->luma_length) ||
      !PlanChromaLines(g, picture,
                       LinesWithin(WordsToBytes(picture->chroma_length), g.pitch, chroma_bytes),
                       &chroma)) {
    return kUnusable;
  }
  const uint32_t out_lines = chroma.copy + (chroma.repeat ? 1 : 0);
  if (Span(g.lines, g.stride, g.width) > WordsToBytes(request->luma_size) ||
      Span(out_lines, g.stride, chroma_bytes) > WordsToBytes(request->chroma_size)) {
    return kUnusable;
  }
  if (g.padding == 0 && g.pitch == g.width) {
    CopyBlock(request->luma, picture->luma, size_t{g.lines} * g.width);
    CopyBlock(request->chroma, picture->chroma, size_t{chroma.copy} * g.width);
  } else {
    CopyLines(request->luma, g.stride, picture->luma, g.pitch, g.width, g.lines);
    CopyLines(request->chroma, g.stride, picture->chroma, g.pitch, chroma_bytes, chroma.copy);
  }
  if (chroma.repeat) {
    uint8_t* last = request->chroma + (chroma.copy - 1) * g.stride;
    memcpy(last + g.stride, last, chroma_bytes);
  }
  return kDone;
}

DtsStatus krvn::pixel::CopyPlanar420ToYV12With(SplitUVRowFn split, const ProcOutRecord* picture,
                                               ProcOutRecord* request) {
  if (DtsStatus status = PlanarPreamble(request, picture); status != kDone) return status;
  const Geometry g = RequestGeometry(*request);
  if (g.width > kMaxLibraryPitch) return kUnusable;
  // An odd width ends on a whole pair: its Cr is the byte just past the width. A plane line of
  // the output holds half an output line.
  const uint32_t pairs =
      static_cast<uint32_t>(std::min<uint64_t>((g.width + 1) / 2, g.outputStride / 2));
  ChromaLines chroma;
  if (Span(g.lines, g.pitch, g.width) > WordsToBytes(picture->luma_length) ||
      !PlanChromaLines(g, picture,
                       LinesWithin(WordsToBytes(picture->chroma_length), g.pitch, 2 * pairs),
                       &chroma)) {
    return kUnusable;
  }
  // The U plane follows the V plane of the whole output picture: ceil(lines / 2) lines of half
  // an output line, the woven frame's 2N lines having N.
  const uint64_t picture_chroma_lines = g.woven ? g.lines : (g.lines + 1) / 2;
  const uint64_t u_offset = g.outputStride / 2 * picture_chroma_lines;
  const uint64_t plane_stride = g.stride / 2;
  const uint32_t out_lines = chroma.copy + (chroma.repeat ? 1 : 0);
  const uint64_t u_span = Span(out_lines, plane_stride, pairs);
  if (Span(g.lines, g.stride, g.width) > WordsToBytes(request->luma_size) ||
      (u_span != 0 && u_offset + u_span > WordsToBytes(request->chroma_size))) {
    return kUnusable;
  }
  // Where source and destination lines follow each other without a gap, whole planes go in one
  // call: the bytes are the same as line by line, and big blocks copy faster.
  if (g.padding == 0 && g.pitch == g.width) {
    CopyBlock(request->luma, picture->luma, size_t{g.lines} * g.width);
  } else {
    CopyLines(request->luma, g.stride, picture->luma, g.pitch, g.width, g.lines);
  }
  uint8_t* v_plane = request->chroma;
  uint8_t* u_plane = request->chroma + u_offset;
  if (g.pitch == 2 * pairs && plane_stride == pairs) {
    split(picture->chroma, u_plane, v_plane, size_t{pairs} * chroma.copy);
  } else {
    for (uint32_t y = 0; y < chroma.copy; ++y) {
      split(picture->chroma + size_t{y} * g.pitch, u_plane + y * plane_stride,
            v_plane + y * plane_stride, pairs);
    }
  }
  if (chroma.repeat) {
    for (uint8_t* plane : {u_plane, v_plane}) {
      uint8_t* last = plane + (chroma.copy - 1) * plane_stride;
      memcpy(last + plane_stride, last, pairs);
    }
  }
  return kDone;
}

DtsStatus CopyPlanar420ToYV12(const ProcOutRecord* picture, ProcOutRecord* request) {
  return krvn::pixel::CopyPlanar420ToYV12With(krvn::pixel::BestSplitUVRow(), picture, request);
}

DtsStatus CopyPacked422(ProcOutRecord* request, const ProcOutRecord* picture) {
  if (request == nullptr || picture == nullptr) return kNoAddress;
  request->luma_length = picture->luma_length;
  request->chroma_length = picture->chroma_length;
  if (request->luma == nullptr || picture->luma == nullptr) return kNoAddress;
  const Geometry g = RequestGeometry(*request);
  if (g.width > kMaxLibraryPitch) return kUnusable;
  // An odd width ends on a whole macropixel (two pixels, four bytes) where the line has room.
  const uint64_t line_bytes = 2 * std::min<uint64_t>(g.width + (g.width & 1), g.outputStride);
  if (Span(g.lines, 2 * uint64_t{g.pitch}, line_bytes) > WordsToBytes(picture->luma_length) ||
      Span(g.lines, 2 * g.stride, line_bytes) > WordsToBytes(request->luma_size)) {
    return kUnusable;
  }
  if (g.padding == 0 && g.pitch == g.width) {
    CopyBlock(request->luma, picture->luma, size_t{g.lines} * line_bytes);
  } else {
    CopyLines(request->luma, 2 * g.stride, picture->luma, 2 * uint64_t{g.pitch}, line_bytes,
              g.lines);
  }
  return kDone;
}
