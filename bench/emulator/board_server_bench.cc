// 1080p pictures through the board server (krvn-board on this machine) against the board in
// process, in the same run: each iteration decodes the same clip both ways and retrieves every
// picture, as the filter does. The counter "ratio" is the server's time over the in-process
// time; "us_per_picture_*" are the times per picture; "cpu_ratio" compares the processor time
// of this process and the server together with that of this process alone (steadier on a
// shared machine). The clip is flat grey MPEG-2, so that the
// decode itself costs little and the time is the retrieval's.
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
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/board_server_process.h"
#include "devicelib/krvDIL.h"

namespace {

constexpr uint32_t kW = 1920, kH = 1080;
constexpr int kPictures = 30;

std::string g_dir;
std::string g_server;  // KRVN_BOARD_SERVER of the server this run started
pid_t g_server_pid = -1;

// Processor seconds used so far by this process, all threads, and by the server.
double OwnCpu() { return krvn::bench::UsedCpu(RUSAGE_SELF); }
double ServerCpu() { return krvn::bench::ProcessCpu(g_server_pid); }

const std::vector<uint8_t>& Clip() {
  static std::vector<uint8_t> bytes = [] {
    std::string path = g_dir + "/grey.m2v";
    std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i color=gray:size=1920x1080:rate=30 "
        "-frames:v " +
        std::to_string(kPictures) + " -c:v mpeg2video -q:v 31 -f mpeg2video " + path;
    std::vector<uint8_t> out;
    if (std::system(cmd.c_str()) == 0) {
      std::ifstream in(path, std::ios::binary);
      out.assign(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }();
  return bytes;
}

// Decodes the clip and retrieves every picture; returns the seconds taken, or -1.
double DecodeOnce(bool copy, std::vector<uint8_t>& frame) {
  const std::vector<uint8_t>& clip = Clip();
  auto start = std::chrono::steady_clock::now();
  DtsDeviceHandle h = 0;
  if (DtsDeviceOpen(&h, 0) != 0) return -1;
  DtsOpenDecoder(h, 0);
  DtsSetVideoParams(h, DTS_ALGO_MPEG2, 0, 0, 1, 0);
  DtsStartDecoder(h);
  DtsStartCapture(h);
  for (size_t o = 0; o < clip.size(); o += 65536) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(65536, clip.size() - o));
    while (DtsProcInput(h, clip.data() + o, n, 0, 0, 0) == DTS_STS_BUSY)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  DtsFlushInput(h, 0);
  int pictures = 0;
  while (pictures < kPictures) {
    ProcOutRecord r{};
    int32_t s;
    if (copy) {
      r.luma = frame.data();
      r.luma_size = kW * kH / 4;
      r.chroma = frame.data() + kW * kH;
      r.chroma_size = kW * kH / 8;
      r.picture.width = kW;
      r.picture.height = kH;
      r.flags = DTS_REQ_SIZE_VALID;
      s = DtsProcOutput(h, 5000, &r);
    } else {
      s = DtsProcOutputNoCopy(h, 5000, &r);
      if (s == 0) {
        benchmark::DoNotOptimize(r.luma[0]);
        DtsReleaseOutputBuffs(h, nullptr, 0);
      }
    }
    if (s == 0) ++pictures;
    if (s != 0 && s != DTS_STS_FMT_CHANGE) break;
  }
  DtsDeviceClose(h);
  if (pictures < kPictures) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void ServerVersusInProcess(benchmark::State& state, bool copy) {
  if (Clip().empty()) return state.SkipWithError("ffmpeg could not make the clip");
  if (g_server.empty()) return state.SkipWithError("no board server");
  std::vector<uint8_t> frame(kW * kH * 3 / 2);
  double local = 0, remote = 0, local_cpu = 0, remote_cpu = 0;
  for (auto _ : state) {
    unsetenv("KRVN_BOARD_SERVER");
    const double cpu0 = OwnCpu();
    const double a = DecodeOnce(copy, frame);
    const double cpu1 = OwnCpu(), server0 = ServerCpu();
    setenv("KRVN_BOARD_SERVER", g_server.c_str(), 1);
    const double b = DecodeOnce(copy, frame);
    unsetenv("KRVN_BOARD_SERVER");
    if (a < 0 || b < 0) return state.SkipWithError("a decode failed");
    local += a;
    remote += b;
    local_cpu += cpu1 - cpu0;
    remote_cpu += OwnCpu() - cpu1 + ServerCpu() - server0;
    state.SetIterationTime(b);
  }
  const double n = double(state.iterations()) * kPictures;
  state.counters["us_per_picture_in_process"] = local / n * 1e6;
  state.counters["us_per_picture_server"] = remote / n * 1e6;
  state.counters["ratio"] = local > 0 ? remote / local : 0;
  state.counters["cpu_ratio"] = local_cpu > 0 ? remote_cpu / local_cpu : 0;
}

void BM_NoCopy1080pServerVersusInProcess(benchmark::State& state) {
  ServerVersusInProcess(state, false);
}
BENCHMARK(BM_NoCopy1080pServerVersusInProcess)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

void BM_Copy1080pServerVersusInProcess(benchmark::State& state) {
  ServerVersusInProcess(state, true);
}
BENCHMARK(BM_Copy1080pServerVersusInProcess)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// Starts krvn-board on a board directory of this run; returns its process id.
pid_t StartServer() {
  pid_t pid = -1;
  if (const unsigned port = krvn::bench::StartBoardServer(&pid); port != 0)
    g_server = "127.0.0.1:" + std::to_string(port);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/krvn-board-bench-XXXXXX";
  g_dir = mkdtemp(tmpl);
  setenv("KRVN_BOARD_DIR", g_dir.c_str(), 1);
  pid_t server = g_server_pid = StartServer();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::system(("rm -rf " + g_dir).c_str());
  return 0;
}
