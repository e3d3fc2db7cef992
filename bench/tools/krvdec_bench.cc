// krvdec as a user runs it, against `ffmpeg -i INPUT -f rawvideo -y /dev/null` on the 1080i
// sample, in the same run: the counter "ratio" is krvdec's wall time over FFmpeg's.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

double Seconds(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_KrvdecVersusFfmpeg1080i(benchmark::State& state) {
  char dir[] = "/tmp/krvdec_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) return state.SkipWithError("no temporary directory");
  setenv("KRVN_REGISTRY", (std::string(dir) + "/registry.reg").c_str(), 1);
  setenv("KRVN_BOARD_DIR", dir, 1);
  const std::string input = std::string(KRVN_SAMPLES) + "/h264-1080i.mkv";
  if (Seconds(std::string(KRVREG) + " register " + KRVN_FILTER_PATH + " >/dev/null") < 0) {
    return state.SkipWithError("krvreg register failed");
  }
  const std::string ffmpeg = "ffmpeg -v error -nostdin -i " + input + " -f rawvideo -y /dev/null";
  double ours = 0, reference = 0;
  for (auto _ : state) {
    const double a = Seconds(std::string(KRVDEC) + " " + input + " --quiet >/dev/null");
    const double b = Seconds(ffmpeg);
    if (a < 0 || b < 0) return state.SkipWithError("a decode failed");
    ours += a;
    reference += b;
    state.SetIterationTime(a);
  }
  state.counters["krvdec_s"] = ours / state.iterations();
  state.counters["ffmpeg_s"] = reference / state.iterations();
  state.counters["ratio"] = reference > 0 ? ours / reference : 0;
}
BENCHMARK(BM_KrvdecVersusFfmpeg1080i)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
