#include "tools/filters/es_source.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>

#include "filter/core/guids.h"

namespace krvn::tools {

namespace {

constexpr LONG kMinBufferSize = 1 << 20;
constexpr size_t kPadding = 64;               // zero bytes a decoder may read past the data
constexpr size_t kHeadBytes = 4096;           // bytes kept of each unit for its header
constexpr int64_t kSearchBytes = 16 << 20;    // the stream must show its kind within these
constexpr size_t kSearchUnits = 4096;         // ... and within these units
constexpr int kLargestPicture = 4096;         // the decoder takes nothing larger
constexpr int64_t kLargestUnit = 256 << 20;   // an access unit beyond this is not a picture
constexpr int64_t kDisplayLimit = 1LL << 31;  // display indices stay far from overflow

// Units: what lies between two start codes --------------------------------------------------

// One start-code unit: its 00 00 01 prefix at `offset`, `size` bytes up to the next prefix (or
// the end), its first bytes after the prefix in `head` (the code byte or NAL header first).
struct Unit {
  int64_t offset = 0;
  int64_t size = 0;
  bool zeroBefore = false;  // a zero byte precedes the prefix (a four-byte start code)
  std::vector<uint8_t> head;
};

// Splits the stream at its start codes. Bytes before the first start code belong to no unit.
class UnitScanner {
 public:
  // The buffer is not cleared: only what the reader put there is read.
  explicit UnitScanner(const EsReader& read) : read_(read), buffer_(new uint8_t[kBufferBytes]) {}

  // The next unit; false at the end of the stream or on a read error (Failed).
  bool Next(Unit* unit) {
    for (;;) {
      // Checked at every byte: a stream without start codes (/dev/zero) has no unit to end.
      if (offset_ >= limit_) return false;
      if (pos_ == end_ && !Refill()) {
        if (!pending_) return false;
        Close(offset_, unit);
        return true;
      }
      const uint8_t b = buffer_[pos_++];
      const int64_t at = offset_++;
      if (b == 1 && zeros_ >= 2) {
        const bool zeroBefore = zeros_ >= 3;
        zeros_ = 0;
        const bool ready = pending_;
        if (ready) Close(at - 2, unit);
        current_ = Unit{};
        current_.offset = at - 2;
        current_.zeroBefore = zeroBefore;
        pending_ = true;
        if (ready) return true;
        continue;
      }
      zeros_ = b == 0 ? std::min(zeros_ + 1, 3) : 0;  // three tell a four-byte start code
      if (pending_ && current_.head.size() < kHeadBytes) current_.head.push_back(b);
    }
  }
  bool Failed() const { return failed_; }
  int64_t Position() const { return offset_; }
  // Next reads no byte at or past `limit` of the stream (and stops there, the pending unit kept
  // for a later Next with a larger limit).
  void SetLimit(int64_t limit) { limit_ = limit; }
  // The stream's first bytes (up to 512), for a look at its signature.
  const std::vector<uint8_t>& FirstBytes() const { return first_; }

 private:
  bool Refill() {
    if (failed_ || done_) return false;
    // The stream's first 512 bytes come in together, however small the pieces the reader
    // hands out (a pipe's), so that the look at the stream's signature sees all of them.
    const size_t wanted = first_.size() < 512 ? 512 - first_.size() : 1;
    size_t filled = 0;
    while (filled < wanted) {
      const int64_t n = read_(buffer_.get() + filled, kBufferBytes - filled);
      if (n <= 0) {
        failed_ = n < 0;
        done_ = true;
        break;
      }
      filled += static_cast<size_t>(n);
    }
    if (filled == 0) return false;
    pos_ = 0;
    end_ = filled;
    if (first_.size() < 512) {
      const size_t take = std::min<size_t>(512 - first_.size(), end_);
      first_.insert(first_.end(), buffer_.get(), buffer_.get() + take);
    }
    return true;
  }
  // Ends the pending unit where the next start code begins.
  void Close(int64_t end, Unit* unit) {
    current_.size = end - current_.offset;
    // The head may have taken the zeros of the next start code.
    const int64_t body = current_.size - 3;
    if (static_cast<int64_t>(current_.head.size()) > body) {
      current_.head.resize(static_cast<size_t>(std::max<int64_t>(body, 0)));
    }
    *unit = std::move(current_);
    pending_ = false;
  }

  const EsReader& read_;
  static constexpr size_t kBufferBytes = 1 << 20;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t pos_ = 0, end_ = 0;
  int64_t offset_ = 0;  // stream offset of buffer_[pos_]
  int64_t limit_ = INT64_MAX;
  int zeros_ = 0;
  bool pending_ = false;
  Unit current_;
  std::vector<uint8_t> first_;
  bool failed_ = false, done_ = false;
};

// Bits ------------------------------------------------------------------------------------

// Reads bits most significant first; reading past the end yields zeros and clears Ok().
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), bits_(size * 8) {}
  uint32_t Bit() {
    if (pos_ >= bits_) {
      ok_ = false;
      return 0;
    }
    const uint32_t bit = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1;
    ++pos_;
    return bit;
  }
  uint32_t Bits(int n) {
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) value = value << 1 | Bit();
    return value;
  }
  void Skip(size_t n) {
    if (bits_ - pos_ < n) {
      ok_ = false;
      pos_ = bits_;
    } else {
      pos_ += n;
    }
  }
  // Exp-Golomb codes; more than 31 leading zeros is a damaged stream.
  uint32_t Ue() {
    int zeros = 0;
    while (Bit() == 0) {
      if (!ok_ || ++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + Bits(zeros));
  }
  int64_t Se() {
    const uint32_t k = Ue();
    return (k & 1) ? (int64_t{k} + 1) / 2 : -(int64_t{k} / 2);
  }
  bool Ok() const { return ok_; }

 private:
  const uint8_t* data_;
  size_t bits_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The payload of a NAL unit without its emulation prevention bytes.
std::vector<uint8_t> Rbsp(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size);
  int zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    if (zeros >= 2 && data[i] == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(data[i]);
    zeros = data[i] == 0 ? zeros + 1 : 0;
  }
  return out;
}

int64_t Gcd(int64_t a, int64_t b) { return b == 0 ? a : Gcd(b, a % b); }

// The closest fraction with terms up to `limit` (continued fractions).
void ClosestFraction(double value, int limit, int* num, int* den) {
  int64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  double x = value;
  for (int i = 0; i < 32; ++i) {
    const double a = std::floor(x);
    const int64_t p2 = static_cast<int64_t>(a) * p1 + p0, q2 = static_cast<int64_t>(a) * q1 + q0;
    if (p2 > limit || q2 > limit) break;
    p0 = p1, q0 = q1, p1 = p2, q1 = q2;
    if (x - a < 1e-9) break;
    x = 1.0 / (x - a);
  }
  *num = static_cast<int>(p1);
  *den = static_cast<int>(q1 > 0 ? q1 : 1);
}

