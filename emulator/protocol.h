// The board server's wire protocol (docs/board-server.md): framed messages, the codec of their
// payloads and of the device records, shared by the server and the library's client mode so
// that both sides read what the other wrote. How each function's arguments travel is its row
// in emulator/calls.h.
//
// Every message is a 16-byte header (magic, protocol version, kind, function, payload length)
// and a payload. Numbers are little-endian. A payload carries values, never memory images:
// pointers travel as a presence byte, records field by field, and bulk bytes (samples,
// pictures, board memory) come last, after every value. Plain types; no locking.
#ifndef KRVN_EMULATOR_PROTOCOL_H_
#define KRVN_EMULATOR_PROTOCOL_H_

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devicelib/krvDIL.h"
#include "emulator/net.h"

namespace krvn::emu::wire {

static_assert(std::endian::native == std::endian::little, "the wire format is little-endian");

constexpr uint32_t kMagic = 0x4E56524Bu;  // "KRVN"
// 2: both ends prove the token to each other; the token itself never travels.
constexpr uint16_t kVersion = 2;
constexpr size_t kHeaderBytes = 16;
// Large enough for all of board memory in one call, or a 4:2:2 picture of any size the board
// decodes with its room; anything longer is refused.
constexpr uint32_t kMaxPayload = 80u << 20;
constexpr size_t kTokenChars = 64;
constexpr const char* kTokenFile = "krvn-board.token";

// A connection opens with hello (client), challenge (server), proof (client) and welcome
// (server); then calls and their results. A refusal (server) ends the opening with its reason.
enum class Kind : uint16_t {
  kHello = 1,
  kWelcome = 2,
  kCall = 3,
  kResult = 4,
  kChallenge = 5,
  kProof = 6,
  kRefusal = 7,
};
// Hello: process id (u32), session id (u64), the client's random number.
constexpr size_t kHelloBytes = 4 + 8 + 32;
// Challenge: the server's random number and its proof.
constexpr size_t kChallengeBytes = 32 + 32;
constexpr size_t kProofBytes = 32;
// The longest reason a refusal carries.
constexpr size_t kMaxRefusal = 512;

// The functions a call may name, and their numbers, are the rows of emulator/calls.h.
// "DtsProcInput" for its number; null for a number no function has.
const char* FunctionName(uint32_t function);

struct Header {
  uint32_t magic = kMagic;
  uint16_t version = kVersion;
  Kind kind = Kind::kCall;
  uint32_t function = 0;
  uint32_t length = 0;
};
void EncodeHeader(const Header& header, uint8_t out[kHeaderBytes]);
Header DecodeHeader(const uint8_t in[kHeaderBytes]);

// A byte buffer that keeps its storage between messages and is not zeroed when it grows.
class Bytes {
 public:
  Bytes() = default;
  Bytes(Bytes&& other) noexcept { *this = std::move(other); }
  Bytes& operator=(Bytes&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  void Resize(size_t size);
  // Gives the storage back.
  void Clear() { *this = Bytes(); }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0, capacity_ = 0;
};

// Builds one payload: values first, then the bulk pieces that are sent from where they lie.
class Writer {
 public:
  void U8(uint8_t v) { head_.push_back(v); }
  void U32(uint32_t v) { Put(&v, 4); }
  void I32(int32_t v) { Put(&v, 4); }
  void U64(uint64_t v) { Put(&v, 8); }
  void Put(const void* data, size_t size);
  // Zero bytes up to a multiple of `alignment` of the payload so far.
  void Align(size_t alignment);
  // Bulk bytes, sent from `data` (which must stay valid until the message is sent).
  void Attach(const void* data, size_t size);
  uint32_t Length() const;
  // The payload in one piece.
  std::vector<uint8_t> Flatten() const;
  // Sends header and payload, waiting until `deadline` at most; false when the peer is gone
  // (or the time is up, or the process stops).
  bool Send(net::Socket s, Kind kind, uint32_t function,
            net::Clock::time_point deadline = net::Clock::time_point::max()) const;

 private:
  std::vector<uint8_t> head_;
  std::vector<net::Piece> tail_;
};

// Reads one payload. A read past the end marks the reader bad and yields zeros.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), size_(size) {}
  uint8_t U8();
  uint32_t U32();
  int32_t I32() { return static_cast<int32_t>(U32()); }
  uint64_t U64();
  void Get(void* out, size_t size);
  // The next `size` bytes in place, or null (and bad) when fewer are left.
  const uint8_t* Take(size_t size);
  void Align(size_t alignment);
  size_t Offset() const { return pos_; }
  size_t Left() const { return size_ - pos_; }
  bool ok() const { return ok_; }
  // Everything read and nothing left over.
  bool Done() const { return ok_ && pos_ == size_; }

 private:
  const uint8_t* p_;
  size_t size_, pos_ = 0;
  bool ok_ = true;
};

// Every field of a ProcOutRecord except the two addresses, in declaration order.
constexpr size_t kRecordValueBytes = 1984;
void PutRecord(Writer& w, const ProcOutRecord& r);
void GetRecord(Reader& r, ProcOutRecord* record);

// How a retrieval left one address of the record: unchanged, null, or pointing at bytes that
// follow in the result.
enum class Address : uint8_t { kUnchanged = 0, kNull = 1, kBytes = 2 };

// Bytes of the board buffer that a no-copy retrieval lent at `record.luma`: its data lines,
// and the line after them when the line-number marker names it (the information block and
// the user-data records live in the marker line). Line pitch and packing are the board's
// (docs/board-profile.md).
size_t LentLumaBytes(const ProcOutRecord& record);

// Why a record that a copy retrieval gave back may not be used, or empty: the buffer sizes
// stay the caller's, and every length and count the board wrote fits the record and the
// caller's buffers. `sent` is the record as the caller gave it.
std::string CheckCopyRecord(const ProcOutRecord& sent, const ProcOutRecord& got);
// The same for a no-copy retrieval whose result lent `luma_bytes` at got.luma (when
// `luma_lent`) and `chroma_bytes` at got.chroma: the lent bytes are exactly what the record's
// lengths say the board lent (LentLumaBytes), so the caller never reads past them.
std::string CheckLentRecord(const ProcOutRecord& sent, const ProcOutRecord& got, bool luma_lent,
                            size_t luma_bytes, bool chroma_lent, size_t chroma_bytes);

// The first and one-past-last byte where `after` differs from `before`; {0, 0} when equal.
struct Span {
  size_t begin = 0, end = 0;
};
Span ChangedSpan(const uint8_t* before, const uint8_t* after, size_t size);

}  // namespace krvn::emu::wire

#endif  // KRVN_EMULATOR_PROTOCOL_H_
