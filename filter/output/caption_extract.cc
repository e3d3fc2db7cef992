#include "filter/output/caption_extract.h"

#include <string.h>

namespace {

constexpr uint32_t kBlockBytes = 128;
constexpr uint32_t kRecordHeaderBytes = 4;
constexpr uint8_t kEndOfList = 0x75;

// The ways caption data is introduced in user data: the bytes that must stand at a position
// (each signature's following "GA94", and the type byte of the B2 form, included), where its
// count byte is, and where its first triplet starts. The "GA94" forms carry ATSC cc_data, whose
// triplets also hold DTVCC data, the second field's pairs and padding: `field1_only` keeps
// their Line 21 field 1 pairs alone, the only pairs a Line 21 decoder downstream can read.
struct Signature {
  uint8_t bytes[20];
  uint32_t length;
  uint32_t count_at;
  uint32_t first_at;
  bool field1_only;
};

constexpr Signature kSignatures[] = {
    {{0x43, 0x43, 0x01, 0xF8}, 4, 4, 5, false},
    {{0x17, 0xEE, 0x8C, 0x60, 0xF8, 0x4D, 0x11, 0xD9, 0x8C, 0xD6,
      0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66, 0x47, 0x41, 0x39, 0x34},
     20,
     20,
     22,
     true},
    {{0x48, 0x44, 0x4D, 0x56, 0x47, 0x41, 0x39, 0x34}, 8, 8, 10, true},
    {{0xB2, 0x47, 0x41, 0x39, 0x34, 0x03}, 6, 6, 8, true},
};

// The first byte of a cc_data triplet: marker bits, cc_valid (bit 2) and cc_type (bits 0-1,
// 0 for Line 21 field 1).
bool IsValidField1(uint8_t first) { return (first & 0x07) == 0x04; }

}  // namespace

void ExtractCaptionData(uint32_t linePitch, ProcOutRecord* record, const uint8_t* block) {
  memset(record->captions, 0, sizeof(record->captions));
  uint32_t count = 0;
  if (block == nullptr || linePitch <= kBlockBytes) {
    record->caption_count = 0;
    return;
  }
  const uint8_t* area = block + kBlockBytes;
  const uint64_t area_length = linePitch - kBlockBytes;
  uint64_t offset = 0;
  bool full = false;
  while (!full && offset + kRecordHeaderBytes <= area_length) {
    const uint8_t* header = area + offset;
    const uint32_t length = uint32_t{header[0]} << 8 | header[1];
    if (header[3] == kEndOfList || length == 0) break;
    const uint64_t padded = (uint64_t{length} + 3) & ~uint64_t{3};
    // A record running past the line is cut short or corrupt: none of it is read.
    if (offset + kRecordHeaderBytes + padded > area_length) break;
    const uint64_t payload = offset + kRecordHeaderBytes;
    for (uint64_t i = 0; i + 4 < padded; ++i) {
      const uint64_t at = payload + i;
      const Signature* match = nullptr;
      for (const Signature& signature : kSignatures) {
        if (at + signature.count_at < area_length &&
            memcmp(area + at, signature.bytes, signature.length) == 0) {
          match = &signature;
          break;
        }
      }
      if (match == nullptr) continue;
      const uint32_t triplets = area[at + match->count_at] & 0x1F;
      for (uint32_t t = 0; t < triplets; ++t) {
        const uint64_t source = at + match->first_at + 3 * uint64_t{t};
        if (source + 3 > area_length) break;
        if (match->field1_only && !IsValidField1(area[source])) continue;
        if (count + 3 > kMaxCaptionBytes) {
          full = true;
          break;
        }
        record->captions[count] = 0xFF;
        record->captions[count + 1] = area[source + 1];
        record->captions[count + 2] = area[source + 2];
        count += 3;
      }
      break;
    }
    offset = payload + padded;
  }
  record->caption_count = count;
}
