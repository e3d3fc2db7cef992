// No-copy retrieval: ProcessOutputNoCopy against a device library made of the input. The
// library's answer (its status, the lent picture's lengths, packing, marker line, information
// block and user data) and the output thread's request (size, padding, fields, YV12, the room
// behind each buffer) all come from the input, so the marker search, the block parse, the
// three copies with their row kernels and the caption extraction all see hostile values.
//
// Properties: every buffer is exactly as long as its record says (the lent luma buffer holds one
// block line more, as the board's does), so any read or write past one is caught; the status,
// the picture's information and flags, and every byte of the request's buffers are what a model
// of the marker, the block and the output picture's layout (below) says: a copied picture comes
// out line by line in that layout with nothing else touched, a refused one touches nothing; the
// lent picture changes only in its block and marker; status 18 only reports the format; and
// lent buffers are always given back, once.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "filter/output/caption_extract.h"
#include "filter/output/picture_copy.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr uint32_t kMaxWords = 1u << 20;  // 4 MiB: room for the largest picture

// A buffer of exactly `size` bytes; even an empty one has an address of its own, and any access
// to it is caught.
struct Buffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;

  void Assign(size_t n, uint8_t fill) {
    bytes.reset(new uint8_t[n]);
    size = n;
    std::memset(bytes.get(), fill, n);
  }
  uint8_t* data() const { return bytes.get(); }
  std::vector<uint8_t> Copy() const { return {bytes.get(), bytes.get() + size}; }
  bool Equals(const std::vector<uint8_t>& other) const {
    return other.size() == size && std::equal(other.begin(), other.end(), bytes.get());
  }
};

// The library's side: what the next DtsProcOutputNoCopy hands out.
struct LibraryAnswer {
  DtsStatus status = 0;
  PictureInfo info{};  // for status 18
  uint32_t result_flags = 0;
  uint32_t library_value = 0;
  uint8_t packing = 0;
  Buffer luma;  // luma_length words and one block line
  Buffer chroma;
  uint32_t luma_length = 0;
  uint32_t chroma_length = 0;
  bool lend_chroma = true;
};

LibraryAnswer g_answer;
int g_lent = 0;      // buffers lent and not given back
int g_released = 0;  // DtsReleaseOutputBuffs calls

uint64_t Words(uint64_t bytes) { return (bytes + 3) / 4; }

// A size in words: what the geometry needs (the usual case), a little more or less, or any.
// Geometry beyond any real buffer gets a small one: the copy must refuse it either way.
uint32_t SizeWords(FuzzedDataProvider& in, uint64_t needed_bytes) {
  const uint64_t needed = Words(needed_bytes);
  const int mode = in.ConsumeIntegralInRange<int>(0, 3);
  if (needed > kMaxWords) return mode == 3 ? 0 : in.ConsumeIntegralInRange<uint32_t>(0, 4096);
  switch (mode) {
    case 0:
      return static_cast<uint32_t>(needed);
    case 1: {
      const int64_t v = static_cast<int64_t>(needed) + in.ConsumeIntegralInRange<int>(-8, 8);
      return static_cast<uint32_t>(v < 0 ? 0 : v);
    }
    case 2:
      return in.ConsumeIntegralInRange<uint32_t>(0, static_cast<uint32_t>(2 * needed + 64));
    default:
      return 0;
  }
}

// Noise that repeats every 61 bytes, so that a byte out of place shows; spread by doubling
// copies, which keeps big buffers cheap to fill.
void Fill(Buffer& buffer, uint32_t seed) {
  const size_t period = std::min<size_t>(61, buffer.size);
  for (size_t i = 0; i < period; ++i) {
    seed = seed * 1103515245u + 12345u;
    buffer.bytes[i] = static_cast<uint8_t>(seed >> 16);
  }
  for (size_t filled = period; filled < buffer.size;) {
    const size_t n = std::min(filled, buffer.size - filled);
    std::memcpy(buffer.data() + filled, buffer.data(), n);
    filled += n;
  }
}

struct Request {
  ProcOutRecord record;
  Buffer luma, chroma;
};

using Wide = unsigned __int128;  // the model's sizes never wrap

// Bytes that `lines` lines `stride` apart touch when the last one is `last` bytes long.
Wide Span(Wide lines, Wide stride, Wide last) {
  return lines == 0 || last == 0 ? 0 : (lines - 1) * stride + last;
}

// Writes `n` bytes at `at` of `dst`.
void Put(std::vector<uint8_t>* dst, Wide at, const uint8_t* src, Wide n) {
  if (n != 0) std::memcpy(dst->data() + size_t(at), src, size_t(n));
}

