#include "emulator/delivery.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "devicelib/frame_checksum.h"
#include "emulator/control.h"

namespace krvn::emu {
namespace {

constexpr uint32_t kBlockBytes = 128;
constexpr size_t kMaxCaptionBytes = sizeof(ProcOutRecord::captions) / 3 * 3;

uint32_t* Words(PictureInfo* info) { return reinterpret_cast<uint32_t*>(info); }

// The user-data records that follow the information block: each record carries the picture's
// cc_data as MPEG-2 "GA94" user data (at most 31 triplets per record); the list ends with a
// header whose fourth byte is 0x75.
std::vector<uint8_t> BuildUserDataArea(const std::vector<uint8_t>& captions, size_t area_size) {
  std::vector<uint8_t> area(area_size, 0);
  size_t offset = 0;
  size_t triplets = captions.size() / 3;
  size_t next = 0;
  while (next < triplets) {
    size_t k = std::min<size_t>(31, triplets - next);
    size_t length = 11 + 3 * k;
    size_t padded = (length + 3) & ~size_t{3};
    // Room for this record and the end mark; the host stops at a record reaching the end.
    if (offset + 4 + padded + 4 > area_size) break;
    uint8_t* r = area.data() + offset;
    r[0] = uint8_t(length >> 8);
    r[1] = uint8_t(length);
    uint8_t* payload = r + 4;
    const uint8_t head[] = {0x00, 0x00, 0x01, 0xB2, 'G', 'A', '9', '4', 0x03};
    std::memcpy(payload, head, sizeof(head));
    payload[9] = uint8_t(0xC0 | k);
    payload[10] = 0xFF;
    std::memcpy(payload + 11, captions.data() + 3 * next, 3 * k);
    offset += 4 + padded;
    next += k;
  }
  if (offset + 4 <= area_size) area[offset + 3] = 0x75;
  return area;
}

// Writes the information block and the user-data area into the marker line. For packed
// pictures the block occupies the luma bytes of its first 256 bytes while the user-data area
// is read from byte 128 on as it stands, so the block's later words are whatever the area puts
// in those luma positions; `info` receives them, so the host reads exactly what is reported.
void WriteInfoLine(uint8_t* line, uint32_t pitch, uint8_t packing, uint32_t word0,
                   const std::vector<uint8_t>& area, PictureInfo* info) {
  uint32_t* words = Words(info);
  std::memcpy(line + kBlockBytes, area.data(), pitch - kBlockBytes);
  std::array<uint8_t, kBlockBytes> block{};
  if (packing == 0) {
    PutBe32(block.data(), word0);
    for (int k = 0; k < 31; ++k) PutBe32(block.data() + 4 + 4 * k, words[k]);
    words[31] = GetBe32(line + kBlockBytes);
    std::memcpy(line, block.data(), kBlockBytes);
    return;
  }
  int o = packing == 1 ? 0 : 1;
  for (uint32_t i = 64; i < kBlockBytes; ++i) block[i] = line[2 * i + o];
  for (int k = 15; k < 31; ++k) words[k] = GetBe32(block.data() + 4 + 4 * k);
  words[31] = GetBe32(line + kBlockBytes);
  PutBe32(block.data(), word0);
  for (int k = 0; k < 15; ++k) PutBe32(block.data() + 4 + 4 * k, words[k]);
  for (uint32_t i = 0; i < 64; ++i) line[2 * i + o] = block[i];
}

// One line of packed 4:2:2 from a luma line and the 4:2:0 chroma line that covers it.
void PackLine(const uint8_t* y, const uint8_t* uv, uint32_t width, uint8_t packing, uint8_t* d) {
  for (uint32_t x = 0; x < width; x += 2) {
    uint8_t y0 = y[x], y1 = x + 1 < width ? y[x + 1] : y[x];
    uint8_t u = uv[x], v = uv[x + 1];
    if (packing == 1) {
      d[0] = y0, d[1] = u, d[2] = y1, d[3] = v;
    } else {
      d[0] = u, d[1] = y0, d[2] = v, d[3] = y1;
    }
    d += 4;
  }
}

// Writes the marker over the first luma bytes and the information block with the user-data area
// into line `marker_line` of a board buffer whose luma lines are `line_bytes` apart.
void MarkAndDescribe(uint8_t* luma, uint32_t pitch, size_t line_bytes, uint32_t marker_line,
                     uint8_t packing, uint32_t word0, const std::vector<uint8_t>& captions,
                     PictureInfo* info) {
  // The first four luma bytes make way for the marker; the block carries them.
  int step = packing == 0 ? 1 : 2;
  int first = packing == 2 ? 1 : 0;
  uint32_t saved = 0;
  for (int i = 0; i < 4; ++i) saved |= uint32_t(luma[first + step * i]) << (8 * i);
  info->marker_bytes = saved;
  uint8_t marker[4];
  PutBe32(marker, marker_line);
  for (int i = 0; i < 4; ++i) luma[first + step * i] = marker[i];
  std::vector<uint8_t> area = BuildUserDataArea(captions, pitch - kBlockBytes);
  WriteInfoLine(luma + marker_line * line_bytes, pitch, packing, word0, area, info);
}

struct Place {
  uint32_t plane;
  size_t line;
};

// Where frame line `row` (of luma or of chroma) is stored.
Place Locate(const EnginePicture& p, size_t row) {
  return p.planes == 2 ? Place{uint32_t(row & 1), row >> 1} : Place{0, row};
}

}  // namespace

uint32_t PictureView::DisplayLines() const {
  return field < 0 ? picture->height : picture->height / 2;
}

uint32_t PictureView::DataLines() const { return field < 0 ? picture->lines : picture->lines / 2; }

const uint8_t* PictureView::Luma(uint32_t line) const {
  Place at = Locate(*picture, field < 0 ? line : 2 * size_t{line} + field);
  if (const LentPlane* l = lent[at.plane]) {
    if (at.line == 0) return l->first.data();
    if (at.line == l->info_line) return l->info.data();
  }
  return picture->PlaneLuma(at.plane) + at.line * picture->stride;
}

const uint8_t* PictureView::Chroma(uint32_t line) const {
  size_t row = field < 0 ? line : 2 * size_t{line} + field;
  // The bottom field of a picture with an odd number of chroma lines has one less than its
  // luma lines need: its last lines take the picture's last chroma line.
  row = std::min<size_t>(row, picture->lines / 2 - 1);
  Place at = Locate(*picture, row);
  return picture->PlaneChroma(at.plane) + at.line * picture->stride;
}

uint32_t PictureView::ChromaLines() const {
  uint32_t rows = picture->lines / 2;
  if (field < 0) return rows;
  return rows > uint32_t(field) ? (rows - uint32_t(field) + 1) / 2 : 0;
}

const uint8_t* PictureView::ChromaFor(uint32_t line) const {
  uint32_t n = ChromaLines();
  if (n > 0) return Chroma(std::min(line / 2, n - 1));
  // The bottom field of a two-line picture: the frame's one chroma line.
  return picture->PlaneChroma(0);
}

int PictureView::OwnPlane() const {
  if (field < 0) return picture->planes == 1 ? 0 : -1;
  return picture->planes == 2 ? field : -1;
}

// Copy retrieval hands the host the Line 21 pairs of the picture's caption data: A/53 marks
// each triplet valid or not and says which service it carries; only valid field 1 pairs
// (cc_type 0) are Line 21 pairs, as the host's own extraction finds them in no-copy retrieval.
void PutCaptionTriplets(const std::vector<uint8_t>& captions, ProcOutRecord* record) {
  size_t n = 0;
  for (size_t i = 0; i + 3 <= captions.size() && n + 3 <= kMaxCaptionBytes; i += 3) {
    const uint8_t marker = captions[i];
    if ((marker & 0x04) == 0 || (marker & 0x03) != 0) continue;
    record->captions[n] = 0xFF;
    record->captions[n + 1] = captions[i + 1];
    record->captions[n + 2] = captions[i + 2];
    n += 3;
  }
  record->caption_count = static_cast<uint32_t>(n);
}

int32_t CopyToHost(const PictureView& view, uint8_t packing, ProcOutRecord* r) {
  uint32_t flags = r->flags;
  uint32_t w = view.picture->width;
  uint32_t n = view.DisplayLines();
  if (flags & DTS_REQ_SIZE_VALID) {
    w = r->picture.width;
    n = (flags & DTS_REQ_INTERLACED) ? r->picture.height / 2 : r->picture.height;
  }
  uint64_t d = (flags & DTS_REQ_LINE_PADDING) ? r->line_padding : 0;
  uint64_t s = w + d;
  if (w == 0 || n == 0 || w > view.picture->width || n > view.DataLines()) return 15;
  bool planar = packing == 0;
  if (!r->luma || (planar && !r->chroma)) return DTS_STS_INVALID_ARG;
  // The sizes are the room behind each address, whatever the lines skipped in between.
  uint64_t luma_room = uint64_t{r->luma_size} * 4;
  uint64_t chroma_room = uint64_t{r->chroma_size} * 4;
  bool yv12 = planar && (flags & DTS_REQ_YV12);
  // The host's picture layout: ceil(n / 2) chroma lines of whole pairs where its line has room.
  // A field owns every second chroma line of the picture; a field woven into a frame (the
  // padding carries the other field's line) writes only its own, a field in a sample of its own
  // repeats its last one where it has one less than its sample.
  bool field = (flags & DTS_REQ_INTERLACED) && view.field >= 0;
  bool woven = field && d >= w;
  uint64_t out_stride = woven ? s / 2 : s;
  uint32_t cn = std::min((n + 1) / 2, view.ChromaLines());
  uint32_t fill = !woven && cn > 0 && cn < (n + 1) / 2 ? 1 : 0;
  uint64_t cbytes = std::min<uint64_t>(w + (w & 1), out_stride);
  uint32_t cw = uint32_t(std::min<uint64_t>((w + 1) / 2, out_stride / 2));
  uint64_t u_offset = out_stride / 2 * (woven ? n : (n + 1) / 2);
  if (planar) {
    if ((n - 1) * s + w > luma_room) return DTS_STS_BUFFER_TOO_SMALL;
    if (cn + fill > 0) {
      uint64_t need =
          yv12 ? u_offset + (cn + fill - 1) * (s / 2) + cw : (cn + fill - 1) * s + cbytes;
      if (need > chroma_room) return DTS_STS_BUFFER_TOO_SMALL;
    }
  } else if ((n - 1) * 2 * s + 4 * uint64_t{(w + 1) / 2} > luma_room) {  // whole macropixels
    return DTS_STS_BUFFER_TOO_SMALL;
  }
  if (planar) {
    for (uint32_t y = 0; y < n; ++y) std::memcpy(r->luma + y * s, view.Luma(y), w);
    if (!yv12) {
      for (uint32_t y = 0; y < cn + fill; ++y)
        std::memcpy(r->chroma + y * s, view.Chroma(std::min(y, cn - 1)), cbytes);
    } else {
      uint8_t* v_plane = r->chroma;
      uint8_t* u_plane = r->chroma + u_offset;
      for (uint32_t y = 0; y < cn + fill; ++y) {
        const uint8_t* src = view.Chroma(std::min(y, cn - 1));
        uint8_t* v = v_plane + y * (s / 2);
        uint8_t* u = u_plane + y * (s / 2);
        for (uint32_t j = 0; j < cw; ++j) {
          u[j] = src[2 * j];
          v[j] = src[2 * j + 1];
        }
      }
    }
    r->luma_length = static_cast<uint32_t>((uint64_t{n} * w + 3) / 4);
    r->chroma_length = static_cast<uint32_t>((uint64_t{cn} * cbytes + 3) / 4);
  } else {
    for (uint32_t y = 0; y < n; ++y) {
      PackLine(view.Luma(y), view.ChromaFor(y), w, packing, r->luma + y * 2 * s);
    }
    r->luma_length = static_cast<uint32_t>(uint64_t{n} * w * 2 / 4);
    r->chroma_length = 0;
  }
  return 0;
}

int32_t LayOutInBoardBuffer(const PictureView& view, uint8_t packing, uint32_t word0,
                            const std::vector<uint8_t>& captions, PictureInfo* info,
                            BoardBuffer* buffer, ProcOutRecord* r) {
  const EnginePicture& p = *view.picture;
  if (p.width > 1920) return DTS_STS_PIC_UNUSABLE;
  uint32_t pitch = NoCopyPitch(p.width);
  uint32_t marker_line = view.DisplayLines();
  uint32_t lines = std::max(view.DataLines(), marker_line + 1);
  uint32_t chroma_lines = view.ChromaLines();
  uint32_t chroma_bytes = p.width + (p.width & 1);  // whole pairs
  size_t line_bytes = packing == 0 ? pitch : 2 * size_t{pitch};
  buffer->luma.resize(line_bytes * lines);
  buffer->chroma.resize(packing == 0 ? size_t{pitch} * chroma_lines : 0);
  uint8_t* luma = buffer->luma.data();
  if (packing == 0) {
    for (uint32_t y = 0; y < view.DataLines(); ++y)
      std::memcpy(luma + size_t{y} * pitch, view.Luma(y), p.width);
    if (p.chroma_pending) {
      // A field's chroma rows are every second row of the frame, as its luma lines are.
      const uint32_t first = view.field < 0 ? 0 : uint32_t(view.field);
      const uint32_t step = view.field < 0 ? 1 : 2;
      p.memory->InterleaveChroma(first, step, chroma_lines, chroma_bytes / 2, buffer->chroma.data(),
                                 pitch);
    } else {
      for (uint32_t y = 0; y < chroma_lines; ++y)
        std::memcpy(buffer->chroma.data() + size_t{y} * pitch, view.Chroma(y), chroma_bytes);
    }
  } else {
    for (uint32_t y = 0; y < view.DataLines(); ++y)
      PackLine(view.Luma(y), view.ChromaFor(y), p.width, packing, luma + y * line_bytes);
  }
  MarkAndDescribe(luma, pitch, line_bytes, marker_line, packing, word0, captions, info);

  r->luma = luma;
  r->luma_length = static_cast<uint32_t>(line_bytes * view.DataLines() / 4);
  r->chroma = packing == 0 ? buffer->chroma.data() : nullptr;
  r->chroma_length = static_cast<uint32_t>(buffer->chroma.size() / 4);
  r->packing = packing;
  return 0;
}

bool CanLendInPlace(const PictureView& view, uint8_t packing) {
  const EnginePicture& p = *view.picture;
  return packing == 0 && view.OwnPlane() >= 0 && p.width <= 1920 &&
         p.stride == NoCopyPitch(p.width) && view.DisplayLines() < p.PlaneLines() + p.spare_lines;
}

void LendInPlace(const PictureView& view, const std::shared_ptr<EnginePicture>& picture,
                 uint32_t word0, const std::vector<uint8_t>& captions, PictureInfo* info,
                 BoardBuffer* buffer, ProcOutRecord* r) {
  const uint32_t plane = static_cast<uint32_t>(view.OwnPlane());
  const uint32_t pitch = picture->stride;
  const uint32_t marker_line = view.DisplayLines();
  uint8_t* luma = picture->PlaneLuma(plane);
  LentPlane& lent = buffer->in_place;
  lent.picture = picture;
  lent.plane = plane;
  lent.info_line = marker_line;
  lent.first.assign(luma, luma + pitch);
  lent.info.assign(luma + size_t{marker_line} * pitch, luma + size_t{marker_line + 1} * pitch);
  MarkAndDescribe(luma, pitch, pitch, marker_line, 0, word0, captions, info);
  r->luma = luma;
  r->luma_length = static_cast<uint32_t>(size_t{pitch} * view.DataLines() / 4);
  r->chroma = picture->PlaneChroma(plane);
  r->chroma_length = static_cast<uint32_t>(size_t{pitch} * view.ChromaLines() / 4);
  r->packing = 0;
}

void LendWithLumaCopy(const PictureView& view, const std::shared_ptr<EnginePicture>& picture,
                      uint32_t word0, const std::vector<uint8_t>& captions, PictureInfo* info,
                      BoardBuffer* buffer, ProcOutRecord* r) {
  const uint32_t plane = static_cast<uint32_t>(view.OwnPlane());
  const uint32_t pitch = picture->stride;
  const uint32_t marker_line = view.DisplayLines();
  const size_t lines = std::max(view.DataLines(), marker_line + 1);
  buffer->luma.resize(size_t{pitch} * lines);
  // The plane's lines are one block at the board's pitch: one copy, the information line's
  // room behind them included when the plane has it.
  const size_t have = std::min<size_t>(lines, picture->PlaneLines() + picture->spare_lines);
  std::memcpy(buffer->luma.data(), picture->PlaneLuma(plane), size_t{pitch} * have);
  MarkAndDescribe(buffer->luma.data(), pitch, pitch, marker_line, 0, word0, captions, info);
  buffer->chroma_of = picture;
  r->luma = buffer->luma.data();
  r->luma_length = static_cast<uint32_t>(size_t{pitch} * view.DataLines() / 4);
  r->chroma = picture->PlaneChroma(plane);
  r->chroma_length = static_cast<uint32_t>(size_t{pitch} * view.ChromaLines() / 4);
  r->packing = 0;
}

void GiveBack(BoardBuffer* buffer) {
  buffer->chroma_of.reset();
  LentPlane& lent = buffer->in_place;
  if (!lent.picture) return;
  uint8_t* luma = lent.picture->PlaneLuma(lent.plane);
  std::memcpy(luma + size_t{lent.info_line} * lent.picture->stride, lent.info.data(),
              lent.info.size());
  std::memcpy(luma, lent.first.data(), lent.first.size());
  lent.picture.reset();
}

std::shared_ptr<EnginePicture> MakeIdlePicture(bool healthy) {
  auto p = std::make_shared<EnginePicture>();
  p->width = p->stride = 720;
  p->height = p->reported_height = p->lines = 480;
  p->rate_num = 30000, p->rate_den = 1001;
  p->aspect_code = 2;
  size_t luma = 720 * 480;
  p->nv12.assign(luma, 0x10);
  p->nv12.resize(luma * 3 / 2, 0x80);
  // The no-copy data the host checks: the marker (480) over the first luma bytes, the rest of
  // luma, then chroma. The last four chroma bytes are chosen so that the checksum comes out
  // as required: appending four bytes b to register R gives the register of four zero bytes
  // run from R ^ b, and running zero bytes backwards is unique for this table.
  const uint8_t marker[4] = {0, 0, 0x01, 0xE0};
  uint32_t crc = FrameChecksum(marker, 4);
  crc = FrameChecksum(p->nv12.data() + 4, p->nv12.size() - 8, crc);
  const board::ChecksumTable& table = board::kFrameChecksumTable;
  uint32_t reg = kIdleFrameCrc;
  for (int step = 0; step < 4; ++step) {
    uint32_t i = 0;
    while ((table[i] >> 24) != (reg >> 24)) ++i;
    reg = ((reg ^ table[i]) << 8) | i;
  }
  uint32_t forced = reg ^ crc;
  uint8_t* tail = p->nv12.data() + p->nv12.size() - 4;
  for (int i = 0; i < 4; ++i) tail[i] = uint8_t(forced >> (8 * i));
  if (!healthy) p->nv12[luma / 2] ^= 0x5A;
  return p;
}

uint32_t FrameChecksum(const uint8_t* data, size_t size, uint32_t crc) {
  return board::FrameChecksum(data, size, crc);
}

}  // namespace krvn::emu
