// Caption byte pairs out of the user data the board leaves behind a no-copy picture.
//
// Caller: ProcessOutputNoCopy on the output thread, after a picture was copied. Keeps no state,
// takes no lock. Global namespace, beside the other picture-path entry points.
#ifndef KRVN_FILTER_OUTPUT_CAPTION_EXTRACT_H_
#define KRVN_FILTER_OUTPUT_CAPTION_EXTRACT_H_

#include <stdint.h>

#include "devicelib/krvDIL.h"

// Most caption bytes a record carries: whole triplets only.
constexpr uint32_t kMaxCaptionBytes = sizeof(ProcOutRecord::captions) / 3 * 3;

// Fills the record's caption area and byte count with FF-led triplets from the user-data records
// that follow the 128-byte picture information block at `block`, up to the end of its line
// (`linePitch` bytes from `block`, all of which must be readable). Records and triplets reaching
// past the line are not read; triplets beyond the caption area are dropped. Of ATSC cc_data (the
// "GA94" forms) only the valid Line 21 field 1 pairs are kept.
void ExtractCaptionData(uint32_t linePitch, ProcOutRecord* record, const uint8_t* block);

#endif  // KRVN_FILTER_OUTPUT_CAPTION_EXTRACT_H_
