/*
 * Packs messages and device records into bytes, unpacks them, and checks the records that come
 * back. Writer collects values in one buffer and keeps only references to bulk pieces, which Send
 * puts after the header and the values. Reader walks a received payload with a cursor and a flag
 * that stays bad after the first short read. Nothing in the bytes names a field, so each reading
 * function must take the same fields in the same order as its writing counterpart.
 */
#include "emulator/protocol.h"

#include <algorithm>

#include "devicelib/line_pitch.h"
#include "emulator/calls.h"

namespace krvn::emu::wire {

const char* FunctionName(uint32_t function) { return calls::FactsOf(function).name; }

// The fields lie at offsets 0, 4, 6, 8 and 12. Copying them one by one keeps the layout
// independent of struct padding and of the alignment of `out`. A default header starts 4B 52 56 4E
// 02 00 03 00.
void EncodeHeader(const Header& h, uint8_t out[kHeaderBytes]) {
  uint16_t kind = static_cast<uint16_t>(h.kind);
  std::memcpy(out, &h.magic, 4);
  std::memcpy(out + 4, &h.version, 2);
  std::memcpy(out + 6, &kind, 2);
  std::memcpy(out + 8, &h.function, 4);
  std::memcpy(out + 12, &h.length, 4);
}

// Nothing is checked here: magic, version and length come back as received, and kind may hold a
// number without an enumerator, so the caller must test them before relying on them.
Header DecodeHeader(const uint8_t in[kHeaderBytes]) {
  Header h;
  uint16_t kind;
  std::memcpy(&h.magic, in, 4);
  std::memcpy(&h.version, in + 4, 2);
  std::memcpy(&kind, in + 6, 2);
  std::memcpy(&h.function, in + 8, 4);
  std::memcpy(&h.length, in + 12, 4);
  h.kind = static_cast<Kind>(kind);
  return h;
}

// Growing replaces the storage without copying, so the old contents are lost and earlier data()
// pointers dangle. With a capacity of 4096, Resize(100) keeps the block and Resize(5000) replaces
// it.
void Bytes::Resize(size_t size) {
  if (size > capacity_) {
    data_ = std::make_unique_for_overwrite<uint8_t[]>(size);
    capacity_ = size;
  }
  size_ = size;
}

void Writer::Put(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  head_.insert(head_.end(), p, p + size);
}

// Rounds up: 13 bytes aligned to 8 become 16, and 16 stay 16. The reader must call its own Align
// at the same point with the same alignment, which must not be zero.
void Writer::Align(size_t alignment) {
  head_.resize((head_.size() + alignment - 1) / alignment * alignment, 0);
}

// Values written after an Attach still travel before the attached bytes, because the head goes out
// first.
void Writer::Attach(const void* data, size_t size) {
  if (size > 0) tail_.push_back({data, size});
}

// A total beyond 32 bits is held at UINT32_MAX, which is above kMaxPayload; a plain cast would
// turn 4 GiB + 16 into 16.
uint32_t Writer::Length() const {
  size_t n = head_.size();
  for (const auto& piece : tail_) n += piece.size;
  return static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX));
}

std::vector<uint8_t> Writer::Flatten() const {
  std::vector<uint8_t> out = head_;
  for (const auto& piece : tail_) {
    const auto* p = static_cast<const uint8_t*>(piece.data);
    out.insert(out.end(), p, p + piece.size);
  }
  return out;
}

bool Writer::Send(net::Socket s, Kind kind, uint32_t function,
                  net::Clock::time_point deadline) const {
  Header h;
  h.kind = kind;
  h.function = function;
  h.length = Length();
  uint8_t header[kHeaderBytes];
  EncodeHeader(h, header);
  // The pieces go out in batches of eight. With a non-empty head and eight attached pieces, the
  // first batch holds header, head and six pieces, the second the other two. The deadline is a
  // point in time, so the batches share it. After a false return part of the message may already
  // be sent, so the connection cannot carry another one.
  net::Piece pieces[8];
  size_t count = 0;
  pieces[count++] = {header, kHeaderBytes};
  if (!head_.empty()) pieces[count++] = {head_.data(), head_.size()};
  for (const auto& piece : tail_) {
    if (count == std::size(pieces)) {
      if (net::SendAll(s, pieces, count, deadline) != net::Received::kOk) return false;
      count = 0;
    }
    pieces[count++] = piece;
  }
  return net::SendAll(s, pieces, count, deadline) == net::Received::kOk;
}