uint32_t BigEndian(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// What the call must do, worked out from the request and the lent picture before the call.
struct Expected {
  DtsStatus status = 0;
  std::vector<uint8_t> lent_luma;  // the lent luma buffer as the call leaves it
  PictureInfo picture{};           // the picture's information, when it was found
  bool second_field = false;
  std::vector<uint8_t> luma, chroma;  // the request's buffers afterwards
};

// The board's answer as the call must read it: the marker (the picture's height, a field's half,
// or for a picture cropped from 1088 coded lines to 1080 the coded lines' own) names the line
// that holds the information block, which may lie right behind the picture data but no further;
// the block is compacted in place when packed, and its saved bytes go back over the marker.
void ExpectBlock(const ProcOutRecord& r, const LibraryAnswer& lib, Expected* e) {
  e->lent_luma = lib.luma.Copy();
  const bool packed = lib.packing == 1 || lib.packing == 2;
  const uint64_t data = uint64_t{lib.luma_length} * 4;
  const uint32_t height = r.picture.height;
  if (height == 0) {
    e->status = 1;
    return;
  }
  const int first = lib.packing == 2 ? 1 : 0, step = packed ? 2 : 1;
  uint8_t marker_bytes[4];
  for (int i = 0; i < 4; ++i) marker_bytes[i] = e->lent_luma[first + step * i];
  const uint32_t marker = BigEndian(marker_bytes);
  const bool cropped = height == 1080 && (marker == 1088 || marker == 544);
  const uint64_t line_bytes = (packed ? 2 : 1) * uint64_t{LibraryLinePitch(r.picture.width)};
  if (data < (packed ? 8u : 4u) || !(marker == height || marker == height / 2 || cropped) ||
      marker * line_bytes > data) {
    e->status = DTS_STS_PIC_UNUSABLE;
    return;
  }
  uint8_t* block = e->lent_luma.data() + marker * line_bytes;
  if (packed) {
    uint8_t compact[128];
    for (int i = 0; i < 128; ++i) compact[i] = block[2 * i + first];
    std::memcpy(block, compact, sizeof(compact));
  }
  uint32_t words[32];
  for (int k = 0; k < 32; ++k) words[k] = BigEndian(block + 4 + 4 * k);
  std::memcpy(&e->picture, words, sizeof(words));
  e->second_field = (BigEndian(block) >> 30) & 1;
  const uint32_t saved = e->picture.marker_bytes;
  for (int i = 0; i < 4; ++i) e->lent_luma[first + step * i] = uint8_t(saved >> (8 * i));
}

// The copy into the request's buffers, from the layout of an output picture of W x N:
// - NV12: N luma lines, then ceil(N / 2) lines of Cb Cr pairs, S = W + D bytes apart;
// - YV12: N luma lines, then a V plane of ceil(N / 2) lines of S / 2 bytes, then the U plane;
// - packed: N lines of 2 x S bytes.
// A line of pairs ends on a whole pair (an odd width's Cr one byte past it) where the output
// line has room. With the interlaced flag N is one field's lines (half the height); a field
// owns every second chroma line of its frame, so with an odd N the bottom field has N / 2 of
// them. A field woven into a frame (its padding carries the other field's line: its own lines
// are S / 2 apart in a frame of 2N lines) fills its slot's chroma lines; a field in a sample of
// its own that the library gives a chroma line less repeats its last one. A picture wider than
// the widest library pitch, a library picture short of its lines, or a request too small for
// the picture is refused, and then nothing is written.
void ExpectCopy(const ProcOutRecord& r, const LibraryAnswer& lib, Expected* e) {
  const Wide w = r.picture.width;
  const bool field = r.flags & DTS_REQ_INTERLACED;
  const Wide lines = field ? r.picture.height >> 1 : r.picture.height;
  const Wide padding = (r.flags & DTS_REQ_LINE_PADDING) ? r.line_padding : 0;
  const Wide stride = w + padding;
  const bool woven = field && padding >= w && w != 0;
  const Wide own_stride = woven ? stride / 2 : stride;  // between the output picture's lines
  const Wide pitch = LibraryLinePitch(r.picture.width);
  const Wide luma_data = Wide{lib.luma_length} * 4, chroma_data = Wide{lib.chroma_length} * 4;
  const Wide luma_room = Wide{r.luma_size} * 4, chroma_room = Wide{r.chroma_size} * 4;
  const uint8_t* src = e->lent_luma.data();
  e->luma.assign(r.luma, r.luma + size_t(luma_room));
  e->chroma.assign(r.chroma, r.chroma + size_t(chroma_room));
  if (w > kMaxLibraryPitch) {
    e->status = DTS_STS_PIC_UNUSABLE;
    return;
  }
  const Wide whole = std::min<Wide>(w + (w & 1), own_stride);  // w, or w + 1 to end on a pair
  if (lib.packing == 1 || lib.packing == 2) {
    if (Span(lines, 2 * pitch, 2 * whole) > luma_data ||
        Span(lines, 2 * stride, 2 * whole) > luma_room) {
      e->status = DTS_STS_PIC_UNUSABLE;
      return;
    }
    for (Wide y = 0; y < lines; ++y)
      Put(&e->luma, y * 2 * stride, src + size_t(y * 2 * pitch), 2 * whole);
    return;
  }
  const bool yv12 = r.flags & DTS_REQ_YV12;
  const Wide pairs = std::min<Wide>((w + 1) / 2, own_stride / 2);
  const Wide chroma_line = yv12 ? 2 * pairs : whole;  // library bytes read per chroma line
  // The chroma lines this call fills, and the fewest the library picture may hold.
  const Wide frame_chroma = (lines + 1) / 2;
  // A woven bottom field has the frame's odd chroma lines: the second field of a top-field-first
  // picture, or the first of a bottom-field-first one.
  const bool second = e->second_field || (lib.result_flags & DTS_RES_SECOND_FIELD);
  const bool bottom_first = e->picture.picture_flags & DTS_PIC_FLAG_BOTTOM_FIRST;
  const bool bottom_slot = woven && bottom_first != second;
  const Wide wanted = bottom_slot ? lines / 2 : frame_chroma;
  const Wide least = field ? lines / 2 : frame_chroma;
  Wide held = wanted;
  if (chroma_line != 0)
    held = chroma_data < chroma_line ? 0 : (chroma_data - chroma_line) / pitch + 1;
  const Wide taken = std::min(wanted, held);
  const Wide filled = woven || taken == 0 ? taken : wanted;  // a lone field repeats its last
  // The U plane follows the V plane of the whole output picture.
  const Wide plane = stride / 2;
  const Wide u_at = own_stride / 2 * (woven ? lines : frame_chroma);
  const Wide chroma_need = !yv12                             ? Span(filled, stride, whole)
                           : Span(filled, plane, pairs) == 0 ? 0
                                                             : u_at + Span(filled, plane, pairs);
  if (Span(lines, pitch, w) > luma_data || taken < least || Span(lines, stride, w) > luma_room ||
      chroma_need > chroma_room) {
    e->status = DTS_STS_PIC_UNUSABLE;
    return;
  }
  for (Wide y = 0; y < lines; ++y) Put(&e->luma, y * stride, src + size_t(y * pitch), w);
  for (Wide y = 0; y < filled; ++y) {
    const uint8_t* s = lib.chroma.data() + size_t(std::min(y, taken - 1) * pitch);
    if (!yv12) {
      Put(&e->chroma, y * stride, s, whole);
      continue;
    }
    for (Wide j = 0; j < pairs; ++j) {
      e->chroma[size_t(u_at + y * plane + j)] = s[size_t(2 * j)];
      e->chroma[size_t(y * plane + j)] = s[size_t(2 * j + 1)];
    }
  }
}

}  // namespace