// x:y in lowest terms; terms beyond 2^20 (a damaged header's) give the closest fraction within
// them, so that the ratio stays in an int and times computed from it cannot overflow.
void Reduce(int64_t x, int64_t y, int* outX, int* outY) {
  if (x <= 0 || y <= 0) return;
  const int64_t g = Gcd(x, y);
  x /= g, y /= g;
  constexpr int64_t kLimit = 1 << 20;
  if (x > kLimit || y > kLimit) {
    ClosestFraction(static_cast<double>(x) / static_cast<double>(y), kLimit, outX, outY);
    if (*outX <= 0) *outX = 1;
    return;
  }
  *outX = static_cast<int>(x);
  *outY = static_cast<int>(y);
}

// What the first search decided the stream is.
enum class Kind { kUnknown, kMpeg, kH264 };

// Containers that carry these codecs: their start codes would otherwise pass for a stream.
const char* ContainerName(const uint8_t* data, size_t size) {
  if (size >= 189 && data[0] == 0x47 && data[188] == 0x47) return "an MPEG transport stream";
  if (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1 && data[3] == 0xBA) {
    return "an MPEG program stream";
  }
  if (size >= 8 && std::memcmp(data + 4, "ftyp", 4) == 0) return "an MP4 file";
  if (size >= 4 && data[0] == 0x1A && data[1] == 0x45 && data[2] == 0xDF && data[3] == 0xA3) {
    return "a Matroska file";
  }
  return nullptr;
}

// Whether the stream's bytes before `offset` are all zeros.
bool OnlyZeros(const std::vector<uint8_t>& first, int64_t offset) {
  if (offset > static_cast<int64_t>(first.size())) return false;
  return std::all_of(first.begin(), first.begin() + static_cast<ptrdiff_t>(offset),
                     [](uint8_t b) { return b == 0; });
}

// The display order of the units: each gets a key (epoch, order); the units are shown sorted
// by key, ties in decode order. Ranks, not the keys themselves, make the display indices, so
// gaps and repeats in a damaged stream's numbering cannot make two units share a time.
struct DisplayKey {
  int64_t epoch;
  int64_t order;
};

void AssignDisplay(const std::vector<DisplayKey>& keys, std::vector<EsAccessUnit>* units) {
  std::vector<size_t> sorted(keys.size());
  std::iota(sorted.begin(), sorted.end(), size_t{0});
  std::stable_sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) {
    return keys[a].epoch != keys[b].epoch ? keys[a].epoch < keys[b].epoch
                                          : keys[a].order < keys[b].order;
  });
  for (size_t rank = 0; rank < sorted.size(); ++rank) {
    (*units)[sorted[rank]].display = static_cast<int64_t>(rank);
  }
}

// The access units of a stream, in decode order. Units are contiguous: each runs to the next
// one's start, the last to the end of the stream.
class UnitList {
 public:
  void Open(int64_t offset) {
    if (!units_.empty()) End(offset);
    units_.push_back({offset, 0, 0, false, false});
    keys_.push_back({0, 0});
  }
  size_t Count() const { return units_.size(); }
  EsAccessUnit& Last() { return units_.back(); }
  DisplayKey& LastKey() { return keys_.back(); }
  // Ends the last unit at `end` and hands the units over; false when one is implausibly large.
  bool Finish(int64_t end, EsIndex* index) {
    if (!units_.empty()) End(end);
    AssignDisplay(keys_, &units_);
    for (EsAccessUnit& unit : units_) {
      // A key unit without its own headers needs the stream's first ones in front of it.
      if (!unit.headers && index->sequenceHeader.empty()) unit.key = false;
      index->largestUnit = std::max(index->largestUnit, unit.size);
    }
    index->units = std::move(units_);
    return ok_;
  }

 private:
  void End(int64_t offset) {
    const int64_t size = offset - units_.back().offset;
    if (size <= 0 || size > kLargestUnit) ok_ = false;
    units_.back().size = static_cast<uint32_t>(std::clamp<int64_t>(size, 0, kLargestUnit));
  }

  std::vector<EsAccessUnit> units_;
  std::vector<DisplayKey> keys_;
  bool ok_ = true;
};

// What the NAL or start-code units in front of a picture bring to its access unit.
struct UnitFlags {
  bool sequence = false;  // MPEG: a sequence header; H.264: a sequence parameter set
  bool picture = false;   // MPEG: a GOP header; H.264: a picture parameter set
  bool recovery = false;  // H.264: a recovery point
  void Merge(const UnitFlags& o) {
    sequence |= o.sequence, picture |= o.picture, recovery |= o.recovery;
  }
};

// MPEG-1 and MPEG-2 video -------------------------------------------------------------------

constexpr uint8_t kPictureCode = 0x00, kSequenceCode = 0xB3, kExtensionCode = 0xB5, kGopCode = 0xB8;

struct MpegSequence {
  int width = 0, height = 0;
  int aspectCode = 0, rateCode = 0;
};

// The sequence header after its start code: sizes, aspect and frame rate codes.
std::optional<MpegSequence> ParseSequenceHeader(const std::vector<uint8_t>& head) {
  if (head.size() < 8) return std::nullopt;
  BitReader bits(head.data() + 1, head.size() - 1);
  MpegSequence s;
  s.width = static_cast<int>(bits.Bits(12));
  s.height = static_cast<int>(bits.Bits(12));
  s.aspectCode = static_cast<int>(bits.Bits(4));
  s.rateCode = static_cast<int>(bits.Bits(4));
  if (!bits.Ok() || s.width == 0 || s.height == 0 || s.rateCode < 1 || s.rateCode > 8 ||
      s.aspectCode == 0) {
    return std::nullopt;
  }
  return s;
}

// Splits MPEG video into access units: a picture with the sequence, GOP and user data headers
// in front of it (both fields of a field pair), and orders them for display by GOP and
// temporal reference.
class MpegIndexer {
 public:
  explicit MpegIndexer(EsIndex* index) : index_(index) {}

  // Takes the units in stream order, from the first sequence header on.
  void Add(const Unit& unit) {
    if (unit.head.empty()) return;
    const uint8_t code = unit.head[0];
    if (code != kExtensionCode) afterSequence_ = false;
    if (code != kExtensionCode && code != kSequenceCode) collecting_ = false;
    switch (code) {
      case kSequenceCode:
      case kGopCode:
        // These begin the next access unit (the first one at the stream's start).
        if ((picture_ || list_.Count() == 0) && pending_ < 0) pending_ = unit.offset;
        next_.Merge({code == kSequenceCode, code == kGopCode, false});
        if (code == kSequenceCode) SequenceHeader(unit);
        if (code == kGopCode) ++epoch_, wrap_ = 0, lastReference_ = -1;
        break;
      case kPictureCode:
        Picture(unit);
        break;
      case kExtensionCode:
        Extension(unit);
        break;
      default:
        break;  // slices, user data, sequence end: with the picture they follow
    }
  }

  bool Finish(int64_t end, std::string* error) {
    if (list_.Count() == 0) {
      *error = "the MPEG video stream has no picture";
      return false;
    }
    CloseUnit();
    if (!list_.Finish(end, index_)) {
      *error = "the MPEG video stream has a picture larger than 256 MiB: a damaged stream";
      return false;
    }
    return true;
  }

