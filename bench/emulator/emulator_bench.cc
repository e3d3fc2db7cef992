// The emulated board's picture path against memcpy of the same picture, and how long Stop and
// a seek's flushes take while a stream is being decoded (the time a player waits). CPU times of
// the calling thread: the board's decoding runs on its own threads, and waits cost nothing.
// The program prints the ratios to memcpy at the end.
//
//   emulator_bench [--benchmark_repetitions=5] [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "emulator/control.h"

namespace {

using krvn::emu::ScriptedPicture;

constexpr uint32_t kW = 1920, kH = 1080;

DtsDeviceHandle StartBoard(uint32_t algorithm) {
  DtsDeviceHandle h = 0;
  DtsDeviceOpen(&h, 0);
  DtsOpenDecoder(h, 0);
  DtsSetVideoParams(h, algorithm, 0, 0, 1, 0);
  DtsStartDecoder(h);
  DtsStartCapture(h);
  return h;
}

// An H.264 clip made by the ffmpeg program (once per size and length).
const std::vector<uint8_t>& Stream(const std::string& size, int pictures) {
  static std::map<std::string, std::vector<uint8_t>> clips;
  const std::string key = size + "/" + std::to_string(pictures);
  auto it = clips.find(key);
  if (it != clips.end()) return it->second;
  std::string path = "/tmp/krvn-emulator-bench-" + std::to_string(getpid()) + ".264";
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size +
                    ":rate=30 -frames:v " + std::to_string(pictures) +
                    " -c:v libx264 -pix_fmt yuv420p -f h264 " + path;
  std::vector<uint8_t> out;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), {});
  }
  unlink(path.c_str());
  return clips[key] = out;
}

// A scripted picture goes through the board's copy into a buffer of its own: the cost of a
// picture that is not in the board's layout.
void BM_NoCopyRetrievalCopied1080p(benchmark::State& state) {
  krvn::emu::ResetBoard();
  DtsDeviceHandle h = StartBoard(0);
  ScriptedPicture p;
  p.info.width = kW;
  p.info.height = kH;
  p.format_change = 0;
  p.nv12.assign(size_t{kW} * kH * 3 / 2, 0x40);
  for (auto _ : state) {
    state.PauseTiming();
    krvn::emu::QueuePicture(p);
    state.ResumeTiming();
    ProcOutRecord r{};
    if (DtsProcOutputNoCopy(h, 1000, &r) != 0) state.SkipWithError("no picture");
    benchmark::DoNotOptimize(r.luma);
    DtsReleaseOutputBuffs(h, nullptr, 0);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kW} * kH * 3 / 2);
  DtsDeviceClose(h);
}
BENCHMARK(BM_NoCopyRetrievalCopied1080p)->Unit(benchmark::kMicrosecond);

// A decoded picture is lent as it stands: after a drain, each retrieval lends the last picture
// again, at once on the default board.
void BM_NoCopyRetrievalDecoded1080p(benchmark::State& state) {
  const std::vector<uint8_t>& stream = Stream("1920x1080", 2);
  if (stream.empty()) return state.SkipWithError("ffmpeg could not make the clip");
  krvn::emu::ResetBoard();
  DtsDeviceHandle h = StartBoard(0);
  DtsProcInput(h, stream.data(), static_cast<uint32_t>(stream.size()), 0, 0, 0);
  DtsFlushInput(h, 0);
  ProcOutRecord r{};
  int pictures = 0;
  while (pictures < 2) {  // the format notice, then both pictures
    r = {};
    int32_t s = DtsProcOutputNoCopy(h, 5000, &r);
    if (s == DTS_STS_FMT_CHANGE) continue;
    if (s != 0) return state.SkipWithError("no picture");
    DtsReleaseOutputBuffs(h, nullptr, 0);
    ++pictures;
  }
  for (auto _ : state) {
    r = {};
    if (DtsProcOutputNoCopy(h, 5000, &r) != 0) state.SkipWithError("no repeat");
    benchmark::DoNotOptimize(r.luma);
    DtsReleaseOutputBuffs(h, nullptr, 0);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kW} * kH * 3 / 2);
  DtsDeviceClose(h);
}
BENCHMARK(BM_NoCopyRetrievalDecoded1080p)->Unit(benchmark::kMicrosecond)->Iterations(60);

void BM_Memcpy1080p(benchmark::State& state) {
  std::vector<uint8_t> a(size_t{kW} * kH * 3 / 2, 0x40), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(a.size()));
}
BENCHMARK(BM_Memcpy1080p)->Unit(benchmark::kMicrosecond);

// Feeds the clip over and over while a reader takes every picture; once pictures are coming
// out and the decoder is busy with more input, measures `action`.
template <class Action>
void MeasureWhileStreaming(benchmark::State& state, Action action) {
  const std::vector<uint8_t>& stream = Stream("1280x720", 60);
  if (stream.empty()) return state.SkipWithError("ffmpeg could not make the clip");
  krvn::emu::ResetBoard();
  for (auto _ : state) {
    state.PauseTiming();
    DtsDeviceHandle h = StartBoard(0);
    std::atomic<int> pictures{0};
    std::atomic<bool> feeding{true};
    std::thread reader([h, &pictures] {
      ProcOutRecord r{};
      int32_t s;
      while ((s = DtsProcOutputNoCopy(h, 15000, &r)) != DTS_STS_NOT_OPEN) {
        if (s == 0) {
          ++pictures;
          DtsReleaseOutputBuffs(h, nullptr, 0);
        }
        r = {};
      }
    });
    std::thread feeder([h, &stream, &feeding] {
      size_t sent = 0;
      while (feeding) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(65536, stream.size() - sent));
        int32_t s = DtsProcInput(h, stream.data() + sent, n, 0, 0, 0);
        if (s == DTS_STS_NOT_OPEN) break;
        if (s == 0) {
          sent = (sent + n) % stream.size();
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
    while (pictures < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.ResumeTiming();
    action(h);
    state.PauseTiming();
    feeding = false;
    DtsStopDecoder(h);
    feeder.join();
    reader.join();
    DtsCloseDecoder(h);
    DtsDeviceClose(h);
    state.ResumeTiming();
  }
}

// Wall time: Stop waits for the decoder's threads. Enough rounds for a steady median.
void BM_StopWhileStreaming(benchmark::State& state) {
  MeasureWhileStreaming(state, [](DtsDeviceHandle h) { DtsStopDecoder(h); });
}
BENCHMARK(BM_StopWhileStreaming)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

void BM_SeekFlushWhileStreaming(benchmark::State& state) {
  MeasureWhileStreaming(state, [](DtsDeviceHandle h) {
    DtsFlushInput(h, 2);
    DtsFlushRxCapture(h, 1);
  });
}
BENCHMARK(BM_SeekFlushWhileStreaming)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

// Console output as usual, then each retrieval's CPU time over memcpy's for the same picture.
class RatioReporter : public krvn::bench::TimesReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    printf("\nratios (CPU time / memcpy of the same 1080p picture; below 1 is faster)\n");
    for (const char* name : {"BM_NoCopyRetrievalCopied1080p", "BM_NoCopyRetrievalDecoded1080p"}) {
      const double a = Median(name), b = Median("BM_Memcpy1080p");
      if (a > 0 && b > 0) printf("  %-32s %8.3f\n", name, a / b);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