uint8_t Reader::U8() {
  uint8_t v = 0;
  Get(&v, 1);
  return v;
}

uint32_t Reader::U32() {
  uint32_t v = 0;
  Get(&v, 4);
  return v;
}

uint64_t Reader::U64() {
  uint64_t v = 0;
  Get(&v, 8);
  return v;
}

// Zeroing on failure keeps the output defined, so a caller can read a whole record and test ok()
// once at the end.
void Reader::Get(void* out, size_t size) {
  if (const uint8_t* p = Take(size))
    std::memcpy(out, p, size);
  else
    std::memset(out, 0, size);
}

const uint8_t* Reader::Take(size_t size) {
  // Comparing with what is left, instead of adding to pos_, cannot overflow for a huge size. A
  // failed read leaves pos_ alone, but later reads fail too, even those that would fit.
  if (!ok_ || size > size_ - pos_) {
    ok_ = false;
    return nullptr;
  }
  const uint8_t* p = p_ + pos_;
  pos_ += size;
  return p;
}

void Reader::Align(size_t alignment) {
  // Counts from the start of the payload, as the writer does: at position 13 an alignment of 8
  // skips 3 bytes. Their values are not looked at.
  size_t to = (pos_ + alignment - 1) / alignment * alignment;
  if (Take(to - pos_) == nullptr) ok_ = false;
}

void PutRecord(Writer& w, const ProcOutRecord& r) {
  for (uint32_t v : {r.luma_size, r.luma_length, r.chroma_size, r.chroma_length, r.line_padding,
                     r.flags, r.library_value, r.reserved0})
    w.U32(v);
  w.Put(&r.picture, sizeof(r.picture));  // 36 words
  w.U32(r.caption_count);
  w.Put(r.captions, sizeof(r.captions));
  w.Put(r.reserved1, sizeof(r.reserved1));
  w.U8(r.skip_count);
  w.U8(r.packing);
  w.Put(r.reserved2, sizeof(r.reserved2));
}

// The luma and chroma addresses are left as they are; the caller has to set them.
void GetRecord(Reader& rd, ProcOutRecord* r) {
  for (uint32_t* v : {&r->luma_size, &r->luma_length, &r->chroma_size, &r->chroma_length,
                      &r->line_padding, &r->flags, &r->library_value, &r->reserved0})
    *v = rd.U32();
  rd.Get(&r->picture, sizeof(r->picture));
  r->caption_count = rd.U32();
  rd.Get(r->captions, sizeof(r->captions));
  rd.Get(r->reserved1, sizeof(r->reserved1));
  r->skip_count = rd.U8();
  r->packing = rd.U8();
  rd.Get(r->reserved2, sizeof(r->reserved2));
}

// This catches a field that changes size, but not two fields swapped in only one of the functions
// above.
static_assert(kRecordValueBytes ==
                  8 * 4 + sizeof(PictureInfo) + 4 + sizeof(ProcOutRecord::captions) +
                      sizeof(ProcOutRecord::reserved1) + 2 + sizeof(ProcOutRecord::reserved2),
              "every value of the record travels");

// Lengths count 32-bit words. With a pitch of 1920, packing 0 and 518400 words, the data is
// 2073600 bytes or 1080 lines; a marker of 00 00 04 38 then adds one line, giving 2075520.
size_t LentLumaBytes(const ProcOutRecord& r) {
  uint32_t w = r.picture.width;
  size_t pitch = board::LinePitch(w);
  size_t line = r.packing == 0 ? pitch : 2 * pitch;
  size_t data = size_t{r.luma_length} * 4;
  if (r.luma == nullptr || data % line != 0) return data;
  // The marker: the line number, big-endian, over the first four luma bytes.
  size_t step = r.packing == 0 ? 1 : 2, first = r.packing == 2 ? 1 : 0;
  // Packing 0 reads bytes 0 to 3, packing 1 bytes 0, 2, 4 and 6, packing 2 bytes 1, 3, 5 and 7, so
  // up to eight bytes must be readable.
  uint32_t marker = 0;
  for (size_t i = 0; i < 4; ++i) marker = marker << 8 | r.luma[first + step * i];
  return marker == data / line ? data + line : data;
}

