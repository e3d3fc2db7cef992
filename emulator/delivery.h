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
#include "emulator/board_layout.h"
#include "emulator/engine.h"

namespace krvn::emu {

// A plane of a picture lent as it stands: the board's marker and information line are written
// into the picture itself, and the luma lines they cover are kept here as they were, for
// anyone who reads the picture meanwhile and to put back when the host gives the plane back.
struct LentPlane {
  std::shared_ptr<EnginePicture> picture;  // none: the buffer holds a copy
  uint32_t plane = 0;
  uint32_t info_line = 0;            // plane line of the information line
  std::vector<uint8_t> first, info;  // plane lines 0 and info_line as they were
};

// Which part of a picture one retrieval hands out.
struct PictureView {
  const EnginePicture* picture = nullptr;
  int field = -1;  // -1 the whole frame, 0 the top field, 1 the bottom field
  // Planes of this picture lent as they stand (by plane), whose covered lines are read from
  // the saved copies.
  const LentPlane* lent[2] = {nullptr, nullptr};
  // Luma lines that this view shows (frame: the displayed height; field: half of it). The
  // no-copy marker names this line.
  uint32_t DisplayLines() const;
  uint32_t DataLines() const;  // luma lines available, >= DisplayLines
  const uint8_t* Luma(uint32_t line) const;
  const uint8_t* Chroma(uint32_t line) const;
  // Chroma lines that this view has: a field of an odd number of lines has one fewer than its
  // luma lines need, as the frame's last chroma line belongs to the other field.
  uint32_t ChromaLines() const;
  // The chroma line that covers luma line `line`, the view's last one below it.
  const uint8_t* ChromaFor(uint32_t line) const;
  // The plane that holds exactly this view's lines, or -1 (a field of a picture stored as a
  // frame, or a frame stored as fields).
  int OwnPlane() const;
};

// A board buffer lent by a no-copy retrieval: a copy of the picture in the board's layout, or
// the picture's own plane.
struct BoardBuffer {
  std::vector<uint8_t> luma, chroma;
  LentPlane in_place;
  // The picture whose chroma lines this buffer lends as they stand beside its own luma copy.
  std::shared_ptr<EnginePicture> chroma_of;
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

// Whether the view's own plane is already in the board's layout (planar, the board's pitch,
// room for the information line), so that it can be lent as it stands.
bool CanLendInPlace(const PictureView& view, uint8_t packing);
// Lends the view's own plane of `picture` as LayOutInBoardBuffer would lay it out, writing the
// marker and the information line into it and keeping what they cover in `buffer->in_place`.
void LendInPlace(const PictureView& view, const std::shared_ptr<EnginePicture>& picture,
                 uint32_t word0, const std::vector<uint8_t>& captions, PictureInfo* info,
                 BoardBuffer* buffer, ProcOutRecord* record);
// Lends the view's own plane as LendInPlace would, but with its luma lines copied into
// `buffer`, which takes the marker and the information line: for a picture whose decoder
// still reads its luma lines (a reference picture decoded in place). The chroma lines, which
// only the board writes, are lent as they stand.
void LendWithLumaCopy(const PictureView& view, const std::shared_ptr<EnginePicture>& picture,
                      uint32_t word0, const std::vector<uint8_t>& captions, PictureInfo* info,
                      BoardBuffer* buffer, ProcOutRecord* record);
// The host has given the buffer back: a plane lent in place gets its lines back.
void GiveBack(BoardBuffer* buffer);

// Fills the record's caption triplets from stream cc_data triplets (0xFF, byte 1, byte 2).
void PutCaptionTriplets(const std::vector<uint8_t>& captions, ProcOutRecord* record);

// The picture the board delivers when capture runs without input. With `healthy` its no-copy
// luma and chroma data have the utility's expected checksum.
std::shared_ptr<EnginePicture> MakeIdlePicture(bool healthy);

}  // namespace krvn::emu

#endif  // KRVN_EMULATOR_DELIVERY_H_
