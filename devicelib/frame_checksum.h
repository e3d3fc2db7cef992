// The frame checksum of the board's output DMA test: the board makes its idle frame come out at
// kIdleFrameChecksum, and the diagnostics utility checks the frames it reads back with it.
#ifndef KRVN_DEVICELIB_FRAME_CHECKSUM_H_
#define KRVN_DEVICELIB_FRAME_CHECKSUM_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace krvn::board {

// The checksum of the frame the board delivers when capture starts with no input.
inline constexpr uint32_t kIdleFrameChecksum = 0x7F6740CF;

using ChecksumTable = std::array<uint32_t, 256>;

// The reflected CRC-32 table (polynomial 0xEDB88320): the checksum runs forwards through it,
// and the board's forced tail of the idle frame backwards.
inline constexpr ChecksumTable kFrameChecksumTable = [] {
  ChecksumTable t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    t[i] = c;
  }
  return t;
}();

// The register from `crc` (0 for a frame's start) through `size` bytes, no final inversion.
inline uint32_t FrameChecksum(const uint8_t* data, size_t size, uint32_t crc = 0) {
  for (size_t i = 0; i < size; ++i) crc = (crc >> 8) ^ kFrameChecksumTable[(crc ^ data[i]) & 0xFF];
  return crc;
}

}  // namespace krvn::board

#endif  // KRVN_DEVICELIB_FRAME_CHECKSUM_H_
