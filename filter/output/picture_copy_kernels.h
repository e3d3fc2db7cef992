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

#if defined(__x86_64__) || defined(__i386__)
void SplitUVRow_SSE2(const uint8_t* src, uint8_t* u, uint8_t* v, size_t pairs);
void SplitUVRow_AVX2(const uint8_t* src, uint8_t* u, uint8_t* v, size_t pairs);
#endif

}  // namespace krvn::pixel

#endif  // KRVN_FILTER_OUTPUT_PICTURE_COPY_KERNELS_H_