extern "C" DtsStatus DtsProcOutputNoCopy(DtsDeviceHandle, uint32_t, ProcOutRecord* record) {
  KRVN_FUZZ_CHECK(g_lent == 0);  // the previous picture's buffers were given back
  if (g_answer.status == DTS_STS_FMT_CHANGE) {
    record->picture = g_answer.info;
    record->flags |= g_answer.result_flags;
    return g_answer.status;
  }
  if (g_answer.status != 0) return g_answer.status;
  record->luma = g_answer.luma.data();
  record->luma_length = g_answer.luma_length;
  record->chroma = g_answer.lend_chroma ? g_answer.chroma.data() : nullptr;
  record->chroma_length = g_answer.chroma_length;
  record->packing = g_answer.packing;
  record->library_value = g_answer.library_value;
  record->flags |= g_answer.result_flags;
  g_lent = 1;
  return 0;
}

extern "C" DtsStatus DtsReleaseOutputBuffs(DtsDeviceHandle, void*, uint32_t) {
  ++g_released;
  g_lent = 0;
  return 0;
}

namespace {

// The lines of the request's picture this call fills: a field's, or the frame's.
uint64_t RequestLines(const ProcOutRecord& r) {
  return (r.flags & DTS_REQ_INTERLACED) ? r.picture.height >> 1 : r.picture.height;
}

// The output thread's request: the picture's size, the flags, the padding, the skip count and
// the room of its buffers, which are made here.
void MakeRequest(FuzzedDataProvider& in, Request* req) {
  ProcOutRecord& r = req->record;
  std::memset(&r, 0, sizeof(r));
  // Mostly small pictures, which run fast; then lines of every library pitch, but few of them;
  // sometimes the sizes of real streams; now and then any.
  const int scale = in.ConsumeIntegralInRange(0, 15);
  const bool wide = scale == 15;
  const uint32_t max_width = scale < 10 ? 100 : 2000;
  const uint32_t max_height = scale < 14 ? 40 : 1100;
  r.picture.width =
      wide ? in.ConsumeIntegral<uint32_t>() : in.ConsumeIntegralInRange(0u, max_width);
  r.picture.height =
      wide ? in.ConsumeIntegral<uint32_t>() : in.ConsumeIntegralInRange(0u, max_height);
  r.flags = in.ConsumeIntegral<uint8_t>() &
            (DTS_REQ_YV12 | DTS_REQ_LINE_PADDING | DTS_REQ_SIZE_VALID | DTS_REQ_INTERLACED);
  // The paddings the output thread asks for: an odd width declared a pixel wider, a woven field
  // skipping the other field's line; or any.
  const uint32_t odd = r.picture.width & 1;
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
      r.line_padding = in.ConsumeIntegral<uint32_t>();
      break;
    case 1:
      r.line_padding = odd;
      break;
    case 2:
      r.line_padding = odd + r.picture.width + odd;
      break;
    default:
      r.line_padding = in.ConsumeIntegralInRange(0u, 2000u);
      break;
  }
  r.skip_count = in.ConsumeIntegralInRange<uint8_t>(0, 3);
  const uint64_t lines = RequestLines(r);
  const uint64_t chroma_lines = (lines + 1) / 2;
  const uint64_t stride =
      uint64_t{r.picture.width} + ((r.flags & DTS_REQ_LINE_PADDING) ? r.line_padding : 0);
  r.luma_size = SizeWords(in, 2 * stride * lines);
  r.chroma_size = SizeWords(in, stride * chroma_lines);
  req->luma.Assign(size_t{r.luma_size} * 4, 0xCD);
  req->chroma.Assign(size_t{r.chroma_size} * 4, 0xCD);
  r.luma = req->luma.data();
  r.chroma = req->chroma.data();
}

