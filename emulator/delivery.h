// Delivery of one board picture (a frame or one field of it) to the host: written into the
// caller's buffers (copy retrieval) or into a board buffer lent to the caller (no-copy
// retrieval, with the line-number marker, the picture information block and the user-data
// records behind the picture).
//
// Pure functions over their arguments; the decoder calls them under its lock.
#ifndef KRVN_EMULATOR_DELIVERY_H_
#define KRVN_EMULATOR_DELIVERY_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "devicelib/krvDIL.h"
#include "emulator/engine.h"

namespace krvn::emu {

// Which part of a picture one retrieval hands out.
struct PictureView {
  const EnginePicture* picture = nullptr;
  int field = -1;  // -1 the whole frame, 0 the top field, 1 the bottom field
  // Luma lines that this view shows (frame: the displayed height; field: half of it). The
  // no-copy marker names this line.
  uint32_t DisplayLines() const;
  uint32_t DataLines() const;  // luma lines available, >= DisplayLines
  const uint8_t* Luma(uint32_t line) const;
  const uint8_t* Chroma(uint32_t line) const;
  // Chroma lines of the view: a field has every second chroma line of the picture, the top
  // field one more than the bottom field when the picture has an odd number.
  uint32_t ChromaLines() const;
};

// A board buffer lent by a no-copy retrieval.
struct BoardBuffer {
  std::vector<uint8_t> luma, chroma;
};

// Copies `view` into the buffers of `record` as its flags and sizes ask. Returns 0, or 3 for a
// missing address, 8 when the picture does not fit the buffer sizes, 15 when the request asks
// for more picture than there is. Nothing is written unless 0 is returned.
int32_t CopyToHost(const PictureView& view, uint8_t packing, ProcOutRecord* record);

// Lays `view` out in `buffer` the way the board's output memory holds it and points `record`
// at it. `info` is updated with the words the block carries (marker bytes, user-data words).
// Returns 0 or 15 (wider than the board's output memory).
int32_t LayOutInBoardBuffer(const PictureView& view, uint8_t packing, uint32_t word0,
                            const std::vector<uint8_t>& captions, PictureInfo* info,
                            BoardBuffer* buffer, ProcOutRecord* record);

// Fills the record's caption triplets from stream cc_data triplets (0xFF, byte 1, byte 2).
void PutCaptionTriplets(const std::vector<uint8_t>& captions, ProcOutRecord* record);

uint32_t NoCopyPitch(uint32_t width);

// The picture the board delivers when capture runs without input. With `healthy` its no-copy
// luma and chroma data have the utility's expected checksum.
std::shared_ptr<const EnginePicture> MakeIdlePicture(bool healthy);

}  // namespace krvn::emu

#endif  // KRVN_EMULATOR_DELIVERY_H_