  // Stream facts once every unit is in.
  void Describe() {
    EsIndex& x = *index_;
    x.codec = mpeg2_ ? EsCodec::kMpeg2 : EsCodec::kMpeg1;
    StreamInfo& info = x.info;
    info.codec = mpeg2_ ? "MPEG-2" : "MPEG-1";
    info.width = sequence_.width;
    info.height = sequence_.height;
    static constexpr int kRates[9][2] = {{0, 1},  {24000, 1001}, {24, 1},
                                         {25, 1}, {30000, 1001}, {30, 1},
                                         {50, 1}, {60000, 1001}, {60, 1}};
    const int64_t num = int64_t{kRates[sequence_.rateCode][0]} * (mpeg2_ ? rateN_ : 1);
    const int64_t den = int64_t{kRates[sequence_.rateCode][1]} * (mpeg2_ ? rateD_ : 1);
    Reduce(num, den, &info.rateNum, &info.rateDen);
    if (mpeg2_) {
      // Display aspect ratios; code 1 means square samples.
      static constexpr int kAspects[5][2] = {{0, 0}, {0, 0}, {4, 3}, {16, 9}, {221, 100}};
      if (sequence_.aspectCode >= 2 && sequence_.aspectCode <= 4) {
        info.aspectX = kAspects[sequence_.aspectCode][0];
        info.aspectY = kAspects[sequence_.aspectCode][1];
      } else {
        Reduce(info.width, info.height, &info.aspectX, &info.aspectY);
      }
      info.interlaced = !progressive_;
      info.topFieldFirst = x.units.empty() || x.units.front().topFieldFirst;
      // The platform's AM_MPEG2Profile (simple 1 .. high 5) and AM_MPEG2Level (low 1 .. high 4)
      // codes; the stream codes them the other way round (simple 5 .. high 1, low 10 .. high 4).
      const int profile = (profileLevel_ >> 4) & 7, level = profileLevel_ & 15;
      x.profile = profile >= 1 && profile <= 5 ? 6 - profile : 0;
      x.level = level == 10 ? 1 : level == 8 ? 2 : level == 6 ? 3 : level == 4 ? 4 : 0;
    } else {
      // MPEG-1 gives the height-to-width ratio of a sample.
      static constexpr double kPelAspect[15] = {0,      1.0,    0.6735, 0.7031, 0.7615,
                                                0.8055, 0.8437, 0.8935, 0.9157, 0.9815,
                                                1.0255, 1.0695, 1.0950, 1.1575, 1.2015};
      int sarX = 1, sarY = 1;
      if (sequence_.aspectCode > 1 && sequence_.aspectCode < 15) {
        ClosestFraction(1.0 / kPelAspect[sequence_.aspectCode], 255, &sarX, &sarY);
      }
      Reduce(int64_t{info.width} * sarX, int64_t{info.height} * sarY, &info.aspectX, &info.aspectY);
    }
  }

 private:
  void SequenceHeader(const Unit& unit) {
    afterSequence_ = true;
    collecting_ = false;
    const std::optional<MpegSequence> s = ParseSequenceHeader(unit.head);
    if (!s || haveSequence_) return;
    haveSequence_ = true;
    sequence_ = *s;
    collecting_ = true;
    Append(unit);
  }

  // The first sequence header and its extensions, for the format block.
  void Append(const Unit& unit) {
    if (unit.size > static_cast<int64_t>(unit.head.size()) + 3 ||
        index_->sequenceHeader.size() + unit.head.size() + 3 > 4096) {
      collecting_ = false;
      return;
    }
    const uint8_t prefix[3] = {0, 0, 1};
    index_->sequenceHeader.insert(index_->sequenceHeader.end(), prefix, prefix + 3);
    index_->sequenceHeader.insert(index_->sequenceHeader.end(), unit.head.begin(), unit.head.end());
  }

  void Picture(const Unit& unit) {
    // The second field of a field pair stays with the first: one sample holds a frame.
    const bool secondField = picture_ && pictures_ == 1 && fieldPicture_ && pending_ < 0;
    if (!secondField) {
      if (list_.Count() > 0) CloseUnit();
      list_.Open(pending_ >= 0 ? pending_ : unit.offset);
      current_ = next_;
      next_ = {};
      pictures_ = 0;
    }
    pending_ = -1;
    picture_ = true;
    ++pictures_;
    fieldPicture_ = false;
    if (secondField) return;
    topFieldFirst_ = true;  // until its coding extension says otherwise
    BitReader bits(unit.head.data() + 1, unit.head.size() - 1);
    const int64_t reference = bits.Bits(10);
    const uint32_t type = bits.Bits(3);
    if (!bits.Ok()) return;
    // Without GOP headers the temporal reference counts on modulo 1024.
    if (lastReference_ >= 0 && reference + 512 < lastReference_) wrap_ += 1024;
    lastReference_ = reference;
    list_.LastKey() = {epoch_, wrap_ + reference};
    intra_ = type == 1;
  }

  // Settles the key and headers of the unit just completed.
  void CloseUnit() {
    EsAccessUnit& unit = list_.Last();
    unit.headers = current_.sequence;
    // Decoding can start at an I picture that follows a sequence or GOP header.
    unit.key = intra_ && (current_.sequence || current_.picture);
    unit.topFieldFirst = topFieldFirst_;
  }

  void Extension(const Unit& unit) {
    if (unit.head.size() < 2) return;
    BitReader bits(unit.head.data() + 1, unit.head.size() - 1);
    const uint32_t id = bits.Bits(4);
    if (id == 1 && afterSequence_ && !sequenceExtensionSeen_) {
      // Sequence extension: MPEG-2.
      sequenceExtensionSeen_ = true;
      const uint32_t profileLevel = bits.Bits(8);
      const uint32_t progressive = bits.Bits(1);
      bits.Skip(2);  // chroma format
      const uint32_t widthExt = bits.Bits(2), heightExt = bits.Bits(2);
      bits.Skip(12 + 1 + 8 + 1);  // bit rate, marker, buffer size, low delay
      const uint32_t rateN = bits.Bits(2), rateD = bits.Bits(5);
      if (!bits.Ok()) return;
      mpeg2_ = true;
      profileLevel_ = static_cast<int>(profileLevel);
      progressive_ = progressive != 0;
      sequence_.width |= static_cast<int>(widthExt << 12);
      sequence_.height |= static_cast<int>(heightExt << 12);
      rateN_ = static_cast<int>(rateN) + 1;
      rateD_ = static_cast<int>(rateD) + 1;
    } else if (id == 8 && picture_ && pending_ < 0) {
      // Picture coding extension: field pictures and field order.
      bits.Skip(16 + 2);  // f codes, intra DC precision
      const uint32_t structure = bits.Bits(2);
      const uint32_t topFirst = bits.Bits(1);
      if (!bits.Ok()) return;
      fieldPicture_ = structure != 3;
      // Each picture's own order: a frame's flag, or the field that comes first of a pair (the
      // second field's extension says nothing of the order).
      if (pictures_ == 1) topFieldFirst_ = fieldPicture_ ? structure == 1 : topFirst != 0;
    }
    if (collecting_) Append(unit);
  }

