// How the board lays out what it lends in no-copy retrieval, for the board itself and for
// anyone who reads its memory the way the host does: the line pitch of its buffers (the rule
// itself is the device library's, which the host reads too), and the big-endian words of its
// marker and information block.
#ifndef KRVN_EMULATOR_BOARD_LAYOUT_H_
#define KRVN_EMULATOR_BOARD_LAYOUT_H_

#include <cstdint>

#include "devicelib/line_pitch.h"

namespace krvn::emu {

// The line pitch of the buffer a picture `width` pixels wide is lent in.
inline uint32_t NoCopyPitch(uint32_t width) { return board::LinePitch(width); }

inline void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

inline uint32_t GetBe32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace krvn::emu

#endif  // KRVN_EMULATOR_BOARD_LAYOUT_H_