// The library's answer but for its marker and block: status, flags, the format of status 18,
// packing, the lent buffers' lengths and their bytes.
void MakeAnswer(FuzzedDataProvider& in, const ProcOutRecord& r, LibraryAnswer* answer) {
  const uint64_t lines = RequestLines(r);
  const uint64_t chroma_lines = (lines + 1) / 2;
  LibraryAnswer& lib = *answer;
  static const DtsStatus kStatuses[] = {0,
                                        0,
                                        0,
                                        0,
                                        DTS_STS_FMT_CHANGE,
                                        DTS_STS_TIMEOUT,
                                        DTS_STS_PIC_UNUSABLE,
                                        DTS_STS_DEVICE_FAILURE};
  lib = LibraryAnswer();
  lib.status = in.PickValueInArray(kStatuses);
  lib.result_flags = in.ConsumeIntegral<uint32_t>();
  lib.library_value = in.ConsumeIntegral<uint32_t>();
  in.ConsumeData(&lib.info, in.ConsumeIntegralInRange<size_t>(0, sizeof(lib.info)));
  const uint8_t packing_choice = in.ConsumeIntegral<uint8_t>();
  lib.packing = packing_choice < 0xF0 ? packing_choice % 3 : packing_choice;
  const bool packed = lib.packing == 1 || lib.packing == 2;
  const uint32_t pitch = LibraryLinePitch(r.picture.width);
  const uint64_t line_bytes = packed ? 2 * uint64_t{pitch} : pitch;
  lib.luma_length = SizeWords(in, line_bytes * lines);
  // A bottom field may come a chroma line short.
  lib.chroma_length =
      packed ? 0 : SizeWords(in, uint64_t{pitch} * (in.ConsumeBool() ? chroma_lines : lines / 2));
  lib.lend_chroma = !packed || in.ConsumeBool();
  lib.luma.Assign(size_t{lib.luma_length} * 4 + line_bytes, 0);
  lib.chroma.Assign(size_t{lib.chroma_length} * 4, 0);
  Fill(lib.luma, in.ConsumeIntegral<uint32_t>());
  Fill(lib.chroma, in.ConsumeIntegral<uint32_t>());
}