  EsIndex* index_;
  UnitList list_;
  MpegSequence sequence_;
  bool haveSequence_ = false, collecting_ = false;
  bool afterSequence_ = false, sequenceExtensionSeen_ = false;
  bool mpeg2_ = false, progressive_ = true;
  bool topFieldFirst_ = true;  // of the picture being read
  int profileLevel_ = 0, rateN_ = 1, rateD_ = 1;
  // The access unit being built, and the headers already read for the next one.
  bool picture_ = false;       // it has a picture header
  int pictures_ = 0;           // picture headers in it (two for a field pair)
  bool fieldPicture_ = false;  // its last picture is a field picture
  bool intra_ = false;         // its picture is an I picture
  int64_t pending_ = -1;       // where the next unit begins, once a header after the picture came
  UnitFlags current_, next_;
  int64_t epoch_ = 0, wrap_ = 0, lastReference_ = -1;
};

// H.264 --------------------------------------------------------------------------------------

struct Sps {
  int profile = 0, constraints = 0, level = 0;
  int chromaFormat = 1;
  bool separateColourPlane = false;
  int log2MaxFrameNum = 4;
  int pocType = 0;
  int log2MaxPocLsb = 4;
  bool deltaPicOrderAlwaysZero = false;
  int64_t offsetTopToBottom = 0;  // picture order count type 1
  bool frameMbsOnly = true;
  int64_t width = 0, height = 0;
  int sarX = 0, sarY = 0;
  uint32_t unitsInTick = 0, timeScale = 0;
};

struct Pps {
  int spsId = 0;
  bool bottomFieldPicOrderInFramePresent = false;
};

// Profiles whose sequence parameter set has the chroma format, bit depths and scaling lists.
bool HighProfile(int profile) {
  static constexpr int kProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  return std::find(std::begin(kProfiles), std::end(kProfiles), profile) != std::end(kProfiles);
}

