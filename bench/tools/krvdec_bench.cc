// krvdec as a user runs it, against `ffmpeg -i INPUT -f rawvideo -y /dev/null` on the 1080i
// sample, in the same run: the counter "ratio" is krvdec's wall time over FFmpeg's. And krvdec
// on the board server (krvn-board) against krvdec on the board in process: "ratio" is the
// server's wall time over the in-process one, "cpu_ratio" the processor time of krvdec and the
// server together over that of krvdec alone (steadier on a shared machine).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/board_server_process.h"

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

using krvn::bench::ProcessCpu;

// Processor seconds used by the children waited for so far.
double ChildrenCpu() { return krvn::bench::UsedCpu(RUSAGE_CHILDREN); }

void BM_KrvdecServerVersusInProcess1080i(benchmark::State& state) {
  char dir[] = "/tmp/krvdec_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) return state.SkipWithError("no temporary directory");
  setenv("KRVN_REGISTRY", (std::string(dir) + "/registry.reg").c_str(), 1);
  setenv("KRVN_BOARD_DIR", dir, 1);
  if (Seconds(std::string(KRVREG) + " register " + KRVN_FILTER_PATH + " >/dev/null") < 0) {
    return state.SkipWithError("krvreg register failed");
  }
  pid_t server = -1;
  const unsigned port = krvn::bench::StartBoardServer(&server);
  if (port == 0) return state.SkipWithError("krvn-board did not start");
  const std::string krvdec =
      std::string(KRVDEC) + " " + KRVN_SAMPLES + "/h264-1080i.mkv --quiet >/dev/null";
  const std::string address = "KRVN_BOARD_SERVER=127.0.0.1:" + std::to_string(port) + " ";
  double local = 0, remote = 0, local_cpu = 0, remote_cpu = 0;
  for (auto _ : state) {
    const double cpu0 = ChildrenCpu();
    const double a = Seconds(krvdec);
    const double cpu1 = ChildrenCpu(), server0 = ProcessCpu(server);
    const double b = Seconds(address + krvdec);
    if (a < 0 || b < 0) {
      state.SkipWithError("a decode failed");
      break;
    }
    local += a;
    remote += b;
    local_cpu += cpu1 - cpu0;
    remote_cpu += ChildrenCpu() - cpu1 + ProcessCpu(server) - server0;
    state.SetIterationTime(b);
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::system((std::string("rm -rf ") + dir).c_str());
  state.counters["in_process_s"] = local / state.iterations();
  state.counters["server_s"] = remote / state.iterations();
  state.counters["ratio"] = local > 0 ? remote / local : 0;
  state.counters["cpu_ratio"] = local_cpu > 0 ? remote_cpu / local_cpu : 0;
}
BENCHMARK(BM_KrvdecServerVersusInProcess1080i)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
