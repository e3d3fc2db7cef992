// Row kernels of the picture copies, and the hooks tests and benchmarks use to run each variant.
// Not for the output thread: it calls picture_copy.h, which picks the fastest kernel this CPU
// runs, once, on first use.
#ifndef KRVN_FILTER_OUTPUT_PICTURE_COPY_KERNELS_H_
#define KRVN_FILTER_OUTPUT_PICTURE_COPY_KERNELS_H_

#include <stddef.h>
#include <stdint.h>

#include <span>

#include "devicelib/krvDIL.h"

namespace krvn::pixel {

// Splits `pairs` interleaved chroma pairs (Cb, Cr) of `src` into `u` (Cb) and `v` (Cr). Reads
// 2 x pairs bytes, writes `pairs` bytes to each plane; buffers need no alignment and must not
// overlap.
using SplitUVRowFn = void (*)(const uint8_t* src, uint8_t* u, uint8_t* v, size_t pairs);

// The plain reference every faster kernel must match byte for byte.
void SplitUVRow_C(const uint8_t* src, uint8_t* u, uint8_t* v, size_t pairs);

struct SplitUVVariant {
  const char* name;
  SplitUVRowFn row;
  bool supported;  // this CPU runs it
};

// Every variant built in, the reference first, slower before faster.
std::span<const SplitUVVariant> SplitUVVariants();
// The fastest supported variant.
SplitUVRowFn BestSplitUVRow();

// CopyPlanar420ToYV12 with a chosen kernel.
DtsStatus CopyPlanar420ToYV12With(SplitUVRowFn split, const ProcOutRecord* picture,
                                  ProcOutRecord* request);

// Copies `bytes` bytes of one picture line. Buffers need no alignment and must not overlap.
using CopyRowFn = void (*)(const uint8_t* src, uint8_t* dst, size_t bytes);

// The plain reference every faster kernel must match byte for byte.
void CopyRow_C(const uint8_t* src, uint8_t* dst, size_t bytes);
// The C library's copy, line by line: the fastest way into a destination that stays in cache.
void CopyRow_Memcpy(const uint8_t* src, uint8_t* dst, size_t bytes);

struct CopyRowVariant {
  const char* name;
  CopyRowFn row;
  bool supported;  // this CPU runs it
  // Writes whole cache lines around the caches (non-temporal stores): no line of the
  // destination is read first, and the copy does not push the source and other work out of
  // the cache. Such stores are ordered only by a store fence, which CopyPlane issues after the
  // last line.
  bool streaming;
};

// Every variant built in, the reference first.
std::span<const CopyRowVariant> CopyRowVariants();

// How plane copies choose their rows: a plane of at least `streaming_from` bytes goes through
// `streaming` (a renderer's buffer of that size is not in this core's cache, and the copy would
// only push out what is), a smaller one through `cached`.
struct PlaneCopier {
  CopyRowFn cached;
  CopyRowFn streaming;
  bool streaming_stores;  // `streaming` needs the store fence
  size_t streaming_from;
};

// The fastest supported rows of this CPU, and the size from which streaming pays (a quarter of
// the core's own cache, read from the CPU, and at least 256 KiB).
const PlaneCopier& BestPlaneCopier();

// Copies `lines` lines of `bytes` bytes, `src_stride` and `dst_stride` apart (lines that follow
// each other without a gap go in one piece). Issues the store fence when it streamed, so the
// picture is complete for whichever thread gets the buffer next.
void CopyPlane(const uint8_t* src, uint64_t src_stride, uint8_t* dst, uint64_t dst_stride,
               size_t bytes, uint32_t lines);
void CopyPlaneWith(const PlaneCopier& copier, const uint8_t* src, uint64_t src_stride, uint8_t* dst,
                   uint64_t dst_stride, size_t bytes, uint32_t lines);

#if defined(__x86_64__) || defined(__i386__)
// What this CPU runs, asked once for every kernel table.
bool CpuHasSse2();
bool CpuHasAvx2();
void CopyRow_SSE2_Stream(const uint8_t* src, uint8_t* dst, size_t bytes);
void CopyRow_AVX2_Stream(const uint8_t* src, uint8_t* dst, size_t bytes);
void StoreFence();
// Bytes of this core's own (level 2) cache as the CPU reports it, 0 when it does not say.
size_t CoreCacheBytes();
void SplitUVRow_SSE2(const uint8_t* src, uint8_t* u, uint8_t* v, size_t pairs);
void SplitUVRow_AVX2(const uint8_t* src, uint8_t* u, uint8_t* v, size_t pairs);
#endif

}  // namespace krvn::pixel

#endif  // KRVN_FILTER_OUTPUT_PICTURE_COPY_KERNELS_H_
