/*
 * Moves picture rows between buffers of different strides: a plain copy, a split of interleaved
 * chroma pairs and an unpacking of packed 4:2:2 into three planes. No state is kept between calls,
 * and source and destination each advance by their own stride.
 */
#include <cstring>

#include "filter/output/picture_copy_kernels.h"
#include "tools/filters/plane_ops.h"

namespace krvn::tools::planes {

void Copy(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, int bytes,
          int rows) {
  // A negative count would turn into a huge size_t in memcpy.
  if (bytes <= 0) return;
  for (int r = 0; r < rows; ++r) std::memcpy(dst + r * dstStride, src + r * srcStride, bytes);
}

// The decoder's own chroma split, the fastest this CPU runs.
void SplitPairs(const uint8_t* src, size_t srcStride, uint8_t* u, size_t uStride, uint8_t* v,
                size_t vStride, int pairs, int rows) {
  if (pairs <= 0) return;
  const krvn::pixel::SplitUVRowFn split = krvn::pixel::BestSplitUVRow();
  for (int r = 0; r < rows; ++r)
    split(src + r * srcStride, u + r * uStride, v + r * vStride, static_cast<size_t>(pairs));
}

void UnpackPacked(bool yuy2, const uint8_t* src, size_t srcStride, uint8_t* y, size_t yStride,
                  uint8_t* u, size_t uStride, uint8_t* v, size_t vStride, int pairs, int rows) {
  // YUY2 stores Y0 U Y1 V and UYVY stores U Y0 V Y1, so only the two starting offsets differ.
  const int yo = yuy2 ? 0 : 1, co = yuy2 ? 1 : 0;
  for (int r = 0; r < rows; ++r) {
    const uint8_t* s = src + r * srcStride;
    uint8_t* dy = y + r * yStride;
    uint8_t* du = u + r * uStride;
    uint8_t* dv = v + r * vStride;
    for (int x = 0; x < pairs; ++x, s += 4) {
      dy[2 * x] = s[yo], dy[2 * x + 1] = s[yo + 2];
      du[x] = s[co], dv[x] = s[co + 2];
    }
  }
}

}  // namespace krvn::tools::planes