void SkipScalingList(BitReader* bits, int size) {
  int64_t last = 8, next = 8;
  for (int j = 0; j < size && bits->Ok(); ++j) {
    if (next != 0) {
      const int64_t delta = bits->Se();
      if (delta < -128 || delta > 127) {
        bits->Skip(SIZE_MAX);  // damaged: the set is refused
        return;
      }
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

void ParseVui(BitReader* bits, Sps* sps) {
  static constexpr int kSar[17][2] = {{0, 0},   {1, 1},    {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                      {24, 11}, {20, 11},  {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                      {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};
  int sarX = 0, sarY = 0;
  if (bits->Bit()) {
    const uint32_t idc = bits->Bits(8);
    if (idc == 255) {
      sarX = static_cast<int>(bits->Bits(16));
      sarY = static_cast<int>(bits->Bits(16));
    } else if (idc < 17) {
      sarX = kSar[idc][0], sarY = kSar[idc][1];
    }
  }
  if (bits->Bit()) bits->Skip(1);     // overscan
  if (bits->Bit()) {                  // video signal type
    bits->Skip(4);                    // format, full range
    if (bits->Bit()) bits->Skip(24);  // colour description
  }
  if (bits->Bit()) bits->Ue(), bits->Ue();  // chroma sample location
  if (!bits->Ok()) return;
  sps->sarX = sarX, sps->sarY = sarY;
  if (bits->Bit()) {
    const uint32_t units = bits->Bits(32), scale = bits->Bits(32);
    if (bits->Ok()) sps->unitsInTick = units, sps->timeScale = scale;
  }
}

// The sequence parameter set after its NAL header; nullopt when damaged or cut short. A cut
// in the video usability information only loses the aspect and timing.
std::optional<Sps> ParseSps(const std::vector<uint8_t>& rbsp, int* id) {
  BitReader bits(rbsp.data(), rbsp.size());
  Sps s;
  s.profile = static_cast<int>(bits.Bits(8));
  s.constraints = static_cast<int>(bits.Bits(8));
  s.level = static_cast<int>(bits.Bits(8));
  *id = static_cast<int>(bits.Ue());
  if (*id > 31) return std::nullopt;
  if (HighProfile(s.profile)) {
    s.chromaFormat = static_cast<int>(bits.Ue());
    if (s.chromaFormat > 3) return std::nullopt;
    if (s.chromaFormat == 3) s.separateColourPlane = bits.Bit() != 0;
    const uint32_t lumaDepth = bits.Ue(), chromaDepth = bits.Ue();
    if (lumaDepth > 6 || chromaDepth > 6) return std::nullopt;
    bits.Skip(1);  // transform bypass
    if (bits.Bit()) {
      for (int i = 0; i < (s.chromaFormat != 3 ? 8 : 12); ++i) {
        if (bits.Bit()) SkipScalingList(&bits, i < 6 ? 16 : 64);
      }
    }
  }
  const uint32_t log2MaxFrameNum = bits.Ue();
  const uint32_t pocType = bits.Ue();
  if (log2MaxFrameNum > 12 || pocType > 2) return std::nullopt;
  s.log2MaxFrameNum = static_cast<int>(log2MaxFrameNum) + 4;
  s.pocType = static_cast<int>(pocType);
  if (s.pocType == 0) {
    const uint32_t log2MaxPocLsb = bits.Ue();
    if (log2MaxPocLsb > 12) return std::nullopt;
    s.log2MaxPocLsb = static_cast<int>(log2MaxPocLsb) + 4;
  } else if (s.pocType == 1) {
    s.deltaPicOrderAlwaysZero = bits.Bit() != 0;
    bits.Se();  // offset for non-reference pictures
    s.offsetTopToBottom = bits.Se();
    const uint32_t cycle = bits.Ue();
    if (cycle > 255) return std::nullopt;
    for (uint32_t i = 0; i < cycle && bits.Ok(); ++i) bits.Se();
  }
  bits.Ue();     // reference frames
  bits.Skip(1);  // gaps in frame numbers
  const int64_t widthMbs = int64_t{bits.Ue()} + 1, heightUnits = int64_t{bits.Ue()} + 1;
  s.frameMbsOnly = bits.Bit() != 0;
  if (!s.frameMbsOnly) bits.Skip(1);  // adaptive frame/field
  bits.Skip(1);                       // direct 8x8 inference
  int64_t crop[4] = {0, 0, 0, 0};
  if (bits.Bit()) {
    for (int64_t& c : crop) c = bits.Ue();
  }
  if (!bits.Ok()) return std::nullopt;
  const bool monochrome = s.chromaFormat == 0 || s.separateColourPlane;
  const int64_t cropX = monochrome || s.chromaFormat == 3 ? 1 : 2;
  const int64_t cropY = (monochrome || s.chromaFormat != 1 ? 1 : 2) * (s.frameMbsOnly ? 1 : 2);
  s.width = widthMbs * 16 - cropX * (crop[0] + crop[1]);
  s.height = heightUnits * 16 * (s.frameMbsOnly ? 1 : 2) - cropY * (crop[2] + crop[3]);
  if (bits.Bit()) ParseVui(&bits, &s);
  return s;
}

// Whether an SEI NAL unit carries a recovery point message.
bool HasRecoveryPoint(const std::vector<uint8_t>& rbsp) {
  size_t pos = 0;
  while (pos < rbsp.size() && rbsp[pos] != 0x80) {
    uint32_t type = 0, size = 0;
    while (pos < rbsp.size() && rbsp[pos] == 0xFF) type += 255, ++pos;
    if (pos >= rbsp.size()) return false;
    type += rbsp[pos++];
    while (pos < rbsp.size() && rbsp[pos] == 0xFF) size += 255, ++pos;
    if (pos >= rbsp.size()) return false;
    size += rbsp[pos++];
    if (type == 6) return true;
    if (size > rbsp.size() - pos) return false;
    pos += size;
  }
  return false;
}

// What a slice header says about its picture.
struct Slice {
  uint32_t type = 0;
  int ppsId = 0;
  int nalRefIdc = 0;
  bool idr = false;
  uint32_t frameNum = 0;
  bool field = false, bottom = false;
  uint32_t idrPicId = 0;
  uint32_t pocLsb = 0;
  int64_t deltaBottom = 0, delta0 = 0, delta1 = 0;
};

// Whether `b` belongs to another picture than `a`: the first slices of two pictures differ in
// one of these.
bool NewPicture(const Slice& a, const Slice& b) {
  return a.frameNum != b.frameNum || a.ppsId != b.ppsId || a.field != b.field ||
         a.bottom != b.bottom || (a.nalRefIdc == 0) != (b.nalRefIdc == 0) || a.pocLsb != b.pocLsb ||
         a.deltaBottom != b.deltaBottom || a.delta0 != b.delta0 || a.delta1 != b.delta1 ||
         a.idr != b.idr || (a.idr && a.idrPicId != b.idrPicId);
}

// Splits an H.264 byte stream into access units (a picture with the NAL units in front of it;
// both fields of a complementary field pair in one), and orders them for display by picture
// order count within each IDR period, or in decode order when the stream counts no order.
class H264Indexer {
 public:
  explicit H264Indexer(EsIndex* index) : index_(index) {}

  // Takes the units in stream order; the first one's start is the stream's.
  void Add(const Unit& unit) {
    if (streamStart_ < 0) streamStart_ = unit.offset - (unit.zeroBefore ? 1 : 0);
    if (unit.head.empty() || (unit.head[0] & 0x80) != 0) return;  // not a NAL unit: carried
    const int type = unit.head[0] & 31;
    const int64_t start = unit.offset - (unit.zeroBefore ? 1 : 0);
    // These begin the next access unit when they follow a picture.
    const bool leading =
        type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18);
    if (leading && picture_ && pending_ < 0) pending_ = start;
    UnitFlags& flags = picture_ && pending_ < 0 ? current_ : next_;
    if (type == 7 || type == 8) {
      if (ParameterSet(unit, type)) flags.Merge({type == 7, type == 8, false});
    } else if (type == 6) {
      if (HasRecoveryPoint(Rbsp(unit.head.data() + 1, unit.head.size() - 1))) {
        flags.recovery = true;
      }
    } else if (type == 1 || type == 5) {
      SliceUnit(unit, start, type == 5);
    }
    // Others (end of sequence or stream, filler): with the picture they follow.
  }

  bool Finish(int64_t end, std::string* error) {
    if (list_.Count() == 0) {
      *error = "the H.264 stream has no picture";
      return false;
    }
    CloseUnit();
    if (!list_.Finish(end, index_)) {
      *error = "the H.264 stream has a picture larger than 256 MiB: a damaged stream";
      return false;
    }
    return true;
  }

  void Describe() {
    EsIndex& x = *index_;
    x.codec = EsCodec::kH264;
    StreamInfo& info = x.info;
    info.codec = "H.264";
    info.width = static_cast<int>(std::clamp<int64_t>(first_.width, 0, INT32_MAX));
    info.height = static_cast<int>(std::clamp<int64_t>(first_.height, 0, INT32_MAX));
    // A frame lasts two ticks; without timing information (or with a rate outside 1 to 1000
    // frames a second), 25 frames a second.
    info.rateNum = 25, info.rateDen = 1;
    if (first_.unitsInTick > 0 && first_.timeScale > 0) {
      const int64_t num = first_.timeScale, den = int64_t{first_.unitsInTick} * 2;
      if (num >= den && num <= den * 1000) Reduce(num, den, &info.rateNum, &info.rateDen);
    }
    const bool sar = first_.sarX > 0 && first_.sarY > 0;
    Reduce(int64_t{info.width} * (sar ? first_.sarX : 1),
           int64_t{info.height} * (sar ? first_.sarY : 1), &info.aspectX, &info.aspectY);
    info.interlaced = !first_.frameMbsOnly;
    info.topFieldFirst = x.units.empty() || x.units.front().topFieldFirst;
    x.profile = first_.profile;
    x.level = first_.level;
  }

 private:
  // Keeps a parameter set; false when it cannot be read.
  bool ParameterSet(const Unit& unit, int type) {
    const std::vector<uint8_t> rbsp = Rbsp(unit.head.data() + 1, unit.head.size() - 1);
    if (type == 7) {
      int id = 0;
      const std::optional<Sps> sps = ParseSps(rbsp, &id);
      if (!sps) return false;
      sps_[static_cast<size_t>(id)] = *sps;
      if (list_.Count() == 0 && !haveFirst_) haveFirst_ = true, first_ = *sps;
    } else {
      BitReader bits(rbsp.data(), rbsp.size());
      const uint32_t id = bits.Ue(), spsId = bits.Ue();
      bits.Skip(1);  // entropy coding mode
      const bool bottomPoc = bits.Bit() != 0;
      if (!bits.Ok() || id > 255 || spsId > 31) return false;
      pps_[id] = Pps{static_cast<int>(spsId), bottomPoc};
    }
    // The parameter sets in front of the first picture, for a seek to a key frame without them.
    if (list_.Count() == 0 && unit.size <= static_cast<int64_t>(unit.head.size()) + 4 &&
        index_->sequenceHeader.size() < 64 * 1024) {
      const uint8_t prefix[4] = {0, 0, 0, 1};
      index_->sequenceHeader.insert(index_->sequenceHeader.end(), prefix, prefix + 4);
      index_->sequenceHeader.insert(index_->sequenceHeader.end(), unit.head.begin(),
                                    unit.head.end());
    }
    return true;
  }

  std::optional<Slice> ParseSlice(const Unit& unit, bool idr, const Sps** spsOut) const {
    const size_t take = std::min<size_t>(unit.head.size(), 64);
    const std::vector<uint8_t> rbsp = Rbsp(unit.head.data() + 1, take - 1);
    BitReader bits(rbsp.data(), rbsp.size());
    Slice s;
    s.nalRefIdc = unit.head[0] >> 5;
    s.idr = idr;
    bits.Ue();  // first macroblock
    s.type = bits.Ue();
    const uint32_t ppsId = bits.Ue();
    if (!bits.Ok() || s.type > 9 || ppsId > 255 || !pps_[ppsId]) return std::nullopt;
    s.ppsId = static_cast<int>(ppsId);
    const Pps& pps = *pps_[ppsId];
    if (!sps_[static_cast<size_t>(pps.spsId)]) return std::nullopt;
    const Sps& sps = *sps_[static_cast<size_t>(pps.spsId)];
    if (sps.separateColourPlane) bits.Skip(2);
    s.frameNum = bits.Bits(sps.log2MaxFrameNum);
    if (!sps.frameMbsOnly) {
      s.field = bits.Bit() != 0;
      if (s.field) s.bottom = bits.Bit() != 0;
    }
    if (idr) s.idrPicId = bits.Ue();
    if (sps.pocType == 0) {
      s.pocLsb = bits.Bits(sps.log2MaxPocLsb);
      if (pps.bottomFieldPicOrderInFramePresent && !s.field) s.deltaBottom = bits.Se();
    } else if (sps.pocType == 1 && !sps.deltaPicOrderAlwaysZero) {
      s.delta0 = bits.Se();
      if (pps.bottomFieldPicOrderInFramePresent && !s.field) s.delta1 = bits.Se();
    }
    if (!bits.Ok()) return std::nullopt;
    *spsOut = &sps;
    return s;
  }

  void SliceUnit(const Unit& unit, int64_t start, bool idr) {
    const Sps* sps = nullptr;
    const std::optional<Slice> slice = ParseSlice(unit, idr, &sps);
    if (!slice) return;  // a slice that cannot be read goes with its picture
    if (picture_ && pending_ < 0 && !NewPicture(last_, *slice)) return;  // the same picture
    // The second field of a complementary pair joins the first: one sample holds a frame.
    const bool secondField = picture_ && fields_ == 1 && slice->field &&
                             last_.bottom != slice->bottom && last_.frameNum == slice->frameNum &&
                             !slice->idr;
    const int64_t poc = PictureOrder(*slice, *sps);
    if (secondField) {
      current_.Merge(next_);
      next_ = {};
      pending_ = -1;
      fields_ = 2;
      order_ = std::min(order_, poc);
      last_ = *slice;
      return;
    }
    if (picture_) CloseUnit();
    list_.Open(list_.Count() == 0 ? streamStart_ : pending_ >= 0 ? pending_ : start);
    current_ = next_;
    next_ = {};
    pending_ = -1;
    picture_ = true;
    fields_ = slice->field ? 1 : 0;
    if (slice->idr) ++epoch_;
    order_ = poc;
    topFieldFirst_ = TopFieldFirst(*slice, *sps);
    idr_ = slice->idr;
    intra_ = slice->type % 5 == 2 || slice->type % 5 == 4;
    last_ = *slice;
  }

  // The field order of a picture from its first slice: a field picture comes first itself; a
  // frame shows first the field of the lower picture order count (the bottom one's is the
  // top's plus the slice's delta), the top field when the two are equal or not counted.
  static bool TopFieldFirst(const Slice& s, const Sps& sps) {
    if (s.field) return !s.bottom;
    if (sps.frameMbsOnly) return true;
    if (sps.pocType == 0) return s.deltaBottom >= 0;
    if (sps.pocType == 1) return sps.offsetTopToBottom + s.delta1 >= 0;
    return true;
  }

  // Picture order count of a slice's picture (type 0); otherwise its place in decode order.
  int64_t PictureOrder(const Slice& s, const Sps& sps) {
    ++decoded_;
    if (sps.pocType != 0) return decoded_;
    if (s.idr) prevMsb_ = 0, prevLsb_ = 0;
    const int64_t max = int64_t{1} << sps.log2MaxPocLsb;
    const int64_t lsb = s.pocLsb;
    int64_t msb = prevMsb_;
    if (lsb < prevLsb_ && prevLsb_ - lsb >= max / 2) {
      msb = prevMsb_ + max;
    } else if (lsb > prevLsb_ && lsb - prevLsb_ > max / 2) {
      msb = prevMsb_ - max;
    }
    if (s.nalRefIdc != 0) prevMsb_ = msb, prevLsb_ = lsb;
    const int64_t top = msb + lsb;
    if (s.field) return top;
    return std::min(top, top + s.deltaBottom);
  }

  // Settles the key, headers and display place of the unit just completed.
  void CloseUnit() {
    list_.LastKey() = {epoch_, order_};
    EsAccessUnit& unit = list_.Last();
    unit.headers = current_.sequence && current_.picture;
    unit.key = idr_ || (intra_ && current_.recovery);
    unit.topFieldFirst = topFieldFirst_;
  }

  EsIndex* index_;
  UnitList list_;
  std::array<std::optional<Sps>, 32> sps_;
  std::array<std::optional<Pps>, 256> pps_;
  Sps first_;
  bool haveFirst_ = false;
  int64_t streamStart_ = -1;
  // The access unit being built, and the NAL units already read for the next one.
  bool picture_ = false;  // it has a picture
  int fields_ = 0;        // 1 for a single field, 2 for a field pair, 0 for a frame
  Slice last_;            // the first slice of its last picture
  bool idr_ = false, intra_ = false;
  bool topFieldFirst_ = true;  // its picture's field order
  int64_t order_ = 0;
  int64_t pending_ = -1;  // where the next unit begins, once a NAL unit after the picture came
  UnitFlags current_, next_;
  int64_t epoch_ = 0, decoded_ = 0;
  int64_t prevMsb_ = 0, prevLsb_ = 0;
};

}  // namespace

// The index ----------------------------------------------------------------------------------

REFERENCE_TIME EsIndex::Time(int64_t display) const {
  const int64_t d = std::clamp<int64_t>(display, 0, kDisplayLimit);
  const int64_t num = info.rateNum > 0 ? info.rateNum : 25,
                den = info.rateDen > 0 ? info.rateDen : 1;
  // d * 10^7 * den / num rounded to the nearest 100 ns, as a demuxer rescales its time stamps,
  // in parts that stay far from overflow.
  const int64_t frame = 10000000 * den;
  return d * (frame / num) + (d * (frame % num) + num / 2) / num;
}

int64_t EsIndex::KeyUnitAt(REFERENCE_TIME position) const {
  int64_t best = -1, first = -1;
  for (size_t i = 0; i < units.size(); ++i) {
    if (!units[i].key) continue;
    if (first < 0) first = static_cast<int64_t>(i);
    if (Time(units[i].display) <= position &&
        (best < 0 || units[i].display > units[static_cast<size_t>(best)].display)) {
      best = static_cast<int64_t>(i);
    }
  }
  return best >= 0 ? best : first;
}

OpenResult IndexElementaryStream(const EsReader& read, EsIndex* index, std::string* error) {
  *index = EsIndex{};
  UnitScanner scanner(read);
  scanner.SetLimit(kSearchBytes + 1);
  // The first units, until the stream shows its kind. An elementary stream starts with a start
  // code (zero bytes may come first): MPEG video with its sequence header, H.264 with NAL units
  // up to its first usable sequence parameter set. Anything else, though it may hold start
  // codes somewhere (a program, a container), is not one.
  std::vector<Unit> early;
  Kind kind = Kind::kUnknown;
  Unit unit;
  while (kind == Kind::kUnknown && early.size() < kSearchUnits && scanner.Next(&unit)) {
    if (early.empty() && !OnlyZeros(scanner.FirstBytes(), unit.offset)) break;
    if (unit.head.empty()) break;
    const uint8_t header = unit.head[0];
    if (early.empty() && header == kSequenceCode) {
      if (!ParseSequenceHeader(unit.head)) break;
      kind = Kind::kMpeg;
    } else if ((header & 0x80) != 0 || (header & 31) == 0) {
      break;  // not a NAL unit
    } else if ((header & 31) == 7 && (header & 0x60) != 0) {
      int id = 0;
      if (ParseSps(Rbsp(unit.head.data() + 1, unit.head.size() - 1), &id)) kind = Kind::kH264;
    }
    early.push_back(std::move(unit));
  }
  if (scanner.Failed()) {
    *error = "cannot read the stream";
    return OpenResult::kUnreadable;
  }
  if (const char* container =
          ContainerName(scanner.FirstBytes().data(), scanner.FirstBytes().size())) {
    *error = std::string("the file is ") + container +
             ", not an elementary stream: this source reads MPEG-1, MPEG-2 and H.264 "
             "elementary streams only";
    return OpenResult::kUnsupportedCodec;
  }
  if (kind == Kind::kUnknown) {
    *error =
        "not an MPEG-1, MPEG-2 or H.264 elementary stream (no sequence header or sequence "
        "parameter set at its start)";
    return OpenResult::kUnreadable;
  }
  MpegIndexer mpeg(index);
  H264Indexer h264(index);
  auto add = [&](const Unit& u) { kind == Kind::kMpeg ? mpeg.Add(u) : h264.Add(u); };
  for (const Unit& u : early) add(u);
  early.clear();
  scanner.SetLimit(INT64_MAX);
  while (scanner.Next(&unit)) add(unit);
  if (scanner.Failed()) {
    *error = "cannot read the stream";
    return OpenResult::kUnreadable;
  }
  const int64_t end = scanner.Position();
  if (kind == Kind::kMpeg ? !mpeg.Finish(end, error) : !h264.Finish(end, error)) {
    return OpenResult::kUnreadable;
  }
  if (kind == Kind::kMpeg) {
    mpeg.Describe();
  } else {
    h264.Describe();
  }
  const StreamInfo& info = index->info;
  if (info.width <= 0 || info.height <= 0) {
    *error = "the video stream has no usable picture size";
    return OpenResult::kUnreadable;
  }
  if (info.width > kLargestPicture || info.height > kLargestPicture) {
    *error = "the picture size " + std::to_string(info.width) + "x" + std::to_string(info.height) +
             " is larger than any the decoder takes";
    return OpenResult::kUnsupportedCodec;
  }
  index->frameDuration = index->Time(1);
  index->info.duration = index->Time(static_cast<int64_t>(index->units.size()));
  return OpenResult::kOk;
}

HRESULT EsMediaType(const EsIndex& index, CMediaType* type) {
  const StreamInfo& info = index.info;
  type->InitMediaType();
  type->SetType(&MEDIATYPE_Video);
  type->SetTemporalCompression(TRUE);
  type->SetVariableSize();
  const ULONG header = static_cast<ULONG>(index.sequenceHeader.size());
  if (index.codec == EsCodec::kMpeg1) {
    type->SetSubtype(&MEDIASUBTYPE_MPEG1Video);
    type->SetFormatType(&FORMAT_MPEGVideo);
    const ULONG size = offsetof(MPEG1VIDEOINFO, bSequenceHeader) + std::max<ULONG>(header, 4);
    auto* mpeg1 = reinterpret_cast<MPEG1VIDEOINFO*>(type->AllocFormatBuffer(size));
    if (mpeg1 == nullptr) return E_OUTOFMEMORY;
    std::memset(mpeg1, 0, size);
    mpeg1->hdr.rcSource = {0, 0, info.width, info.height};
    mpeg1->hdr.rcTarget = mpeg1->hdr.rcSource;
    mpeg1->hdr.AvgTimePerFrame = index.frameDuration;
    mpeg1->hdr.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    mpeg1->hdr.bmiHeader.biWidth = info.width;
    mpeg1->hdr.bmiHeader.biHeight = info.height;
    mpeg1->cbSequenceHeader = header;
    if (header > 0) std::memcpy(mpeg1->bSequenceHeader, index.sequenceHeader.data(), header);
    return S_OK;
  }
  const bool h264 = index.codec == EsCodec::kH264;
  type->SetSubtype(h264 ? &MEDIASUBTYPE_H264 : &MEDIASUBTYPE_MPEG2_VIDEO);
  type->SetFormatType(&FORMAT_MPEG2Video);
  // An H.264 decoder reads the parameter sets from the stream: the block carries none.
  const ULONG carried = h264 ? 0 : header;
  const ULONG size = offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + std::max<ULONG>(carried, 4);
  auto* mpeg2 = reinterpret_cast<MPEG2VIDEOINFO*>(type->AllocFormatBuffer(size));
  if (mpeg2 == nullptr) return E_OUTOFMEMORY;
  std::memset(mpeg2, 0, size);
  FillVideoInfo2(&mpeg2->hdr, info, index.frameDuration, h264 ? 0x34363248 /* "H264" */ : 0);
  mpeg2->cbSequenceHeader = carried;
  if (carried > 0) std::memcpy(mpeg2->dwSequenceHeader, index.sequenceHeader.data(), carried);
  mpeg2->dwProfile = static_cast<DWORD>(index.profile);
  mpeg2->dwLevel = static_cast<DWORD>(index.level);
  return S_OK;
}

namespace {

// The NAL units of start-code data: calls take(nal, length) for each, trailing zero bytes (the
// next four-byte start code's first byte, or trailing_zero_8bits) left out.
template <typename Take>
void ForEachNal(const uint8_t* data, size_t size, Take take) {
  size_t at = 0, begin = SIZE_MAX;
  while (at + 3 <= size) {
    if (data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1) {
      if (begin != SIZE_MAX) {
        size_t end = at;
        while (end > begin && data[end - 1] == 0) --end;
        if (end > begin) take(data + begin, end - begin);
      }
      at += 3;
      begin = at;
    } else {
      ++at;
    }
  }
  if (begin != SIZE_MAX && begin < size) {
    size_t end = size;
    while (end > begin && data[end - 1] == 0) --end;
    if (end > begin) take(data + begin, end - begin);
  }
}

// AVC1: the media type an MP4 or Matroska splitter offers for the stream.
HRESULT Avc1MediaType(const EsIndex& index, CMediaType* type) {
  const std::vector<uint8_t> sets = Avc1ParameterSets(index.sequenceHeader);
  if (sets.empty()) return VFW_E_UNSUPPORTED_STREAM;
  type->InitMediaType();
  type->SetType(&MEDIATYPE_Video);
  type->SetFormatType(&FORMAT_MPEG2Video);
  type->SetTemporalCompression(TRUE);
  type->SetVariableSize();
  const ULONG size = offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + static_cast<ULONG>(sets.size());
  auto* mpeg2 = reinterpret_cast<MPEG2VIDEOINFO*>(type->AllocFormatBuffer(size));
  if (mpeg2 == nullptr) return E_OUTOFMEMORY;
  std::memset(mpeg2, 0, size);
  FillVideoInfo2(&mpeg2->hdr, index.info, index.frameDuration, 0x31435641 /* "AVC1" */);
  type->SetSubtype(&MEDIASUBTYPE_AVC1);
  mpeg2->cbSequenceHeader = static_cast<DWORD>(sets.size());
  std::memcpy(mpeg2->dwSequenceHeader, sets.data(), sets.size());
  mpeg2->dwProfile = static_cast<DWORD>(index.profile);
  mpeg2->dwLevel = static_cast<DWORD>(index.level);
  mpeg2->dwFlags = 4;  // NAL length size
  return S_OK;
}

}  // namespace

std::vector<uint8_t> Avc1ParameterSets(const std::vector<uint8_t>& startCoded) {
  std::vector<uint8_t> out;
  ForEachNal(startCoded.data(), startCoded.size(), [&](const uint8_t* nal, size_t length) {
    const int type = nal[0] & 0x1F;
    if ((type != 7 && type != 8) || length > 0xFFFF) return;
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
    out.insert(out.end(), nal, nal + length);
  });
  return out;
}

size_t StartCodesToLengths(const uint8_t* data, size_t size, uint8_t* out) {
  size_t written = 0;
  ForEachNal(data, size, [&](const uint8_t* nal, size_t length) {
    for (int shift = 24; shift >= 0; shift -= 8)
      out[written++] = static_cast<uint8_t>(length >> shift);
    std::memcpy(out + written, nal, length);
    written += length;
  });
  return written;
}

// CEsSource ---------------------------------------------------------------------------------

CEsSource::CEsSource(LPUNKNOWN pUnk, HRESULT* phr)
    : CStreamingSource(NAME("Elementary stream source"), NAME("Elementary stream source pin"), pUnk,
                       kEsSourceClsid, phr) {}

CEsSource::~CEsSource() {
  StopStreaming();
  if (m_file != nullptr) std::fclose(m_file);
}

OpenResult CEsSource::Open(const std::string& path, std::string* error) {
  m_file = std::fopen(path.c_str(), "rb");
  if (m_file == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return OpenResult::kUnreadable;
  }
#ifndef _WIN32
  // The stream is read twice, to index it and then to deliver its units: a pipe gives its
  // bytes only once.
  struct stat st;
  if (fstat(fileno(m_file), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    *error = path +
             ": a pipe cannot be read as an elementary stream (this source reads the stream "
             "twice, to index it and to deliver it): save it to a file first";
    return OpenResult::kUnreadable;
  }
#endif
  std::FILE* file = m_file;
  const EsReader read = [file](uint8_t* buffer, size_t size) -> int64_t {
    const size_t n = std::fread(buffer, 1, size, file);
    if (n == 0 && std::ferror(file)) return -1;
    return static_cast<int64_t>(n);
  };
  const OpenResult result = IndexElementaryStream(read, &m_index, error);
  if (result != OpenResult::kOk) {
    *error = path + ": " + *error;
    return result;
  }
  if (m_avc1 && m_index.codec == EsCodec::kH264) {
    m_unit.resize(m_index.largestUnit);
    if (FAILED(Avc1MediaType(m_index, &m_type))) {
      *error = path + ": the H.264 stream has no parameter sets to deliver it as AVC1";
      return OpenResult::kUnreadable;
    }
  } else if (FAILED(EsMediaType(m_index, &m_type))) {
    *error = path + ": out of memory";
    return OpenResult::kUnreadable;
  }
  return OpenResult::kOk;
}

bool CEsSource::ReadAt(int64_t offset, uint8_t* data, size_t size) {
#ifdef _WIN32
  if (_fseeki64(m_file, offset, SEEK_SET) != 0) return false;
#else
  if (fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
#endif
  return std::fread(data, 1, size, m_file) == size;
}

LONG CEsSource::BufferSize() const {
  // AVC1 lengths take a byte more than each three-byte start code.
  const size_t growth = m_avc1 ? m_index.largestUnit / 3 + 4 : 0;
  const size_t largest =
      size_t{m_index.largestUnit} + m_index.sequenceHeader.size() + growth + kPadding;
  return static_cast<LONG>(std::max<size_t>(kMinBufferSize, largest));
}

HRESULT CEsSource::DeliverUnit(size_t index, bool first, REFERENCE_TIME segmentStart) {
  const EsAccessUnit& unit = m_index.units[index];
  // The first unit after a seek gets the stream's headers when it lacks its own.
  const std::vector<uint8_t>& headers = m_index.sequenceHeader;
  const bool lengths = !m_unit.empty();  // AVC1: the format block has the parameter sets
  const size_t prefix = first && index > 0 && !unit.headers && !lengths ? headers.size() : 0;
  IMediaSample* sample = nullptr;
  HRESULT hr = m_pin.GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE* data = nullptr;
  hr = sample->GetPointer(&data);
  const size_t room = lengths ? unit.size + unit.size / 3 + 4 : prefix + unit.size;
  if (SUCCEEDED(hr) && static_cast<size_t>(sample->GetSize()) < room) {
    hr = VFW_E_BUFFER_OVERFLOW;
  }
  size_t length = prefix + unit.size;
  if (SUCCEEDED(hr) && lengths) {
    if (!ReadAt(unit.offset, m_unit.data(), unit.size)) hr = HRESULT_FROM_WIN32(ERROR_READ_FAULT);
    if (SUCCEEDED(hr)) length = StartCodesToLengths(m_unit.data(), unit.size, data);
  } else if (SUCCEEDED(hr) && !ReadAt(unit.offset, data + prefix, unit.size)) {
    hr = HRESULT_FROM_WIN32(ERROR_READ_FAULT);
  }
  if (SUCCEEDED(hr)) {
    if (prefix > 0) std::memcpy(data, headers.data(), prefix);
    sample->SetActualDataLength(static_cast<LONG>(length));
    REFERENCE_TIME start = m_index.Time(unit.display) - segmentStart;
    REFERENCE_TIME stop = m_index.Time(unit.display + 1) - segmentStart;
    sample->SetTime(&start, &stop);
    sample->SetSyncPoint(unit.key ? TRUE : FALSE);
    sample->SetDiscontinuity(first ? TRUE : FALSE);
    m_current = segmentStart + start;
    hr = m_pin.Deliver(sample);
    if (SUCCEEDED(hr)) ++m_delivered;
  }
  sample->Release();
  return hr;
}

void CEsSource::StreamingThread() {
  // A source delivers from Pause on: the renderers cue on the first pictures, and the
  // platform's graph runs only once they have.
  if (m_holdUntilRun && !m_gate.WaitRunning()) return;
  // From the start, or from the key frame shown at or before the position; the segment starts
  // there, so no picture carries a time before the key frame.
  const REFERENCE_TIME position = m_segmentStart;
  size_t from = 0;
  REFERENCE_TIME segmentStart = 0;
  if (position > 0) {
    const int64_t key = m_index.KeyUnitAt(position);
    from = key >= 0 ? static_cast<size_t>(key) : 0;
    segmentStart = std::min(position, m_index.Time(m_index.units[from].display));
  }
  m_segmentStart = segmentStart;
  m_pin.DeliverNewSegment(segmentStart, m_index.info.duration, 1.0);
  HRESULT result = S_OK;
  bool finished = true;
  for (size_t i = from; i < m_index.units.size() && SUCCEEDED(result); ++i) {
    if (m_gate.Stopping()) {
      finished = false;
      break;
    }
    result = DeliverUnit(i, i == from, segmentStart);
  }
  if (result == VFW_E_NOT_COMMITTED || result == VFW_E_WRONG_STATE) return;  // stopping
  if (FAILED(result)) {
    NotifyEvent(EC_ERRORABORT, result, 0);
    return;
  }
  if (finished) m_pin.DeliverEndOfStream();
}

}  // namespace krvn::tools