// The lent picture's marker line, and behind the line it names the information block and the
// user data: the rest of the input.
void PlaceMarkerAndBlock(FuzzedDataProvider& in, const ProcOutRecord& r, LibraryAnswer* answer) {
  LibraryAnswer& lib = *answer;
  const bool packed = lib.packing == 1 || lib.packing == 2;
  const uint32_t pitch = LibraryLinePitch(r.picture.width);
  const uint64_t line_bytes = packed ? 2 * uint64_t{pitch} : pitch;
  // The marker: usually the request's height (or a field's), where the board puts it.
  const int first = lib.packing == 2 ? 1 : 0, step = packed ? 2 : 1;
  uint32_t marker = in.ConsumeIntegral<uint32_t>();
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
      marker = r.picture.height;
      break;
    case 1:
      marker = r.picture.height / 2;
      break;
    case 2:  // behind the coded lines of a cropped picture
      marker = in.ConsumeBool() ? kCodedHeight : kCodedHeight / 2;
      break;
    default:
      break;
  }
  if (lib.luma.size >= size_t(first + 3 * step + 1)) {
    for (int i = 0; i < 4; ++i) lib.luma.bytes[first + step * i] = uint8_t(marker >> (8 * (3 - i)));
  }
  // The rest of the input is the block line: the information block and the user data.
  const uint64_t block_at = uint64_t{marker} * line_bytes;
  if (block_at < lib.luma.size) {
    const std::vector<uint8_t> block = in.ConsumeRemainingBytes<uint8_t>();
    const size_t n = std::min<uint64_t>(block.size(), lib.luma.size - block_at);
    if (n > 0) std::memcpy(lib.luma.data() + block_at, block.data(), n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  g_lent = 0;
  g_released = 0;
  // The library's buffers go with the call, so that every allocation of a run is freed in it.
  struct Forget {
    ~Forget() { g_answer = LibraryAnswer(); }
  } forget;

  Request req;
  ProcOutRecord& r = req.record;
  MakeRequest(in, &req);
  LibraryAnswer& lib = g_answer;
  MakeAnswer(in, r, &lib);
  PlaceMarkerAndBlock(in, r, &lib);

  const std::vector<uint8_t> luma_before = req.luma.Copy(), chroma_before = req.chroma.Copy();
  const ProcOutRecord asked = r;
  Expected expected;
  if (asked.flags & DTS_REQ_SIZE_VALID && lib.status == 0) {
    ExpectBlock(asked, lib, &expected);
    if (expected.status == 0) ExpectCopy(asked, lib, &expected);
  }
  const DtsStatus status = ProcessOutputNoCopy(1, 100, &r);

  KRVN_FUZZ_CHECK(g_lent == 0);
  KRVN_FUZZ_CHECK(r.caption_count % 3 == 0 && r.caption_count <= kMaxCaptionBytes);
  if (!(asked.flags & DTS_REQ_SIZE_VALID) || lib.status != 0) {
    KRVN_FUZZ_CHECK(status == ((asked.flags & DTS_REQ_SIZE_VALID) ? lib.status : 1));
    KRVN_FUZZ_CHECK(g_released == 0);
    if (status == DTS_STS_FMT_CHANGE) {
      KRVN_FUZZ_CHECK(std::memcmp(&r.picture, &lib.info, sizeof(PictureInfo)) == 0);
    }
    KRVN_FUZZ_CHECK(req.luma.Equals(luma_before) && req.chroma.Equals(chroma_before));
    return 0;
  }
  // A picture the library lent goes back once, whatever became of it.
  KRVN_FUZZ_CHECK(g_released == 1);
  KRVN_FUZZ_CHECK(status == expected.status);
  // The lent picture changes only where its block was read: the block, and the marker that the
  // picture's own bytes replace.
  KRVN_FUZZ_CHECK(lib.luma.Equals(expected.lent_luma));
  if (status != 0) {
    KRVN_FUZZ_CHECK(req.luma.Equals(luma_before) && req.chroma.Equals(chroma_before));
    return 0;
  }
  KRVN_FUZZ_CHECK(req.luma.Equals(expected.luma));
  KRVN_FUZZ_CHECK(req.chroma.Equals(expected.chroma));
  KRVN_FUZZ_CHECK(std::memcmp(&r.picture, &expected.picture, sizeof(PictureInfo)) == 0);
  KRVN_FUZZ_CHECK(r.flags == (asked.flags | lib.result_flags | DTS_RES_INFO_VALID |
                              (expected.second_field ? DTS_RES_SECOND_FIELD : 0)));
  KRVN_FUZZ_CHECK(r.luma_length == lib.luma_length && r.chroma_length == lib.chroma_length);
  return 0;
}
