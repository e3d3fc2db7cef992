// The line pitch of the buffers the board lends in no-copy retrieval, for the board that lays
// its pictures out at it and for the host that reads them.
#ifndef KRVN_DEVICELIB_LINE_PITCH_H_
#define KRVN_DEVICELIB_LINE_PITCH_H_

#include <cstdint>

namespace krvn::board {

// The board's buffers come in three line pitches (bytes of luma, and of interleaved chroma, a
// line); a picture takes the smallest that holds its width.
inline constexpr uint32_t kLinePitches[] = {720, 1280, 1920};
// The widest picture a lent buffer carries.
inline constexpr uint32_t kMaxLinePitch = 1920;

// The pitch of a picture `width` pixels wide; kMaxLinePitch for anything wider.
constexpr uint32_t LinePitch(uint32_t width) {
  for (uint32_t pitch : kLinePitches)
    if (width <= pitch) return pitch;
  return kMaxLinePitch;
}

}  // namespace krvn::board

#endif  // KRVN_DEVICELIB_LINE_PITCH_H_
