// The no-copy path's picture copies, each beside memcpy of the bytes it writes and beside
// libyuv's routine for the same job, at the output sizes the filter meets (odd widths
// included), into a warm destination (the same buffer every time, in cache) and into cold ones
// (a ring of destinations larger than the last-level cache, as a renderer's buffers are). A third
// reference, memcpy line by line between the same lines, is the floor of any copy that must go
// line by line (a board pitch apart in the source, a sample's stride apart in the destination):
// it shows what the line structure itself costs against one contiguous memcpy. The
// ratios printed at the end compare CPU times within this one run (the median over repetitions
// when asked for them; CPU time, because the machine is shared and wall time counts other
// people's work).
//
//   picture_copy_bench [--benchmark_repetitions=5] [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "filter/output/picture_copy.h"
#include "filter/output/picture_copy_kernels.h"

namespace {

struct Size {
  uint32_t width, height, padding;
  std::string Name() const {
    return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(padding);
  }
};

const Size kSizes[] = {
    {1920, 1080, 0}, {1920, 1080, 128}, {1440, 1080, 480}, {1280, 720, 0},  {720, 480, 0},
    {721, 480, 0},   {1279, 720, 0},    {1441, 1080, 0},   {1919, 1080, 0},
};

enum class Temp { kWarm, kCold };
const char* Name(Temp t) { return t == Temp::kWarm ? "warm" : "cold"; }

// Destinations that are not in any cache: each copy writes the next slot of a ring twice the
// size of the last-level cache (at most 1 GiB), so a slot has long left the cache when it comes
// round again.
class ColdRing {
 public:
  static ColdRing& Get() {
    static ColdRing ring;
    return ring;
  }
  // The next slot of `bytes` bytes, page aligned as an allocator's buffers are.
  uint8_t* Next(size_t bytes) {
    const size_t slot = (bytes + 4095) & ~size_t{4095};
    if (at_ + slot > size_) at_ = 0;
    uint8_t* p = base_ + at_;
    at_ += slot;
    return p;
  }

 private:
  ColdRing() {
    long cache = sysconf(_SC_LEVEL3_CACHE_SIZE);
    if (cache <= 0) cache = 64L << 20;
    size_ = std::min<size_t>(2 * size_t(cache), size_t{1} << 30);
    size_ = std::max<size_t>(size_, 64u << 20);
    storage_.reset(new uint8_t[size_ + 4096]);
    base_ = reinterpret_cast<uint8_t*>((uintptr_t(storage_.get()) + 4095) & ~uintptr_t{4095});
    memset(base_, 0, size_);  // every page mapped before the first measurement
  }
  std::unique_ptr<uint8_t[]> storage_;
  uint8_t* base_ = nullptr;
  size_t size_ = 0, at_ = 0;
};

enum class Out { kNV12, kYV12, kPacked };
const char* Name(Out out) {
  return out == Out::kNV12 ? "NV12" : out == Out::kYV12 ? "YV12" : "Packed";
}

// A library picture and an output sample of one size, filled once.
struct Rig {
  Out out;
  Size size;
  uint32_t pitch, stride;
  std::vector<uint8_t> src_luma, src_chroma, dst_luma, dst_chroma;
  ProcOutRecord picture{}, request{};

  Rig(Out o, Size s) : out(o), size(s) {
    pitch = LibraryLinePitch(s.width);
    stride = s.width + s.padding;
    const size_t bpp = out == Out::kPacked ? 2 : 1;
    src_luma.assign(bpp * pitch * s.height, 0x51);
    dst_luma.assign(bpp * stride * s.height, 0);
    if (out != Out::kPacked) {
      src_chroma.assign(size_t{pitch} * s.height / 2, 0x80);
      dst_chroma.assign(size_t{stride} * s.height / 2, 0);
    }
    for (size_t i = 0; i < src_chroma.size(); ++i) src_chroma[i] = uint8_t(i * 7);
    picture.luma = src_luma.data();
    picture.luma_length = uint32_t(src_luma.size() / 4);
    picture.chroma = src_chroma.data();
    picture.chroma_length = uint32_t(src_chroma.size() / 4);
    picture.packing = out == Out::kPacked ? 1 : 0;
    request.luma = dst_luma.data();
    request.luma_size = uint32_t(dst_luma.size() / 4);
    request.chroma = dst_chroma.data();
    request.chroma_size = uint32_t(dst_chroma.size() / 4);
    request.picture.width = s.width;
    request.picture.height = s.height;
    request.flags = DTS_REQ_SIZE_VALID | (out == Out::kYV12 ? DTS_REQ_YV12 : 0);
    if (s.padding) request.flags |= DTS_REQ_LINE_PADDING, request.line_padding = s.padding;
  }

