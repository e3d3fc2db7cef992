// x86 kernels: chroma split and streaming line copies. Each function carries its own target
// attribute so that the shipped build needs no CPU-wide flags; BestSplitUVRow and
// BestPlaneCopier only hand out what the CPU reports it runs.
#include "filter/output/picture_copy_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>
#include <string.h>

namespace krvn::pixel {

namespace {

// One block of 16 pairs: Cb bytes are the low halves of the 16-bit lanes, Cr the high halves.
__attribute__((target("sse2"))) inline void Split16(const uint8_t* src, uint8_t* u, uint8_t* v) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
  __asm__("" : "+x"(a), "+x"(b));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(u),
                   _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(v),
                   _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
}

// One block of 32 pairs. Packing works per 128-bit lane; the permute puts the quarters in order.
__attribute__((target("avx2"))) inline void Split32(const uint8_t* src, uint8_t* u, uint8_t* v) {
  const __m256i low = _mm256_set1_epi16(0x00FF);
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32));
  // Keeps each source vector to one load: folded into both of its uses, it would be loaded twice.
  __asm__("" : "+x"(a), "+x"(b));
  __m256i cb = _mm256_packus_epi16(_mm256_and_si256(a, low), _mm256_and_si256(b, low));
  __m256i cr = _mm256_packus_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(u), _mm256_permute4x64_epi64(cb, 0xD8));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(v), _mm256_permute4x64_epi64(cr, 0xD8));
}

}  // namespace

// A row that is not a whole number of blocks ends with one more block taken flush with its end,
// overlapping the one before: rewriting a few bytes is cheaper than a scalar tail.
__attribute__((target("sse2"))) void SplitUVRow_SSE2(const uint8_t* src, uint8_t* u, uint8_t* v,
                                                     size_t pairs) {
  if (pairs < 16) {
    SplitUVRow_C(src, u, v, pairs);
    return;
  }
  size_t i = 0;
  for (; i + 16 <= pairs; i += 16) Split16(src + 2 * i, u + i, v + i);
  if (i < pairs) Split16(src + 2 * (pairs - 16), u + pairs - 16, v + pairs - 16);
}

__attribute__((target("avx2"))) void SplitUVRow_AVX2(const uint8_t* src, uint8_t* u, uint8_t* v,
                                                     size_t pairs) {
  if (pairs < 32) {
    SplitUVRow_SSE2(src, u, v, pairs);
    return;
  }
  size_t i = 0;
  for (; i + 64 <= pairs; i += 64) {
    Split32(src + 2 * i, u + i, v + i);
    Split32(src + 2 * i + 64, u + i + 32, v + i + 32);
  }
  if (i + 32 <= pairs) {
    Split32(src + 2 * i, u + i, v + i);
    i += 32;
  }
  if (i < pairs) Split32(src + 2 * (pairs - 32), u + pairs - 32, v + pairs - 32);
}

// Streaming stores pay only for whole cache lines: a line written partly by them and partly by
// ordinary stores is written to memory twice. So the bytes up to the destination's first line
// boundary and those after its last whole line go the ordinary way; a line too short to hold a
// whole cache line goes the ordinary way altogether.
constexpr size_t kCacheLine = 64;

__attribute__((target("sse2"))) void CopyRow_SSE2_Stream(const uint8_t* src, uint8_t* dst,
                                                         size_t bytes) {
  const size_t head =
      (kCacheLine - (reinterpret_cast<uintptr_t>(dst) & (kCacheLine - 1))) & (kCacheLine - 1);
  if (bytes < head + kCacheLine) {
    memcpy(dst, src, bytes);
    return;
  }
  memcpy(dst, src, head);
  size_t i = head;
  for (; i + kCacheLine <= bytes; i += kCacheLine) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 48), d);
  }
  memcpy(dst + i, src + i, bytes - i);
}

__attribute__((target("avx2"))) void CopyRow_AVX2_Stream(const uint8_t* src, uint8_t* dst,
                                                         size_t bytes) {
  const size_t head =
      (kCacheLine - (reinterpret_cast<uintptr_t>(dst) & (kCacheLine - 1))) & (kCacheLine - 1);
  if (bytes < head + kCacheLine) {
    memcpy(dst, src, bytes);
    return;
  }
  memcpy(dst, src, head);
  size_t i = head;
  for (; i + 2 * kCacheLine <= bytes; i += 2 * kCacheLine) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 64));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 96));
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i), a);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i + 32), b);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i + 64), c);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i + 96), d);
  }
  if (i + kCacheLine <= bytes) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i), a);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i + 32), b);
    i += kCacheLine;
  }
  memcpy(dst + i, src + i, bytes - i);
}

__attribute__((target("sse2"))) void StoreFence() { _mm_sfence(); }

bool CpuHasSse2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse2");
}

bool CpuHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

size_t CoreCacheBytes() {
  unsigned eax, ebx, ecx, edx;
  // Deterministic cache parameters (Intel): one sub-leaf per cache until a null type.
  if (__get_cpuid_max(0, nullptr) >= 4) {
    for (unsigned sub = 0; sub < 16; ++sub) {
      __cpuid_count(4, sub, eax, ebx, ecx, edx);
      if ((eax & 0x1F) == 0) break;
      if (((eax >> 5) & 0x7) != 2) continue;
      const size_t ways = (ebx >> 22) + 1, partitions = ((ebx >> 12) & 0x3FF) + 1;
      const size_t line = (ebx & 0xFFF) + 1, sets = size_t{ecx} + 1;
      return ways * partitions * line * sets;
    }
  }
  // Extended leaf (AMD and others): L2 size in KiB in the upper half of ECX.
  if (__get_cpuid(0x80000006, &eax, &ebx, &ecx, &edx) && (ecx >> 16) != 0) {
    return size_t{ecx >> 16} * 1024;
  }
  return 0;
}

}  // namespace krvn::pixel

#endif
