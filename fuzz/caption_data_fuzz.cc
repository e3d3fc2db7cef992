// Caption extraction: arbitrary bytes as the marker line behind a no-copy picture (the 128-byte
// information block, then the user-data records), exactly one line long so that any read past
// it is caught. The first byte picks how the line is handed over: its whole length as the
// pitch, or one of the library's pitches over a line cut short where the input is shorter.
#include <cstring>
#include <vector>

#include "devicelib/line_pitch.h"
#include "filter/output/caption_extract.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t choice = data[0];
  ++data, --size;
  uint32_t pitch = static_cast<uint32_t>(size);
  if (choice % 4 != 3) pitch = krvn::board::kLinePitches[choice % 4];
  // The line as the board lends it: `pitch` readable bytes, the input first, zeros after.
  std::vector<uint8_t> line(pitch);
  if (pitch > 0 && size > 0) std::memcpy(line.data(), data, size < pitch ? size : pitch);

  ProcOutRecord record;
  std::memset(&record, 0xA5, sizeof(record));
  ExtractCaptionData(pitch, &record, line.empty() ? nullptr : line.data());

  KRVN_FUZZ_CHECK(record.caption_count % 3 == 0);
  KRVN_FUZZ_CHECK(record.caption_count <= kMaxCaptionBytes);
  for (uint32_t i = 0; i < record.caption_count; i += 3)
    KRVN_FUZZ_CHECK(record.captions[i] == 0xFF);
  for (size_t i = record.caption_count; i < sizeof(record.captions); ++i)
    KRVN_FUZZ_CHECK(record.captions[i] == 0);
  // A line without room behind the block carries no captions.
  if (pitch <= 128 + 4) KRVN_FUZZ_CHECK(record.caption_count == 0);
  return 0;
}