  // What the copy writes: the picture bytes, not the padding.
  size_t WrittenBytes() const {
    const size_t w = size.width, n = size.height;
    return out == Out::kPacked ? 2 * w * n : w * n + w * (n / 2);
  }

  // Points the request at a fresh slot of the cold ring.
  void ColdDestination() {
    const size_t luma = dst_luma.size(), chroma = dst_chroma.size();
    uint8_t* slot = ColdRing::Get().Next(luma + chroma);
    request.luma = slot;
    request.chroma = slot + luma;
  }

  DtsStatus Copy() {
    switch (out) {
      case Out::kNV12:
        return CopyPlanar420(&request, &picture);
      case Out::kYV12:
        return CopyPlanar420ToYV12(&picture, &request);
      case Out::kPacked:
        return CopyPacked422(&request, &picture);
    }
    return -1;
  }

  // memcpy of each line the copy writes, from the same source lines into the same destination
  // lines (YV12 writes as many chroma bytes as NV12, only split).
  void Lines() {
    const size_t w = size.width, n = size.height;
    // An odd width's last chroma pair is written whole where the line has room.
    const size_t even = std::min<size_t>(w + (w & 1), stride);
    if (out == Out::kPacked) {
      const size_t bytes = 2 * even;
      for (size_t y = 0; y < n; ++y)
        memcpy(request.luma + 2 * y * stride, src_luma.data() + 2 * y * pitch, bytes);
      return;
    }
    for (size_t y = 0; y < n; ++y)
      memcpy(request.luma + y * stride, src_luma.data() + y * pitch, w);
    for (size_t y = 0; y < n / 2; ++y)
      memcpy(request.chroma + y * stride, src_chroma.data() + y * pitch, even);
  }

