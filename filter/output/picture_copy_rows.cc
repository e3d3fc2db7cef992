// Line copies of the picture copies: the reference, the variants this build has, and the choice
// between copies through the cache and streaming copies by the size of the plane.
#include <string.h>

#include "filter/output/picture_copy_kernels.h"

namespace krvn::pixel {

void CopyRow_C(const uint8_t* src, uint8_t* dst, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) dst[i] = src[i];
}

void CopyRow_Memcpy(const uint8_t* src, uint8_t* dst, size_t bytes) { memcpy(dst, src, bytes); }

namespace {

// Below this much, a plane is copied through the cache whatever the core's cache size: the
// renderer's next read of a small picture still finds it there.
constexpr size_t kMinStreamingBytes = 256 * 1024;

}  // namespace

std::span<const CopyRowVariant> CopyRowVariants() {
  static const CopyRowVariant variants[] = {
    {"C", CopyRow_C, true, false},
    {"memcpy", CopyRow_Memcpy, true, false},
#if defined(__x86_64__) || defined(__i386__)
    {"SSE2-stream", CopyRow_SSE2_Stream, CpuHasSse2(), true},
    {"AVX2-stream", CopyRow_AVX2_Stream, CpuHasAvx2(), true},
#endif
  };
  return variants;
}

const PlaneCopier& BestPlaneCopier() {
  static const PlaneCopier best = [] {
    PlaneCopier copier{CopyRow_Memcpy, CopyRow_Memcpy, false, SIZE_MAX};
    for (const CopyRowVariant& variant : CopyRowVariants()) {
      if (variant.supported && variant.streaming) {
        copier.streaming = variant.row;
        copier.streaming_stores = true;
      }
    }
#if defined(__x86_64__) || defined(__i386__)
    if (copier.streaming_stores) {
      // Downstream allocators rotate a few samples (the filter asks for four): a plane of a
      // quarter of the core's cache has left it by the time its buffer comes round again.
      const size_t cache = CoreCacheBytes();
      copier.streaming_from = cache == 0 ? SIZE_MAX : cache / 4;
      if (copier.streaming_from < kMinStreamingBytes) copier.streaming_from = kMinStreamingBytes;
    }
#endif
    return copier;
  }();
  return best;
}

void CopyPlaneWith(const PlaneCopier& copier, const uint8_t* src, uint64_t src_stride, uint8_t* dst,
                   uint64_t dst_stride, size_t bytes, uint32_t lines) {
  if (bytes == 0 || lines == 0) return;
  if (src_stride == bytes && dst_stride == bytes) {
    bytes *= lines;
    lines = 1;
  }
  const bool streaming = uint64_t{bytes} * lines >= copier.streaming_from;
  const CopyRowFn row = streaming ? copier.streaming : copier.cached;
  for (uint32_t y = 0; y < lines; ++y) row(src + y * src_stride, dst + y * dst_stride, bytes);
#if defined(__x86_64__) || defined(__i386__)
  if (streaming && copier.streaming_stores) StoreFence();
#endif
}

void CopyPlane(const uint8_t* src, uint64_t src_stride, uint8_t* dst, uint64_t dst_stride,
               size_t bytes, uint32_t lines) {
  CopyPlaneWith(BestPlaneCopier(), src, src_stride, dst, dst_stride, bytes, lines);
}

}  // namespace krvn::pixel
