// No-copy retrieval of a 1080p picture against memcpy of the same bytes, and how long Stop and
// a seek's flushes take while a stream is being decoded (the time a player waits).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

void BM_NoCopyRetrieval1080p(benchmark::State& state) {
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
BENCHMARK(BM_NoCopyRetrieval1080p)->Unit(benchmark::kMicrosecond);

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

std::vector<uint8_t> Stream() {
  static std::vector<uint8_t> bytes = [] {
    std::string path = "/tmp/krvn-emulator-bench-" + std::to_string(getpid()) + ".264";
    std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 "
        "-frames:v 60 -c:v libx264 -f h264 " +
        path;
    std::vector<uint8_t> out;
    if (std::system(cmd.c_str()) == 0) {
      std::ifstream in(path, std::ios::binary);
      out.assign(std::istreambuf_iterator<char>(in), {});
    }
    unlink(path.c_str());
    return out;
  }();
  return bytes;
}

// Streams until pictures are coming out and the board is busy, then measures `action`.
template <class Action>
void MeasureWhileStreaming(benchmark::State& state, Action action) {
  std::vector<uint8_t> stream = Stream();
  if (stream.empty()) return state.SkipWithError("ffmpeg could not make the clip");
  krvn::emu::ResetBoard();
  for (auto _ : state) {
    state.PauseTiming();
    DtsDeviceHandle h = StartBoard(0);
    std::thread reader([h] {
      ProcOutRecord r{};
      while (DtsProcOutputNoCopy(h, 15000, &r) != DTS_STS_NOT_OPEN) {
        DtsReleaseOutputBuffs(h, nullptr, 0);
        r = {};
      }
    });
    size_t sent = 0;
    while (sent < stream.size() / 2) {
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(65536, stream.size() - sent));
      if (DtsProcInput(h, stream.data() + sent, n, 0, 0, 0) == 0)
        sent += n;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.ResumeTiming();
    action(h);
    state.PauseTiming();
    DtsStopDecoder(h);
    reader.join();
    DtsCloseDecoder(h);
    DtsDeviceClose(h);
    state.ResumeTiming();
  }
}

void BM_StopWhileStreaming(benchmark::State& state) {
  MeasureWhileStreaming(state, [](DtsDeviceHandle h) { DtsStopDecoder(h); });
}
BENCHMARK(BM_StopWhileStreaming)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SeekFlushWhileStreaming(benchmark::State& state) {
  MeasureWhileStreaming(state, [](DtsDeviceHandle h) {
    DtsFlushInput(h, 2);
    DtsFlushRxCapture(h, 1);
  });
}
BENCHMARK(BM_SeekFlushWhileStreaming)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
