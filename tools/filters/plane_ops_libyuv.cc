/*
 * Each plane move becomes a single libyuv call, with strides narrowed to int, so they must fit
 * one.
 */
#include <libyuv/planar_functions.h>

#include "tools/filters/plane_ops.h"

namespace krvn::tools::planes {

void Copy(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, int bytes,
          int rows) {
  // libyuv takes a negative height as a request to flip the image, so such counts stop here.
  if (bytes <= 0 || rows <= 0) return;
  libyuv::CopyPlane(src, int(srcStride), dst, int(dstStride), bytes, rows);
}

void SplitPairs(const uint8_t* src, size_t srcStride, uint8_t* u, size_t uStride, uint8_t* v,
                size_t vStride, int pairs, int rows) {
  if (pairs <= 0 || rows <= 0) return;
  libyuv::SplitUVPlane(src, int(srcStride), u, int(uStride), v, int(vStride), pairs, rows);
}

void UnpackPacked(bool yuy2, const uint8_t* src, size_t srcStride, uint8_t* y, size_t yStride,
                  uint8_t* u, size_t uStride, uint8_t* v, size_t vStride, int pairs, int rows) {
  // libyuv counts width in pixels, two per macropixel: 4 pairs pass 8, reading 16 bytes a line and
  // writing 8 Y, 4 U and 4 V.
  if (pairs <= 0 || rows <= 0) return;
  (yuy2 ? libyuv::YUY2ToI422 : libyuv::UYVYToI422)(src, int(srcStride), y, int(yStride), u,
                                                   int(uStride), v, int(vStride), 2 * pairs, rows);
}

}  // namespace krvn::tools::planes