  // libyuv's routine for the same job, into the request's destination.
  void Libyuv() {
    const int w = int(size.width), n = int(size.height), p = int(pitch), s = int(stride);
    switch (out) {
      case Out::kNV12:
        libyuv::CopyPlane(src_luma.data(), p, request.luma, s, w, n);
        libyuv::CopyPlane(src_chroma.data(), p, request.chroma, s, w, n / 2);
        break;
      case Out::kYV12: {
        uint8_t* v = request.chroma;
        uint8_t* u = v + size_t(s) * n / 4;
        libyuv::NV12ToI420(src_luma.data(), p, src_chroma.data(), p, request.luma, s, u, s / 2, v,
                           s / 2, w, n);
        break;
      }
      case Out::kPacked:
        libyuv::CopyPlane(src_luma.data(), 2 * p, request.luma, 2 * s, 2 * w, n);
        break;
    }
  }
};

void Register(const std::string& name, size_t bytes, std::function<void()> body) {
  benchmark::RegisterBenchmark(name.c_str(), [bytes, body](benchmark::State& state) {
    for (auto _ : state) {
      body();
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  })->Unit(benchmark::kMicrosecond);
}

std::vector<std::unique_ptr<Rig>> g_rigs;
std::vector<std::unique_ptr<std::vector<uint8_t>>> g_buffers;

std::vector<uint8_t>* Buffer(size_t size, uint8_t fill) {
  g_buffers.push_back(std::make_unique<std::vector<uint8_t>>(size, fill));
  return g_buffers.back().get();
}

void RegisterAll() {
  ColdRing::Get();  // filled before the first measurement
  for (const Size& size : kSizes) {
    for (Out out : {Out::kNV12, Out::kYV12, Out::kPacked}) {
      for (Temp temp : {Temp::kWarm, Temp::kCold}) {
        g_rigs.push_back(std::make_unique<Rig>(out, size));
        Rig* rig = g_rigs.back().get();
        const std::string tail =
            std::string("/") + Name(out) + "/" + size.Name() + "/" + Name(temp);
        const size_t bytes = rig->WrittenBytes();
        const bool cold = temp == Temp::kCold;
        Register("ours" + tail, bytes, [rig, cold] {
          if (cold) rig->ColdDestination();
          if (rig->Copy() != 0) abort();
        });
        std::vector<uint8_t>* from = Buffer(bytes, 0x33);
        std::vector<uint8_t>* to = Buffer(cold ? 0 : bytes, 0);
        Register("memcpy" + tail, bytes, [from, to, bytes, cold] {
          memcpy(cold ? ColdRing::Get().Next(bytes) : to->data(), from->data(), bytes);
        });
        Register("libyuv" + tail, bytes, [rig, cold] {
          if (cold) rig->ColdDestination();
          rig->Libyuv();
        });
        Register("lines" + tail, bytes, [rig, cold] {
          if (cold) rig->ColdDestination();
          rig->Lines();
        });
      }
    }
    // The chroma split alone, per kernel, against libyuv's SplitUVPlane.
    Rig* rig = g_rigs[g_rigs.size() - 4].get();  // the warm YV12 rig of this size
    const uint32_t pairs = (size.width + 1) / 2, lines = size.height / 2;
    const std::string tail = std::string("/") + size.Name();
    for (const auto& variant : krvn::pixel::SplitUVVariants()) {
      if (!variant.supported) continue;
      auto row = variant.row;
      Register(std::string("split-") + variant.name + tail, size_t{2} * pairs * lines,
               [rig, row, pairs, lines] {
                 uint8_t* v = rig->dst_chroma.data();
                 uint8_t* u = v + size_t{rig->stride} * rig->size.height / 4;
                 // Contiguous lines go in one call, as CopyPlanar420ToYV12 (and libyuv) do.
                 if (rig->pitch == 2 * pairs && rig->stride / 2 == pairs) {
                   row(rig->src_chroma.data(), u, v, size_t{pairs} * lines);
                   return;
                 }
                 for (uint32_t y = 0; y < lines; ++y) {
                   row(rig->src_chroma.data() + size_t{y} * rig->pitch, u + y * (rig->stride / 2),
                       v + y * (rig->stride / 2), pairs);
                 }
               });
    }
    Register("split-libyuv" + tail, size_t{2} * pairs * lines, [rig, pairs, lines] {
      uint8_t* v = rig->dst_chroma.data();
      uint8_t* u = v + size_t{rig->stride} * rig->size.height / 4;
      libyuv::SplitUVPlane(rig->src_chroma.data(), int(rig->pitch), u, int(rig->stride / 2), v,
                           int(rig->stride / 2), int(pairs), int(lines));
    });
  }
}

// Console output as usual, then the ratios of each routine to its references.
class RatioReporter : public krvn::bench::TimesReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    printf("\nratios (time / reference time; below 1 is faster)\n");
    printf("  %-30s %11s %11s %11s %11s %11s %11s\n", "case", "memcpy warm", "libyuv warm",
           "lines warm", "memcpy cold", "libyuv cold", "lines cold");
    for (const Size& size : kSizes) {
      for (Out out : {Out::kNV12, Out::kYV12, Out::kPacked}) {
        const std::string tail = std::string("/") + Name(out) + "/" + size.Name();
        if (Median("ours" + tail + "/warm") == 0 && Median("ours" + tail + "/cold") == 0) continue;
        printf("  %-30s", ("ours" + tail).c_str());
        for (Temp temp : {Temp::kWarm, Temp::kCold}) {
          const std::string t = tail + "/" + Name(temp);
          printf(" %11.3f %11.3f %11.3f", Ratio("ours" + t, "memcpy" + t),
                 Ratio("ours" + t, "libyuv" + t), Ratio("ours" + t, "lines" + t));
        }
        printf("\n");
      }
    }
    for (const Size& size : kSizes) {
      for (const auto& variant : krvn::pixel::SplitUVVariants()) {
        const std::string name = std::string("split-") + variant.name + "/" + size.Name();
        if (!variant.supported || Median(name) == 0) continue;
        printf("  %-34s / split-libyuv %6.3f\n", name.c_str(),
               Ratio(name, "split-libyuv/" + size.Name()));
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterAll();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
