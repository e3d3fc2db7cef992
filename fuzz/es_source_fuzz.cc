// The elementary-stream source's reading of a stream: any bytes as an MPEG-1, MPEG-2 or H.264
// elementary stream, indexed by IndexElementaryStream through a reader that hands them out in
// pieces of sizes the input chooses (and may fail once), then described by EsMediaType.
//
// Properties: the reader is never asked again after it said the stream ended or failed, and a
// failed read gives "cannot read the stream"; a stream read in other pieces gives the same
// index; a refused stream says why. An indexed stream has a picture size the decoder could be
// asked for, a frame rate and aspect ratio, and access units that cover the stream from a start
// code up to its end one after the other (only zeros before the first), each at most the largest
// unit, shown each at its own place (the display indices are 0 to N - 1); a key unit has its
// headers or the stream's first ones; the sequence header is start-code units of the stream.
// The media type has the codec's subtype and format type, and a format block exactly as long
// as its structure and the header its size field counts, with the header's bytes, the picture
// size and the frame duration.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "filter/core/guids.h"
#include "fuzz/fuzz_support.h"
#include "tools/filters/es_source.h"

namespace {

using krvn::tools::EsCodec;
using krvn::tools::EsIndex;
using krvn::tools::IndexElementaryStream;
using krvn::tools::OpenResult;

// Hands out `stream` in pieces: all that is asked for, or pieces of 1 to `largest` bytes in a
// pattern made from `seed`; fails once at `fail_at` bytes when that is within the stream.
struct Reader {
  const std::vector<uint8_t>& stream;
  size_t largest = 0;  // 0: whatever is asked
  uint32_t seed = 0;
  size_t fail_at = SIZE_MAX;
  size_t pos = 0;
  bool ended = false, failed = false;

