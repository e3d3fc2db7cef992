// Whole-plane pixel moves of the picture writer: one call per plane instead of a loop per line.
// Linux builds run them on libyuv; builds without it (Windows) on the portable loops of
// plane_ops_portable.cc, which split chroma with the decoder's own kernels, with the same
// results byte for byte. Strides are in bytes.
#ifndef KRVN_TOOLS_FILTERS_PLANE_OPS_H_
#define KRVN_TOOLS_FILTERS_PLANE_OPS_H_

#include <cstddef>
#include <cstdint>

namespace krvn::tools::planes {

// `rows` lines of `bytes` bytes.
void Copy(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, int bytes,
          int rows);
// Interleaved pairs (U V U V ...) into a U and a V plane: `pairs` pairs a line.
void SplitPairs(const uint8_t* src, size_t srcStride, uint8_t* u, size_t uStride, uint8_t* v,
                size_t vStride, int pairs, int rows);
// Packed 4:2:2 (YUY2: Y U Y V, else UYVY: U Y V Y) into planes: `pairs` macropixels a line.
void UnpackPacked(bool yuy2, const uint8_t* src, size_t srcStride, uint8_t* y, size_t yStride,
                  uint8_t* u, size_t uStride, uint8_t* v, size_t vStride, int pairs, int rows);

}  // namespace krvn::tools::planes

#endif  // KRVN_TOOLS_FILTERS_PLANE_OPS_H_