namespace {

std::string CheckCaptions(const ProcOutRecord& sent, const ProcOutRecord& got) {
  // A count equal to the one sent passes even when it is larger than the array, since it is the
  // caller's own.
  if (got.caption_count == sent.caption_count || got.caption_count <= sizeof(got.captions))
    return {};
  return std::to_string(got.caption_count) + " caption bytes, more than the record holds (" +
         std::to_string(sizeof(got.captions)) + ")";
}

std::string Words(const char* plane, uint32_t length, uint32_t room) {
  return std::string("a ") + plane + " length of " + std::to_string(length) +
         " words for a buffer of " + std::to_string(room);
}

std::string Lent(const char* plane, size_t bytes, size_t expected) {
  return std::string("lends ") + std::to_string(bytes) + " " + plane + " bytes where the record " +
         "says " + std::to_string(expected);
}

}  // namespace

std::string CheckCopyRecord(const ProcOutRecord& sent, const ProcOutRecord& got) {
  // The sizes come first: once they match the caller's, the length checks below can use got's
  // sizes as the real room.
  if (got.luma_size != sent.luma_size || got.chroma_size != sent.chroma_size)
    return "other buffer sizes than the caller's";
  // A length the board left alone is the caller's own value, as in process.
  if (sent.luma && got.luma_length != sent.luma_length && got.luma_length > got.luma_size)
    return Words("luma", got.luma_length, got.luma_size);
  if (sent.chroma && got.chroma_length != sent.chroma_length && got.chroma_length > got.chroma_size)
    return Words("chroma", got.chroma_length, got.chroma_size);
  return CheckCaptions(sent, got);
}

std::string CheckLentRecord(const ProcOutRecord& sent, const ProcOutRecord& got, bool luma_lent,
                            size_t luma_bytes, bool chroma_lent, size_t chroma_bytes) {
  if (!luma_lent && luma_bytes != 0) return Lent("luma", luma_bytes, 0);
  if (!chroma_lent && chroma_bytes != 0) return Lent("chroma", chroma_bytes, 0);
  // Must precede LentLumaBytes, which treats any packing other than 0 as two bytes per sample.
  if (got.packing > 2) return "packing " + std::to_string(got.packing) + ", which no board gives";
  if (luma_lent) {
    // got.luma must already point at the lent bytes. A luma_length of 1000 needs 4000 bytes, so
    // 3996 are refused without reading the marker.
    const size_t data = size_t{got.luma_length} * 4;
    // The marker is read from the first eight lent bytes; fewer hold no marker line.
    const size_t expected = luma_bytes < 8 || luma_bytes < data ? data : LentLumaBytes(got);
    if (luma_bytes != expected) return Lent("luma", luma_bytes, expected);
  }
  if (chroma_lent && chroma_bytes != size_t{got.chroma_length} * 4)
    return Lent("chroma", chroma_bytes, size_t{got.chroma_length} * 4);
  return CheckCaptions(sent, got);
}

// Skips equal 4 KiB chunks with memcmp from each end, then narrows by single bytes. If only bytes
// 5000 and 9000 of 10000 differ, the result is {5000, 9001}, with the equal bytes between them
// included.
Span ChangedSpan(const uint8_t* before, const uint8_t* after, size_t size) {
  constexpr size_t kChunk = 4096;
  size_t b = 0;
  while (b < size) {
    size_t n = std::min(kChunk, size - b);
    if (std::memcmp(before + b, after + b, n) != 0) break;
    b += n;
  }
  while (b < size && before[b] == after[b]) ++b;
  // Past this point before[b] and after[b] differ, so the backward scan stops at b + 1 at the
  // latest.
  if (b == size) return {};
  size_t e = size;
  while (e > b) {
    size_t n = std::min(kChunk, e - b);
    if (std::memcmp(before + e - n, after + e - n, n) != 0) break;
    e -= n;
  }
  while (e > b && before[e - 1] == after[e - 1]) --e;
  return {b, e};
}

}  // namespace krvn::emu::wire