  int64_t Read(uint8_t* buffer, size_t size) {
    KRVN_FUZZ_CHECK(!ended);  // asked again after the end or a failure
    KRVN_FUZZ_CHECK(buffer != nullptr && size > 0);
    if (pos >= fail_at) {
      ended = failed = true;
      return -1;
    }
    size_t n = std::min(size, stream.size() - pos);
    if (largest > 0) {
      seed = seed * 1103515245u + 12345u;
      n = std::min<size_t>(n, 1 + (seed >> 16) % largest);
    }
    if (fail_at != SIZE_MAX) n = std::min(n, fail_at - pos);
    if (n == 0) {
      ended = true;
      return 0;
    }
    std::memcpy(buffer, stream.data() + pos, n);
    pos += n;
    return static_cast<int64_t>(n);
  }
};

OpenResult Index(Reader* reader, EsIndex* index, std::string* error) {
  return IndexElementaryStream(
      [reader](uint8_t* buffer, size_t size) { return reader->Read(buffer, size); }, index, error);
}

bool SameIndex(const EsIndex& a, const EsIndex& b) {
  if (a.codec != b.codec || a.profile != b.profile || a.level != b.level ||
      a.sequenceHeader != b.sequenceHeader || a.frameDuration != b.frameDuration ||
      a.largestUnit != b.largestUnit || a.units.size() != b.units.size()) {
    return false;
  }
  const auto &x = a.info, &y = b.info;
  if (x.codec != y.codec || x.width != y.width || x.height != y.height || x.rateNum != y.rateNum ||
      x.rateDen != y.rateDen || x.aspectX != y.aspectX || x.aspectY != y.aspectY ||
      x.interlaced != y.interlaced || x.topFieldFirst != y.topFieldFirst ||
      x.duration != y.duration) {
    return false;
  }
  for (size_t i = 0; i < a.units.size(); ++i) {
    const auto &u = a.units[i], &v = b.units[i];
    if (u.offset != v.offset || u.size != v.size || u.display != v.display || u.key != v.key ||
        u.headers != v.headers) {
      return false;
    }
  }
  return true;
}

bool StartCodeAt(const std::vector<uint8_t>& s, size_t at) {
  return at + 3 <= s.size() && s[at] == 0 && s[at + 1] == 0 && s[at + 2] == 1;
}

// Whether `header` is a run of start-code units (00 00 01 or 00 00 00 01, then bytes), each of
// which lies in `stream` as it stands.
bool UnitsOfTheStream(const std::vector<uint8_t>& header, const std::vector<uint8_t>& stream) {
  size_t at = 0;
  while (at < header.size()) {
    const size_t prefix = StartCodeAt(header, at) ? 3 : StartCodeAt(header, at + 1) ? 4 : 0;
    if (prefix == 0 || (prefix == 4 && header[at] != 0)) return false;
    size_t end = at + prefix;
    while (end < header.size() && !StartCodeAt(header, end) &&
           !(header[end] == 0 && StartCodeAt(header, end + 1))) {
      ++end;
    }
    const auto piece = header.begin() + static_cast<ptrdiff_t>(at + prefix - 3);
    const auto piece_end = header.begin() + static_cast<ptrdiff_t>(end);
    if (std::search(stream.begin(), stream.end(), piece, piece_end) == stream.end()) return false;
    at = end;
  }
  return true;
}

void CheckIndex(const EsIndex& index, const std::vector<uint8_t>& stream) {
  const auto& info = index.info;
  KRVN_FUZZ_CHECK(info.width > 0 && info.width <= 4096 && info.height > 0 && info.height <= 4096);
  KRVN_FUZZ_CHECK(info.rateNum > 0 && info.rateDen > 0);
  KRVN_FUZZ_CHECK(info.aspectX > 0 && info.aspectY > 0);
  KRVN_FUZZ_CHECK(index.frameDuration > 0 && index.frameDuration == index.Time(1));
  const auto& units = index.units;
  KRVN_FUZZ_CHECK(!units.empty());
  KRVN_FUZZ_CHECK(info.duration == index.Time(static_cast<int64_t>(units.size())));
  // The units cover the stream from the first one on; before it only zeros.
  const size_t first = static_cast<size_t>(units.front().offset);
  KRVN_FUZZ_CHECK(units.front().offset >= 0 && first < stream.size());
  KRVN_FUZZ_CHECK(std::all_of(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(first),
                              [](uint8_t b) { return b == 0; }));
  std::vector<bool> shown(units.size(), false);
  uint32_t largest = 0;
  int64_t at = units.front().offset;
  bool any_key = false;
  for (const auto& unit : units) {
    KRVN_FUZZ_CHECK(unit.offset == at && unit.size > 0);
    const size_t offset = static_cast<size_t>(unit.offset);
    KRVN_FUZZ_CHECK(StartCodeAt(stream, offset) ||
                    (stream[offset] == 0 && StartCodeAt(stream, offset + 1)));
    at += unit.size;
    largest = std::max(largest, unit.size);
    KRVN_FUZZ_CHECK(unit.display >= 0 && unit.display < static_cast<int64_t>(units.size()));
    KRVN_FUZZ_CHECK(!shown[static_cast<size_t>(unit.display)]);
    shown[static_cast<size_t>(unit.display)] = true;
    KRVN_FUZZ_CHECK(!unit.key || unit.headers || !index.sequenceHeader.empty());
    any_key = any_key || unit.key;
  }
  KRVN_FUZZ_CHECK(at == static_cast<int64_t>(stream.size()));
  KRVN_FUZZ_CHECK(index.largestUnit == largest);
  KRVN_FUZZ_CHECK((index.KeyUnitAt(0) >= 0) == any_key);
  const auto& header = index.sequenceHeader;
  if (index.codec == EsCodec::kH264) {
    KRVN_FUZZ_CHECK(info.codec == "H.264");
  } else {
    KRVN_FUZZ_CHECK(info.codec == (index.codec == EsCodec::kMpeg2 ? "MPEG-2" : "MPEG-1"));
    // The first sequence header with its extensions, at most 4 KiB.
    KRVN_FUZZ_CHECK(header.size() >= 4 && header.size() <= 4096 && StartCodeAt(header, 0) &&
                    header[3] == 0xB3);
  }
  KRVN_FUZZ_CHECK(UnitsOfTheStream(header, stream));
}

void CheckMediaType(const EsIndex& index) {
  CMediaType type;
  KRVN_FUZZ_CHECK(krvn::tools::EsMediaType(index, &type) == S_OK);
  KRVN_FUZZ_CHECK(type.IsValid() && IsEqualGUID(type.majortype, MEDIATYPE_Video));
  KRVN_FUZZ_CHECK(type.pbFormat != nullptr);
  const auto& info = index.info;
  const std::vector<uint8_t>& header = index.sequenceHeader;
  if (index.codec == EsCodec::kMpeg1) {
    KRVN_FUZZ_CHECK(IsEqualGUID(type.subtype, MEDIASUBTYPE_MPEG1Video) &&
                    IsEqualGUID(type.formattype, FORMAT_MPEGVideo));
    const auto* block = reinterpret_cast<const MPEG1VIDEOINFO*>(type.pbFormat);
    KRVN_FUZZ_CHECK(block->cbSequenceHeader == header.size());
    KRVN_FUZZ_CHECK(type.cbFormat == offsetof(MPEG1VIDEOINFO, bSequenceHeader) +
                                         std::max<size_t>(block->cbSequenceHeader, 4));
    KRVN_FUZZ_CHECK(std::equal(header.begin(), header.end(), block->bSequenceHeader));
    KRVN_FUZZ_CHECK(block->hdr.bmiHeader.biWidth == info.width &&
                    block->hdr.bmiHeader.biHeight == info.height);
    KRVN_FUZZ_CHECK(block->hdr.AvgTimePerFrame == index.frameDuration);
    return;
  }
  const bool h264 = index.codec == EsCodec::kH264;
  KRVN_FUZZ_CHECK(IsEqualGUID(type.subtype, h264 ? MEDIASUBTYPE_H264 : MEDIASUBTYPE_MPEG2_VIDEO) &&
                  IsEqualGUID(type.formattype, FORMAT_MPEG2Video));
  const auto* block = reinterpret_cast<const MPEG2VIDEOINFO*>(type.pbFormat);
  // An H.264 decoder takes its parameter sets from the stream: the block carries none.
  KRVN_FUZZ_CHECK(block->cbSequenceHeader == (h264 ? 0 : header.size()));
  KRVN_FUZZ_CHECK(type.cbFormat == offsetof(MPEG2VIDEOINFO, dwSequenceHeader) +
                                       std::max<size_t>(block->cbSequenceHeader, 4));
  const auto* carried = reinterpret_cast<const uint8_t*>(block->dwSequenceHeader);
  KRVN_FUZZ_CHECK(std::equal(carried, carried + block->cbSequenceHeader, header.begin()));
  KRVN_FUZZ_CHECK(block->hdr.bmiHeader.biWidth == info.width &&
                  block->hdr.bmiHeader.biHeight == info.height);
  KRVN_FUZZ_CHECK(block->hdr.AvgTimePerFrame == index.frameDuration);
  KRVN_FUZZ_CHECK(block->dwProfile == DWORD(index.profile) && block->dwLevel == DWORD(index.level));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  krvn::fuzz::PrivateDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // How the reader hands the stream out (the last bytes of the input), then the stream.
  const uint8_t pieces = in.ConsumeIntegral<uint8_t>();
  const uint32_t seed = in.ConsumeIntegral<uint32_t>();
  const bool fails = in.ConsumeIntegralInRange(0, 7) == 0;
  const uint16_t fail_at = in.ConsumeIntegral<uint16_t>();
  const std::vector<uint8_t> stream = in.ConsumeRemainingBytes<uint8_t>();

  Reader whole{stream};
  EsIndex index;
  std::string error;
  const OpenResult result = Index(&whole, &index, &error);
  KRVN_FUZZ_CHECK(whole.ended || result != OpenResult::kOk);  // an index has read it all
  if (result != OpenResult::kOk) {
    KRVN_FUZZ_CHECK(!error.empty());
    KRVN_FUZZ_CHECK(result == OpenResult::kUnreadable || result == OpenResult::kUnsupportedCodec);
  } else {
    CheckIndex(index, stream);
    CheckMediaType(index);
  }

  // Read in other pieces, or failing: the same index, or the read error.
  Reader other{stream, pieces % 64u, seed, fails ? fail_at : SIZE_MAX};
  if (other.largest == 0 && other.fail_at == SIZE_MAX) return 0;
  EsIndex again;
  std::string again_error;
  const OpenResult again_result = Index(&other, &again, &again_error);
  if (other.failed) {
    KRVN_FUZZ_CHECK(again_result == OpenResult::kUnreadable &&
                    again_error == "cannot read the stream");
    return 0;
  }
  KRVN_FUZZ_CHECK(again_result == result && again_error == error);
  if (result == OpenResult::kOk) KRVN_FUZZ_CHECK(SameIndex(index, again));
  return 0;
}
