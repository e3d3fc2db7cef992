// The board server (krvn-board) and the library's client mode: every test starts a server of
// its own on a port the system picks, with a board directory of its own, and compares what the
// calls give through it with what they give on the board in this process.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/auth.h"
#include "emulator/board_layout.h"
#include "emulator/calls.h"
#include "emulator/control.h"
#include "emulator/helper_process_test.h"
#include "emulator/host.h"
#include "emulator/protocol.h"
#include "tests/support/support.h"

namespace krvn::emu {
namespace {

using Bytes = std::vector<uint8_t>;
using krvn::testing::kWaitDeadline;
using krvn::testing::ReadFile;
using krvn::testing::WaitUntil;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One krvn-board process with its own board directory, optional profile and journal.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& profile = "") {
    if (!profile.empty()) std::ofstream(dir_ + "/board.profile") << profile;
    Start(0);
  }
  // Starts the server again on the same port and board directory.
  void Restart() {
    Stop(SIGKILL);
    Start(port_);
  }
  ~ServerProcess() {
    if (pid_ > 0) Stop(SIGKILL);
  }
  // Stops the server (SIGSTOP) and returns once it has stopped.
  void Pause() {
    kill(pid_, SIGSTOP);
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, WUNTRACED), pid_);
    EXPECT_TRUE(WIFSTOPPED(status)) << status;
  }
  // Signals the server and returns its wait status.
  int Stop(int signal) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_) + "," + TokenFile(); }
  std::string TokenFile() const { return dir_ + "/" + wire::kTokenFile; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  std::string Log() const { return ReadFile(dir_ + "/server.log"); }
  std::vector<std::string> Journal() const { return Lines(ReadFile(dir_ + "/journal.txt")); }
  // Retrievals waiting in the server's board now, read from its statistics block.
  uint32_t RetrievalsWaiting() const {
    std::ifstream stats(dir_ + "/stats.bin", std::ios::binary);
    uint32_t waiting = 0;
    stats.seekg(offsetof(SharedStats, retrievals_waiting));
    stats.read(reinterpret_cast<char*>(&waiting), sizeof(waiting));
    return waiting;
  }
  // Until a retrieval waits in the server's board: the call is inside the board, not on its
  // way there.
  ::testing::AssertionResult AwaitRetrieval() const {
    return WaitUntil([this] { return RetrievalsWaiting() > 0; }, kWaitDeadline,
                     "a retrieval to wait in the server's board");
  }

 private:
  void Start(uint16_t port) {
    std::vector<std::string> env = {"KRVN_BOARD_DIR=" + dir_,
                                    "KRVN_BOARD_JOURNAL=" + dir_ + "/journal.txt"};
    if (access((dir_ + "/board.profile").c_str(), F_OK) == 0)
      env.push_back("KRVN_BOARD=" + dir_ + "/board.profile");
    for (char** e = environ; *e; ++e) {
      std::string var = *e;
      if (var.rfind("KRVN_BOARD", 0) != 0) env.push_back(var);
    }
    std::vector<char*> envp;
    for (auto& var : env) envp.push_back(var.data());
    envp.push_back(nullptr);
    std::string log = dir_ + "/server.log", port_text = std::to_string(port);
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // The server goes with the test, and holds none of the test's descriptors.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], 1);
      dup2(open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600), 2);
      dup2(open("/dev/null", O_RDONLY), 0);
      close_range(3, ~0u, 0);
      char* argv[] = {const_cast<char*>(KRVN_BOARD_SERVER_PROGRAM), const_cast<char*>("--port"),
                      port_text.data(), nullptr};
      execve(KRVN_BOARD_SERVER_PROGRAM, argv, envp.data());
      _exit(127);
    }
    close(out[1]);
    FILE* from = fdopen(out[0], "r");
    unsigned bound = 0;
    EXPECT_EQ(std::fscanf(from, "krvn-board: listening on 127.0.0.1:%u", &bound), 1);
    std::fclose(from);
    port_ = static_cast<uint16_t>(bound);
  }

  krvn::testing::TempDir temp_{"krvn-server-test"};
  const std::string dir_ = temp_.path();
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Opens the board and its decoder and starts capturing, as a player does before it asks for
// pictures.
void OpenCapturing(DtsDeviceHandle* h) {
  ASSERT_EQ(DtsDeviceOpen(h, 0), 0);
  ASSERT_EQ(DtsOpenDecoder(*h, 0), 0);
  ASSERT_EQ(DtsStartDecoder(*h), 0);
  ASSERT_EQ(DtsStartCapture(*h), 0);
}

// A no-copy retrieval that waits (up to ten minutes) on a thread of its own; `status` stays -1
// until it returns. The constructor returns once the call waits in the server's board.
class WaitingRetrieval {
 public:
  WaitingRetrieval(DtsDeviceHandle h, const ServerProcess& server)
      : thread_([this, h] {
          ProcOutRecord r{};
          status = DtsProcOutputNoCopy(h, 600000, &r);
        }) {
    EXPECT_TRUE(server.AwaitRetrieval());
  }
  ~WaitingRetrieval() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<int32_t> status{-1};

 private:
  std::thread thread_;
};

class BoardServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetBoard(); }
  void TearDown() override {
    unsetenv("KRVN_BOARD_SERVER");
    ResetBoard();
  }
  static void Through(const ServerProcess& server) {
    setenv("KRVN_BOARD_SERVER", server.Address().c_str(), 1);
  }
  static void InProcess() { unsetenv("KRVN_BOARD_SERVER"); }
};

uint64_t Hash(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// The record's values, with the board-wide picture tag left out: it counts every picture the
// board ever made, so two boards give the same picture different tags.
uint64_t RecordHash(const ProcOutRecord& r) {
  ProcOutRecord v = r;
  v.luma = v.chroma = nullptr;
  v.picture.picture_tag = 0;
  return Hash(reinterpret_cast<const uint8_t*>(&v), sizeof(v));
}

// The bytes a no-copy retrieval lent, read the way the host reads them: data lines, then the
// marker line with the information block (its tag word left out) and the user-data records.
uint64_t LentHash(const ProcOutRecord& r) {
  if (!r.luma) return 0;
  uint32_t w = r.picture.width;
  size_t pitch = NoCopyPitch(w);
  Bytes luma(r.luma, r.luma + 4 * size_t{r.luma_length});
  if (r.packing == 0) {
    uint32_t marker = GetBe32(r.luma);
    luma.assign(r.luma, r.luma + std::max(luma.size(), (marker + 1) * pitch));
    std::memset(&luma[marker * pitch + 4 + 4 * 12], 0, 4);
  }
  uint64_t h = Hash(luma.data(), luma.size());
  if (r.chroma) h ^= Hash(r.chroma, 4 * size_t{r.chroma_length}) * 31;
  return h;
}

using Outputs = std::vector<uint64_t>;

// What a sequence of calls gave: one line per call.
class Transcript {
 public:
  void Add(const std::string& call, int32_t status) {
    lines.push_back(call + " = " + std::to_string(status));
  }
  // The outputs are read after the call has returned.
  template <class F>
  void Add(const std::string& call, int32_t status, F outputs) {
    Add(call, status);
    for (uint64_t v : outputs()) lines.back() += " " + std::to_string(v);
  }
  std::vector<std::string> lines;
};

using Sequence = void (*)(Transcript&);

// Register, memory, identity and open-mode calls, with null pointers and bad arguments.
void RegisterAndModeCalls(Transcript& t) {
  DtsDeviceHandle h = 77, r = 0, s = 77;
  uint32_t a = 1, b = 2, c = 3, d = 4;
  uint8_t byte = 9;
  t.Add("open mode 3", DtsDeviceOpen(&h, 3), [&] { return Outputs{h}; });
  t.Add("open null", DtsDeviceOpen(nullptr, 0));
  t.Add("open 1", DtsDeviceOpen(&r, 1), [&] { return Outputs{r}; });
  t.Add("open 0 beside 1", DtsDeviceOpen(&h, 0), [&] { return Outputs{h}; });
  t.Add("open 2", DtsDeviceOpen(&s, 2), [&] { return Outputs{s}; });
  t.Add("hw type", DtsGetHwType(r, &a, &b, &c), [&] { return Outputs{a, b, c}; });
  t.Add("hw type null", DtsGetHwType(r, &a, nullptr, &c), [&] { return Outputs{a, c}; });
  t.Add("version", DtsGetVersion(r, &a, &b), [&] { return Outputs{a, b}; });
  t.Add("fw version", DtsGetFWVersion(r, &a, nullptr, &c, &d, 0), [&] { return Outputs{a, c, d}; });
  t.Add("pci 0x2c", DtsReadPciConfigSpace(r, 0x2C, &a, 4), [&] { return Outputs{a}; });
  t.Add("pci 255", DtsReadPciConfigSpace(r, 255, &a, 2), [&] { return Outputs{a}; });
  t.Add("422", DtsIs422Supported(r, &byte), [&] { return Outputs{byte}; });
  t.Add("config", DtsGetRegConfig(s, &a), [&] { return Outputs{a}; });
  t.Add("fpga wr", DtsFPGARegisterWr(r, 0x1C08, 3));
  t.Add("fpga rd", DtsFPGARegisterRead(r, 0x1C08, &a), [&] { return Outputs{a}; });
  t.Add("fpga rd odd", DtsFPGARegisterRead(r, 0x1C09, &a), [&] { return Outputs{a}; });
  t.Add("dev wr", DtsDevRegisterWr(r, 0x10, 0xABCD));
  t.Add("dev rd", DtsDevRegisterRead(r, 0x10, &a), [&] { return Outputs{a}; });
  t.Add("dev rd in mode 2", DtsDevRegisterRead(s, 0x10, &a), [&] { return Outputs{a}; });
  std::vector<uint32_t> words(1024), back(1024, 0xEEEEEEEE);
  for (uint32_t i = 0; i < 1024; ++i) words[i] = i * 7;
  auto hash = [&] { return Hash(reinterpret_cast<uint8_t*>(back.data()), 4096); };
  t.Add("mem wr", DtsDevMemWr(r, words.data(), 4096, 0x1000));
  t.Add("mem rd", DtsDevMemRd(r, back.data(), 4096, 0x1000), [&] { return Outputs{hash()}; });
  t.Add("mem rd null", DtsDevMemRd(r, nullptr, 4096, 0));
  t.Add("mem rd 3 bytes", DtsDevMemRd(r, back.data(), 3, 0), [&] { return Outputs{hash()}; });
  t.Add("mem wr null", DtsDevMemWr(r, nullptr, 4, 0));
  t.Add("init dram", DtsInitDRAM(r, 0x2000, 16, 0x5A5A5A5A));
  t.Add("mem rd fill", DtsDevMemRd(r, back.data(), 4096, 0x1F00), [&] { return Outputs{hash()}; });
  t.Add("soft reset", DtsSoftReset(r));
  t.Add("mem rd reset", DtsDevMemRd(r, back.data(), 4096, 0x1000), [&] { return Outputs{hash()}; });
  t.Add("open decoder in mode 1", DtsOpenDecoder(r, 0));
  t.Add("close 1", DtsDeviceClose(r));
  t.Add("close 1 again", DtsDeviceClose(r));
  t.Add("close unknown", DtsDeviceClose(999));
  t.Add("close 2", DtsDeviceClose(s));
}

ProcOutRecord CopyRequest(Bytes& buffer, uint32_t w, uint32_t h, uint32_t padding) {
  uint32_t s = w + padding;
  buffer.assign(size_t{s} * h * 3 / 2, 0xEE);
  ProcOutRecord r{};
  r.luma = buffer.data();
  r.luma_size = s * h / 4;
  r.chroma = buffer.data() + size_t{s} * h;
  r.chroma_size = s * h / 8;
  r.picture.width = w;
  r.picture.height = h;
  r.line_padding = padding;
  r.flags = DTS_REQ_SIZE_VALID | (padding ? DTS_REQ_LINE_PADDING : 0);
  return r;
}

// The decoder's calls on the board's idle frame: both retrievals, refusals, flushes, pause and
// statistics.
void DecoderCalls(Transcript& t) {
  DtsDeviceHandle h = 0, s = 0;
  t.Add("open 0", DtsDeviceOpen(&h, 0), [&] { return Outputs{h}; });
  t.Add("open 2", DtsDeviceOpen(&s, 2), [&] { return Outputs{s}; });
  t.Add("start unopened", DtsStartDecoder(h));
  t.Add("open decoder", DtsOpenDecoder(h, 0));
  t.Add("params", DtsSetVideoParams(h, 0, 0, 0, 1, 0));
  t.Add("422 bad", DtsSet422Mode(h, 3));
  t.Add("422", DtsSet422Mode(h, 0));
  t.Add("start", DtsStartDecoder(h));
  t.Add("capture", DtsStartCaptureImmidiate(h, 0));
  t.Add("reset stats", DtsRstDrvStat(s));
  t.Add("copy null record", DtsProcOutput(h, 1000, nullptr));
  Bytes buffer;
  ProcOutRecord r = CopyRequest(buffer, 720, 480, 16);
  t.Add("copy", DtsProcOutput(h, 1000, &r), [&] {
    return Outputs{RecordHash(r), Hash(buffer.data(), buffer.size())};
  });
  r = CopyRequest(buffer, 720, 480, 0);
  r.luma_size -= 1;
  t.Add("copy short", DtsProcOutput(h, 1000, &r), [&] {
    return Outputs{RecordHash(r), Hash(buffer.data(), buffer.size())};
  });
  r = CopyRequest(buffer, 720, 480, 0);
  r.flags |= DTS_REQ_YV12;
  t.Add("copy yv12", DtsProcOutput(h, 1000, &r), [&] {
    return Outputs{RecordHash(r), Hash(buffer.data(), buffer.size())};
  });
  for (int i = 0; i < 2; ++i) {
    ProcOutRecord n{};
    int32_t status = DtsProcOutputNoCopy(h, 1000, &n);
    uint32_t crc = FrameChecksum(n.luma, 4 * size_t{n.luma_length});
    crc = FrameChecksum(n.chroma, 4 * size_t{n.chroma_length}, crc);
    t.Add("no-copy", status, [&] { return Outputs{RecordHash(n), LentHash(n), crc}; });
  }
  t.Add("release", DtsReleaseOutputBuffs(h, nullptr, 0));
  t.Add("release reserved", DtsReleaseOutputBuffs(h, &buffer, 1));
  t.Add("release none", DtsReleaseOutputBuffs(h, nullptr, 0));
  DriverStats st{};
  t.Add("stats", DtsGetDrvStat(s, &st), [&] {
    return Outputs{st.frames_captured, st.frames_dropped, st.input_count};
  });
  t.Add("stats null", DtsGetDrvStat(s, nullptr));
  t.Add("pause", DtsPauseDecoder(h));
  t.Add("step", DtsStepDecoder(h));
  t.Add("resume", DtsResumeDecoder(h));
  t.Add("rate", DtsSetRateChange(h, 2, 1));
  t.Add("flush capture", DtsFlushRxCapture(h, 1));
  t.Add("flush input", DtsFlushInput(h, 2));
  t.Add("capture again", DtsStartCapture(h));
  Bytes sample(100, 0x42);
  t.Add("input null", DtsProcInput(h, nullptr, 100, 0, 0, 0));
  t.Add("input empty", DtsProcInput(h, sample.data(), 0, 0, 0, 0));
  t.Add("input", DtsProcInput(h, sample.data(), 100, 5, 0, 0));
  ProcOutRecord n{};
  t.Add("no-copy waits", DtsProcOutputNoCopy(h, 20, &n), [&] { return Outputs{RecordHash(n)}; });
  t.Add("stats", DtsGetDrvStat(s, &st), [&] {
    return Outputs{st.frames_captured, st.input_count, st.input_bytes, st.pause_count};
  });
  t.Add("stop", DtsStopDecoder(h));
  t.Add("close decoder", DtsCloseDecoder(h));
  t.Add("close decoder again", DtsCloseDecoder(h));
  t.Add("close", DtsDeviceClose(h));
  t.Add("close 2", DtsDeviceClose(s));
}

// The calls whose statuses a profile scripts.
void ScriptedCalls(Transcript& t) {
  DtsDeviceHandle h = 0;
  uint32_t a = 0, b = 0, c = 0;
  t.Add("open refused", DtsDeviceOpen(&h, 0), [&] { return Outputs{h}; });
  t.Add("open", DtsDeviceOpen(&h, 0), [&] { return Outputs{h}; });
  t.Add("hw type", DtsGetHwType(h, &a, &b, &c), [&] { return Outputs{a, b, c}; });
  t.Add("open decoder", DtsOpenDecoder(h, 0));
  t.Add("start", DtsStartDecoder(h));
  t.Add("capture", DtsStartCaptureImmidiate(h, 0));
  uint8_t byte = 0;
  for (int i = 0; i < 4; ++i) t.Add("input", DtsProcInput(h, &byte, 1, 0, 0, 0));
  for (int i = 0; i < 3; ++i) {
    ProcOutRecord n{};
    t.Add("no-copy", DtsProcOutputNoCopy(h, 20, &n), [&] { return Outputs{RecordHash(n)}; });
    if (n.luma) DtsReleaseOutputBuffs(h, nullptr, 0);
  }
  t.Add("close", DtsDeviceClose(h));
}

struct CompareCase {
  const char* name;
  const char* profile;
  Sequence sequence;
  const char* expected;  // part of a line the sequence gives: it ran and saw the board
};

// The same sequence on the board in this process and through a server with the same profile:
// same results and the same journal, line for line, in the server and in this process (whose
// journal names the calls it made, wherever the board is). Between them the sequences make
// every call of the device library's table.
TEST_F(BoardServerTest, CallsGiveTheSameResultsAndJournalAsInProcess) {
  const CompareCase kCases[] = {
      {"registers and modes", "", RegisterAndModeCalls, "hw type = 0 2611 32301 2"},
      {"decoder", "", DecoderCalls, " 2137473231"},
      {"fault scripts",
       "fail.DtsDeviceOpen = 1\nfail.DtsGetHwType = 14\nfail.DtsProcInput = 2, 2, 0\n"
       "fail.DtsProcOutputNoCopy = 18, 7\n",
       ScriptedCalls, "hw type = 14"},
      {"bad profile", "frobnicate = 1\n", ScriptedCalls, "open = 5"},
  };
  std::set<std::string> made;  // the functions the sequences called
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    InProcess();
    ResetBoard();
    ::testing::internal::CaptureStderr();
    if (*c.profile) LoadProfile(c.profile);
    Transcript local;
    c.sequence(local);
    std::vector<std::string> local_journal = Journal();
    ServerProcess server(c.profile);
    Through(server);
    const size_t mark = Journal().size();
    Transcript remote;
    c.sequence(remote);
    ::testing::internal::GetCapturedStderr();
    InProcess();
    EXPECT_EQ(remote.lines, local.lines);
    EXPECT_EQ(server.Journal(), local_journal);
    const std::vector<std::string> journal = Journal();
    EXPECT_EQ(
        std::vector<std::string>(journal.begin() + static_cast<ptrdiff_t>(mark), journal.end()),
        local_journal);
    EXPECT_THAT(local.lines, ::testing::Contains(::testing::HasSubstr(c.expected)));
    for (const std::string& line : local_journal) made.insert(line.substr(0, line.find('(')));
    ResetBoard();
  }
  calls::ForEachRow([&](auto row) { EXPECT_TRUE(made.count(row.name)) << row.name; });
}

#if KRVN_HAVE_LIBAV

// Makes an interlaced MPEG-2 clip with ffmpeg.
Bytes InterlacedClip(const std::string& dir) {
  std::string path = dir + "/clip.m2v";
  std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 8 "
      "-c:v mpeg2video -flags +ildct+ilme -top 1 -bf 2 -f mpeg2video " +
      path;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return krvn::testing::ReadBytes(path);
}

// Decodes the clip and retrieves it as the filter does, fields woven into one buffer by copy
// retrieval or lent by no-copy retrieval; one hash per retrieval.
std::vector<uint64_t> Decode(const Bytes& stream, bool copy) {
  std::vector<uint64_t> out;
  DtsDeviceHandle h = 0;
  EXPECT_EQ(DtsDeviceOpen(&h, 0), 0);
  DtsOpenDecoder(h, 0);
  DtsSetVideoParams(h, DTS_ALGO_MPEG2, 0, 0, 1, 0);
  DtsStartDecoder(h);
  DtsStartCapture(h);
  for (size_t o = 0; o < stream.size(); o += 2000) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(2000, stream.size() - o));
    EXPECT_TRUE(
        WaitUntil([&] { return DtsProcInput(h, stream.data() + o, n, 0, 0, 0) != DTS_STS_BUSY; },
                  kWaitDeadline, "room in the board's input buffer"));
  }
  DtsFlushInput(h, 0);
  constexpr uint32_t kW = 320, kH = 240;
  Bytes frame(kW * kH * 3 / 2, 0xEE);
  for (int i = 0; i < 16 + 2; ++i) {  // 8 frames, 16 fields and the format notice
    ProcOutRecord r{};
    bool second = i % 2 == 0;  // after the notice, first fields come at odd counts
    if (copy) {
      r.luma = frame.data() + (second ? kW : 0);
      r.luma_size = (kW * kH - (second ? kW : 0)) / 4;
      r.chroma = frame.data() + kW * kH + (second ? kW : 0);
      r.chroma_size = (kW * kH / 2 - (second ? kW : 0)) / 4;
      r.picture.width = kW;
      r.picture.height = kH;
      r.line_padding = kW;  // every other line: the other field's
      r.flags = DTS_REQ_SIZE_VALID | DTS_REQ_LINE_PADDING | DTS_REQ_INTERLACED;
    }
    int32_t s = copy ? DtsProcOutput(h, 5000, &r) : DtsProcOutputNoCopy(h, 5000, &r);
    out.push_back(static_cast<uint64_t>(s));
    out.push_back(RecordHash(r));
    out.push_back(copy ? Hash(frame.data(), frame.size()) : s == 0 ? LentHash(r) : 0);
    if (!copy && s == 0) DtsReleaseOutputBuffs(h, nullptr, 0);
  }
  DtsDeviceClose(h);
  return out;
}

TEST_F(BoardServerTest, DecodedPicturesAreTheSameAsInProcessInBothRetrievals) {
  ServerProcess server;
  Bytes stream = InterlacedClip(server.dir());
  ASSERT_FALSE(stream.empty());
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy ? "copy" : "no-copy");
    InProcess();
    std::vector<uint64_t> local = Decode(stream, copy);
    ASSERT_EQ(local.size(), 18u * 3);
    EXPECT_EQ(local[0], uint64_t{DTS_STS_FMT_CHANGE});
    for (size_t i = 3; i < local.size(); i += 3) EXPECT_EQ(local[i], 0u) << i / 3;
    Through(server);
    std::vector<uint64_t> remote = Decode(stream, copy);
    EXPECT_EQ(remote, local);
  }
}

#endif  // KRVN_HAVE_LIBAV

// The server is the driver of one board: a second process is refused while the first holds
// it, a statistics client sees another process's counters, and so does a process on the same
// board directory that runs the board itself.
TEST_F(BoardServerTest, BoardIsSharedByEveryClientProcessAsByADriver) {
  ServerProcess server;
  Through(server);
  DtsDeviceHandle stats = 0, h = 0;
  ASSERT_EQ(DtsDeviceOpen(&stats, 2), 0);
  ASSERT_EQ(DtsRstDrvStat(stats), 0);
  {
    HelperProcess decoder({"0", "5"});
    ASSERT_EQ(decoder.status, 0);
    EXPECT_EQ(DtsDeviceOpen(&h, 1), DTS_STS_IN_USE);
    HelperProcess late({"1", "0"});
    EXPECT_EQ(late.status, DTS_STS_IN_USE);
    DriverStats st{};
    ASSERT_EQ(DtsGetDrvStat(stats, &st), 0);
    EXPECT_EQ(st.input_count, 5u);
    EXPECT_EQ(st.input_bytes, 5u * 4096);
    unsetenv("KRVN_BOARD_SERVER");
    std::string own_dir = getenv("KRVN_BOARD_DIR");
    setenv("KRVN_BOARD_DIR", server.dir().c_str(), 1);
    HelperProcess in_process({"1", "0"});
    setenv("KRVN_BOARD_DIR", own_dir.c_str(), 1);
    Through(server);
    EXPECT_EQ(in_process.status, DTS_STS_IN_USE);
  }
  EXPECT_EQ(DtsDeviceOpen(&h, 1), 0);  // released when the other process closed it
  EXPECT_EQ(DtsDeviceClose(h), 0);
  EXPECT_EQ(DtsDeviceClose(stats), 0);
}

// A retrieval that waits holds up neither a Stop or flush from another thread of its process,
// which end it at once, nor the calls of another process.
TEST_F(BoardServerTest, WaitingRetrievalHoldsUpNoOtherCall) {
  ServerProcess server;
  Through(server);
  using Action = int32_t (*)(DtsDeviceHandle);
  const Action kActions[] = {[](DtsDeviceHandle h) { return DtsStopDecoder(h); },
                             [](DtsDeviceHandle h) { return DtsFlushInput(h, 2); },
                             [](DtsDeviceHandle h) { return DtsFlushRxCapture(h, 1); }};
  for (Action action : kActions) {
    DtsDeviceHandle h = 0;
    ASSERT_NO_FATAL_FAILURE(OpenCapturing(&h));
    WaitingRetrieval waiter(h, server);
    {
      HelperProcess monitor({"2", "0"});
      EXPECT_EQ(monitor.status, 0);
    }
    EXPECT_EQ(waiter.status, -1);
    // One action while the retrieval waits in the board: a missed wake-up leaves it waiting.
    EXPECT_EQ(action(h), 0);
    EXPECT_TRUE(WaitUntil([&] { return waiter.status != -1; }, kWaitDeadline,
                          "the waiting retrieval to come back"));
    if (waiter.status == -1) DtsStopDecoder(h);  // lets the waiter go, so that the test can end
    waiter.Join();
    EXPECT_EQ(waiter.status, DTS_STS_TIMEOUT);
    EXPECT_EQ(DtsDeviceClose(h), 0);
  }
}

// A server started again: the next open of a process that used the old one reaches it.
TEST_F(BoardServerTest, OpenReachesARestartedServer) {
  ServerProcess server;
  Through(server);
  DtsDeviceHandle h = 0;
  ASSERT_EQ(DtsDeviceOpen(&h, 1), 0);
  ASSERT_EQ(DtsDeviceClose(h), 0);
  server.Restart();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(DtsDeviceOpen(&h, 1), 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(DtsDeviceClose(h), 0);
}

// A raw connection to the server, speaking the protocol by hand. Keeps every byte it sent.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    std::string error;
    s_ = net::Connect("127.0.0.1", port, net::Clock::now() + std::chrono::seconds(20), &error);
    EXPECT_NE(s_, net::kNoSocket) << error;
  }
  ~RawClient() { net::Close(s_); }
  void Send(wire::Kind kind, uint32_t function, const wire::Writer& w) {
    uint8_t head[wire::kHeaderBytes];
    wire::EncodeHeader({wire::kMagic, wire::kVersion, kind, function, w.Length()}, head);
    sent_.insert(sent_.end(), head, head + sizeof(head));
    const Bytes payload = w.Flatten();
    sent_.insert(sent_.end(), payload.begin(), payload.end());
    w.Send(s_, kind, function);
  }
  void SendBytes(const Bytes& bytes) {
    sent_.insert(sent_.end(), bytes.begin(), bytes.end());
    net::Piece piece{bytes.data(), bytes.size()};
    net::SendAll(s_, &piece, 1);
  }
  void SendHeader(uint32_t magic, uint16_t version, wire::Kind kind, uint32_t function,
                  uint32_t length) {
    Bytes head(wire::kHeaderBytes);
    wire::EncodeHeader({magic, version, kind, function, length}, head.data());
    SendBytes(head);
  }
  // The opening with `token`; true when the server welcomed the client.
  bool Hello(const std::string& token, uint64_t session = 0) {
    auth::Handshake hs;
    hs.pid = getpid();
    hs.session = session;
    net::Ends(s_, &hs.client.address, &hs.client.port, &hs.server.address, &hs.server.port);
    net::Random(hs.client_nonce, sizeof(hs.client_nonce));
    wire::Writer w;
    w.U32(hs.pid);
    w.U64(hs.session);
    w.Put(hs.client_nonce, sizeof(hs.client_nonce));
    Send(wire::Kind::kHello, 0, w);
    const auto deadline = net::Clock::now() + std::chrono::seconds(20);
    uint8_t challenge[wire::kHeaderBytes + wire::kChallengeBytes];
    if (net::ReceiveAll(s_, challenge, sizeof(challenge), deadline) != net::Received::kOk)
      return false;
    std::memcpy(hs.server_nonce, challenge + wire::kHeaderBytes, sizeof(hs.server_nonce));
    const auth::Digest proof = auth::Proof(token, auth::Role::kClient, hs);
    wire::Writer p;
    p.Put(proof.data(), proof.size());
    Send(wire::Kind::kProof, 0, p);
    uint8_t welcome[wire::kHeaderBytes + 8];
    return net::ReceiveAll(s_, welcome, sizeof(welcome), deadline) == net::Received::kOk &&
           wire::DecodeHeader(welcome).kind == wire::Kind::kWelcome;
  }
  const Bytes& sent() const { return sent_; }
  // Sends a call and returns its status, or -1000 when the connection closed instead.
  int32_t Call(uint32_t fn, const wire::Writer& w) {
    Send(wire::Kind::kCall, static_cast<uint32_t>(fn), w);
    uint8_t head[wire::kHeaderBytes];
    auto deadline = net::Clock::now() + std::chrono::seconds(20);
    if (net::ReceiveAll(s_, head, sizeof(head), deadline) != net::Received::kOk) return -1000;
    Bytes payload(wire::DecodeHeader(head).length);
    net::ReceiveAll(s_, payload.data(), payload.size(), deadline);
    int32_t status;
    std::memcpy(&status, payload.data(), 4);
    return status;
  }
  // DtsDeviceOpen in mode 0: a handle to fill (present, its value), then the mode.
  int32_t OpenDevice() {
    wire::Writer open;
    open.U8(1);
    open.U32(0);
    open.U32(0);
    return Call(calls::kId<DtsDeviceOpen>, open);
  }
  // True when the server closed the connection (within a bound, so a fault cannot hang).
  bool Closed() {
    uint8_t byte;
    const auto deadline = net::Clock::now() + std::chrono::seconds(20);
    while (true) {
      auto got = net::ReceiveAll(s_, &byte, 1, deadline);
      if (got == net::Received::kClosed || got == net::Received::kFailed) return true;
      if (got == net::Received::kTimedOut) return false;
    }
  }

 private:
  net::Socket s_;
  Bytes sent_;
};

std::string Token(const ServerProcess& server) {
  std::string token;
  std::ifstream(server.TokenFile()) >> token;
  return token;
}

TEST_F(BoardServerTest, BadMessagesCloseOnlyTheirConnectionWithAClearLogLine) {
  ServerProcess server;
  Through(server);
  DtsDeviceHandle h = 0;
  ASSERT_EQ(DtsDeviceOpen(&h, 1), 0);
  const std::string token = Token(server);
  ASSERT_EQ(token.size(), wire::kTokenChars);
  std::string wrong = token;
  wrong[10] ^= 1;
  using Step = std::function<void(RawClient&)>;
  struct Case {
    const char* name;
    Step step;
    const char* logged;
  };
  const Case kCases[] = {
      {"wrong token", [&](RawClient& c) { c.Hello(wrong); }, "wrong token; closed"},
      {"bad magic", [](RawClient& c) { c.SendHeader(0x12345678, 2, wire::Kind::kHello, 0, 44); },
       "bad magic"},
      // A client of the first protocol, which sent its token in the hello.
      {"older client",
       [](RawClient& c) { c.SendHeader(wire::kMagic, 1, wire::Kind::kHello, 0, 76); },
       "protocol version 1, this server speaks 2"},
      {"call before hello",
       [](RawClient& c) { c.SendHeader(wire::kMagic, 2, wire::Kind::kCall, 3, 4); },
       "a call before the hello"},
      {"oversized",
       [&](RawClient& c) {
         ASSERT_TRUE(c.Hello(token));
         c.SendHeader(wire::kMagic, 2, wire::Kind::kCall, 29, 0x7FFFFFFF);
       },
       "oversized DtsProcInput message of 2147483647 bytes"},
      {"unknown function",
       [&](RawClient& c) {
         ASSERT_TRUE(c.Hello(token));
         c.SendHeader(wire::kMagic, 2, wire::Kind::kCall, 99, 4);
       },
       "call of unknown function 99"},
      {"malformed call",
       [&](RawClient& c) {
         ASSERT_TRUE(c.Hello(token));
         wire::Writer w;
         w.U32(h);
         w.U8(1);  // one output pointer of three, and no more
         EXPECT_EQ(c.Call(calls::kId<DtsGetHwType>, w), -1000);
       },
       "malformed DtsGetHwType call"},
      {"result from a client",
       [&](RawClient& c) {
         ASSERT_TRUE(c.Hello(token));
         c.SendHeader(wire::kMagic, 2, wire::Kind::kResult, 3, 0);
       },
       "out-of-order message of kind 4"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      RawClient raw(server.port());
      c.step(raw);
      EXPECT_TRUE(raw.Closed());
    }
    EXPECT_TRUE(WaitUntil([&] { return server.Log().find(c.logged) != std::string::npos; },
                          kWaitDeadline, "the server to log " + std::string(c.logged)))
        << server.Log();
    // The well-behaved client goes on as before.
    uint32_t v = 0;
    EXPECT_EQ(DtsFPGARegisterRead(h, 0xD04, &v), 0);
    EXPECT_EQ(v, 0x2EA30000u);
  }
  EXPECT_EQ(DtsDeviceClose(h), 0);
}

// A client that sends while its call runs breaks the protocol: its connection is closed and
// what it held is released, while the other clients go on.
TEST_F(BoardServerTest, MessageDuringACallEndsThatClientAndReleasesItsBoard) {
  ServerProcess server;
  Through(server);
  DtsDeviceHandle stats = 0, h = 0;
  ASSERT_EQ(DtsDeviceOpen(&stats, 2), 0);
  RawClient raw(server.port());
  ASSERT_TRUE(raw.Hello(Token(server)));
  ASSERT_EQ(raw.OpenDevice(), 0);
  for (uint32_t fn : {calls::kId<DtsOpenDecoder>, calls::kId<DtsStartDecoder>}) {
    wire::Writer w;
    w.U32(2);  // the handle the board gave after the statistics handle
    if (fn == calls::kId<DtsOpenDecoder>) w.U32(0);
    ASSERT_EQ(raw.Call(fn, w), 0);
  }
  EXPECT_EQ(DtsDeviceOpen(&h, 0), DTS_STS_IN_USE);
  wire::Writer wait;
  wait.U32(2);
  wait.U32(600000);
  wait.U8(1);
  wire::PutRecord(wait, ProcOutRecord{});
  wait.U8(0);
  wait.U8(0);
  raw.Send(wire::Kind::kCall, static_cast<uint32_t>(calls::kId<DtsProcOutputNoCopy>), wait);
  ASSERT_TRUE(server.AwaitRetrieval());
  raw.Send(wire::Kind::kCall, static_cast<uint32_t>(calls::kId<DtsProcOutputNoCopy>), wait);
  EXPECT_TRUE(raw.Closed());
  EXPECT_TRUE(WaitUntil([&] { return DtsDeviceOpen(&h, 0) == 0; }, kWaitDeadline,
                        "the board to be free again"));
  EXPECT_THAT(server.Log(),
              ::testing::HasSubstr("out-of-order message while its DtsProcOutputNoCopy call runs"));
  DriverStats st{};
  EXPECT_EQ(DtsGetDrvStat(stats, &st), 0);
  EXPECT_EQ(DtsDeviceClose(h), 0);
  EXPECT_EQ(DtsDeviceClose(stats), 0);
}

// Address space of a process in KiB (VmSize), 0 when it cannot be read.
uint64_t AddressSpaceKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7));
  }
  return 0;
}

// A memory read with no buffer names a size the server need not hold: it must not take memory
// for it (the size limit of a bulk reply applies only to a buffer that is there).
TEST_F(BoardServerTest, AMemoryReadWithoutABufferTakesNoMemoryForIt) {
  ServerProcess server;
  RawClient raw(server.port());
  ASSERT_TRUE(raw.Hello(Token(server)));
  ASSERT_EQ(raw.OpenDevice(), 0);
  const uint64_t before = AddressSpaceKiB(server.pid());
  ASSERT_GT(before, 0u);
  for (uint32_t size : {0xFFFF000Au, 0x80000000u}) {
    wire::Writer read;
    read.U32(1);     // the handle
    read.U32(0);     // no buffer
    read.U32(size);  // bytes
    read.U32(0);     // board address
    EXPECT_EQ(raw.Call(calls::kId<DtsDevMemRd>, read), DTS_STS_INVALID_ARG);
  }
  EXPECT_LT(AddressSpaceKiB(server.pid()), before + (1u << 20)) << "KiB";
}

// A client process killed while its only connection waits for a picture releases the board.
TEST_F(BoardServerTest, KilledClientReleasesTheBoard) {
  ServerProcess server;
  Through(server);
  DtsDeviceHandle h = 0;
  HelperProcess decoder({"0", "0", "wait"});
  ASSERT_EQ(decoder.status, 0);
  EXPECT_EQ(DtsDeviceOpen(&h, 0), DTS_STS_IN_USE);
  ASSERT_TRUE(server.AwaitRetrieval());
  kill(decoder.pid, SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return DtsDeviceOpen(&h, 0) == 0; }, kWaitDeadline,
                        "the board to be free again"));
  EXPECT_THAT(server.Log(), ::testing::HasSubstr("went away during its DtsProcOutputNoCopy"));
  EXPECT_EQ(DtsDeviceClose(h), 0);
}

// A server that is not there, or goes away, gives the statuses of a missing or failed device.
TEST_F(BoardServerTest, ServerGoneGivesNoDeviceAtOpenAndDeviceFailureOnOutput) {
  DtsDeviceHandle h = 0;
  {
    ServerProcess gone;
    setenv("KRVN_BOARD_SERVER", ("127.0.0.1:" + std::to_string(gone.port())).c_str(), 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(DtsDeviceOpen(&h, 0), DTS_STS_NO_DEVICE);  // no token file known
    setenv("KRVN_BOARD_SERVER", (gone.Address() + ".missing").c_str(), 1);
    EXPECT_EQ(DtsDeviceOpen(&h, 0), DTS_STS_NO_DEVICE);
    gone.Stop(SIGKILL);
    Through(gone);
    EXPECT_EQ(DtsDeviceOpen(&h, 0), DTS_STS_NO_DEVICE);  // nothing listens
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr("krvDIL: board server 127.0.0.1:"));
  }
  ServerProcess server;
  Through(server);
  ASSERT_NO_FATAL_FAILURE(OpenCapturing(&h));
  WaitingRetrieval retrieval(h, server);
  ::testing::internal::CaptureStderr();
  server.Stop(SIGKILL);
  retrieval.Join();
  EXPECT_EQ(retrieval.status, DTS_STS_DEVICE_FAILURE);
  ProcOutRecord r{};
  EXPECT_EQ(DtsProcOutput(h, 10, &r), DTS_STS_DEVICE_FAILURE);
  EXPECT_EQ(DtsProcInput(h, reinterpret_cast<const uint8_t*>("x"), 1, 0, 0, 0),
            DTS_STS_DEVICE_FAILURE);
  EXPECT_EQ(DtsDeviceOpen(&h, 0), DTS_STS_NO_DEVICE);
  ::testing::internal::GetCapturedStderr();
}

TEST_F(BoardServerTest, SigtermStopsTheServerCleanly) {
  ServerProcess server;
  Through(server);
  DtsDeviceHandle h = 0;
  ASSERT_NO_FATAL_FAILURE(OpenCapturing(&h));
  WaitingRetrieval retrieval(h, server);
  ::testing::internal::CaptureStderr();
  int status = server.Stop(SIGTERM);
  retrieval.Join();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(retrieval.status, DTS_STS_DEVICE_FAILURE);
  EXPECT_NE(access(server.TokenFile().c_str(), F_OK), 0);
  EXPECT_THAT(server.Log(), ::testing::HasSubstr("krvn-board: stopped"));
  EXPECT_THAT(server.Journal(), ::testing::Contains("DtsDeviceClose(1) = 0"));
}

// --- who may use the server, and what its answers may say ----------------------------------

// A listener of the test's own on a loopback port: it speaks the opening of the protocol as a
// server, proving `token` when `knows_token` (else sending a proof it made up), keeps every byte
// its client sends, and answers each call with what `answer` writes.
class FakeServer {
 public:
  using Answer = std::function<void(uint32_t fn, wire::Reader& call, wire::Writer& result)>;
  FakeServer(const std::string& token, bool knows_token, Answer answer)
      : token_(token), knows_(knows_token), answer_(std::move(answer)) {
    std::ofstream(TokenFile()) << token << "\n";
    std::string error;
    listen_ = net::ListenLoopback(0, &port_, &error);
    EXPECT_NE(listen_, net::kNoSocket) << error;
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    net::Close(listen_);
  }
  std::string TokenFile() const { return dir_ + "/token"; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_) + "," + TokenFile(); }
  Bytes Received() {
    std::lock_guard lk(mu_);
    return received_;
  }

 private:
  bool Take(net::Socket s, void* out, size_t size) {
    if (net::ReceiveAll(s, out, size, net::Clock::now() + std::chrono::seconds(20)) !=
        net::Received::kOk)
      return false;
    std::lock_guard lk(mu_);
    const auto* p = static_cast<const uint8_t*>(out);
    received_.insert(received_.end(), p, p + size);
    return true;
  }
  // One message: its header and payload.
  bool Message(net::Socket s, wire::Header* h, Bytes* payload) {
    uint8_t head[wire::kHeaderBytes];
    if (!Take(s, head, sizeof(head))) return false;
    *h = wire::DecodeHeader(head);
    payload->resize(h->length);
    return h->length <= (1u << 20) && Take(s, payload->data(), payload->size());
  }
  void Serve(net::Socket s) {
    wire::Header h;
    Bytes hello;
    if (!Message(s, &h, &hello) || hello.size() != wire::kHelloBytes) return;
    auth::Handshake hs;
    wire::Reader r(hello.data(), hello.size());
    hs.pid = r.U32();
    hs.session = r.U64();
    r.Get(hs.client_nonce, sizeof(hs.client_nonce));
    net::Ends(s, &hs.server.address, &hs.server.port, &hs.client.address, &hs.client.port);
    net::Random(hs.server_nonce, sizeof(hs.server_nonce));
    auth::Digest proof =
        auth::Proof(knows_ ? token_ : std::string(64, '0'), auth::Role::kServer, hs);
    wire::Writer challenge;
    challenge.Put(hs.server_nonce, sizeof(hs.server_nonce));
    challenge.Put(proof.data(), proof.size());
    challenge.Send(s, wire::Kind::kChallenge, 0);
    Bytes theirs;
    if (!Message(s, &h, &theirs)) return;
    wire::Writer welcome;
    welcome.U64(7);
    welcome.Send(s, wire::Kind::kWelcome, 0);
    for (Bytes call; Message(s, &h, &call);) {
      wire::Reader in(call.data(), call.size());
      wire::Writer out;
      answer_(h.function, in, out);
      out.Send(s, wire::Kind::kResult, h.function);
    }
  }
  void Run() {
    std::vector<std::thread> served;
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      net::Socket s = accept(listen_, nullptr, nullptr);
      if (s < 0) continue;
      served.emplace_back([this, s] {
        Serve(s);
        net::Close(s);
      });
    }
    for (auto& t : served) t.join();
  }

  std::string token_;
  krvn::testing::TempDir temp_{"krvn-fake-server"};
  const std::string dir_ = temp_.path();
  bool knows_;
  Answer answer_;
  net::Socket listen_ = net::kNoSocket;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Bytes received_;
  std::thread thread_;
};

// The answer of a fake server to an open: status 0 and handle 1.
void AnswerOpen(wire::Writer& out) {
  out.I32(0);
  out.U32(1);
}

bool Contains(const Bytes& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

TEST_F(BoardServerTest, ClientRefusesAServerThatDoesNotKnowTheTokenAndTellsItNothing) {
  const std::string token(64, 'a');
  int calls = 0;
  FakeServer fake(token, false, [&](uint32_t, wire::Reader&, wire::Writer& out) {
    ++calls;
    AnswerOpen(out);
  });
  setenv("KRVN_BOARD_SERVER", fake.Address().c_str(), 1);
  ::testing::internal::CaptureStderr();
  DtsDeviceHandle h = 0;
  EXPECT_EQ(DtsDeviceOpen(&h, 0), DTS_STS_NO_DEVICE);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("does not know this board's token"));
  EXPECT_EQ(calls, 0);
  // The listener got the hello and nothing after it: no proof, no token.
  const Bytes got = fake.Received();
  EXPECT_EQ(got.size(), wire::kHeaderBytes + wire::kHelloBytes);
  EXPECT_FALSE(Contains(got, token));
}

TEST_F(BoardServerTest, WhatAListenerRecordedOpensNothingOnTheRealServer) {
  ServerProcess server;
  const std::string token = Token(server);
  Bytes recorded;
  {
    RawClient owner(server.port());
    ASSERT_TRUE(owner.Hello(token));
    ASSERT_EQ(owner.OpenDevice(), 0);
    recorded = owner.sent();
  }
  EXPECT_FALSE(Contains(recorded, token));
  RawClient replay(server.port());
  replay.SendBytes(recorded);
  EXPECT_TRUE(replay.Closed());
  EXPECT_TRUE(WaitUntil([&] { return server.Log().find("wrong token") != std::string::npos; },
                        kWaitDeadline, "the server to log the wrong token"))
      << server.Log();
  EXPECT_THAT(
      server.Journal(),
      ::testing::Not(::testing::Contains("DtsDeviceOpen(ptr, 0) = 0").Times(::testing::Gt(1))));
}

// Whoever listens on an old port of the server and relays its client to the real one gets
// nowhere: each end's proof covers the connection it was made on.
TEST_F(BoardServerTest, ARelayToTheRealServerIsRefused) {
  ServerProcess server;
  std::string error;
  uint16_t relay_port = 0;
  net::Socket relay = net::ListenLoopback(0, &relay_port, &error);
  ASSERT_NE(relay, net::kNoSocket) << error;
  std::atomic<bool> stop{false};
  std::thread relaying([&] {
    pollfd p{relay, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return;
    net::Socket a = accept(relay, nullptr, nullptr);
    net::Socket b = net::Connect("127.0.0.1", server.port(),
                                 net::Clock::now() + std::chrono::seconds(20), &error);
    char buffer[4096];
    while (!stop) {
      pollfd both[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(both, 2, 50) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2; ++i) {
        if (!both[i].revents) continue;
        ssize_t n = recv(both[i].fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0) closed = true;
        if (n > 0) send(both[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      if (closed) break;
    }
    net::Close(a);
    net::Close(b);
  });
  setenv("KRVN_BOARD_SERVER",
         ("127.0.0.1:" + std::to_string(relay_port) + "," + server.TokenFile()).c_str(), 1);
  ::testing::internal::CaptureStderr();
  DtsDeviceHandle h = 0;
  EXPECT_EQ(DtsDeviceOpen(&h, 0), DTS_STS_NO_DEVICE);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("does not know this board's token"));
  stop = true;
  relaying.join();
  net::Close(relay);
  EXPECT_THAT(server.Journal(), ::testing::Not(::testing::Contains("DtsDeviceOpen(ptr, 0) = 0")));
}

// A 1080 picture as a no-copy retrieval lends it: every length of the record, and the bytes
// the answer says it lends.
void LentPicture(wire::Writer& out, uint32_t luma_bytes, uint32_t caption_count = 0) {
  ProcOutRecord r{};
  r.picture.width = 1920;
  r.picture.height = 1080;
  r.luma_length = 1920 * 1080 / 4;
  r.chroma_length = 1920 * 540 / 4;
  r.caption_count = caption_count;
  out.I32(0);
  wire::PutRecord(out, r);
  out.U8(static_cast<uint8_t>(wire::Address::kBytes));
  out.U8(static_cast<uint8_t>(wire::Address::kBytes));
  out.U32(luma_bytes);
  out.U32(r.chroma_length * 4);
  out.Align(64);
  static const Bytes kPixels(1920 * 1080, 0x80);
  out.Attach(kPixels.data(), luma_bytes);
  out.Attach(kPixels.data(), r.chroma_length * 4);
}

// A copy retrieval's answer: the caller's record with `luma_length`, and `changed` luma bytes
// from the start of the caller's buffer.
void CopiedPicture(wire::Reader& call, wire::Writer& out, int64_t luma_length, uint32_t changed) {
  call.U32();
  call.U32();
  call.U8();
  ProcOutRecord r{};
  wire::GetRecord(call, &r);
  if (luma_length >= 0) r.luma_length = static_cast<uint32_t>(luma_length);
  out.I32(0);
  wire::PutRecord(out, r);
  for (uint32_t v : {0u, changed, 0u, 0u}) out.U32(v);
  static const Bytes kPixels(1 << 20, 0x80);
  out.Attach(kPixels.data(), changed);
}

TEST_F(BoardServerTest, AnswersThatDoNotFitTheCallAreRefusedWithDeviceFailure) {
  using Write = std::function<void(wire::Reader&, wire::Writer&)>;
  struct Case {
    const char* name;
    uint32_t fn;
    Write answer;
    const char* logged;
  };
  const Case kCases[] = {
      {"lent luma shrunk", calls::kId<DtsProcOutputNoCopy>,
       [](wire::Reader&, wire::Writer& out) { LentPicture(out, 64); },
       "lends 64 luma bytes where the record says 2073600"},
      {"lent luma grown", calls::kId<DtsProcOutputNoCopy>,
       [](wire::Reader&, wire::Writer& out) { LentPicture(out, 1920 * 1080 - 4); },
       "lends 2073596 luma bytes"},
      {"caption count", calls::kId<DtsProcOutputNoCopy>,
       [](wire::Reader&, wire::Writer& out) { LentPicture(out, 1920 * 1080, 5000); },
       "5000 caption bytes, more than the record holds (1792)"},
      {"copy past the buffer", calls::kId<DtsProcOutput>,
       [](wire::Reader& in, wire::Writer& out) { CopiedPicture(in, out, -1, 4096 + 4); },
       "changed luma bytes past the 4096 of the caller's buffer"},
      {"copy length past the buffer", calls::kId<DtsProcOutput>,
       [](wire::Reader& in, wire::Writer& out) { CopiedPicture(in, out, 1025, 16); },
       "a luma length of 1025 words for a buffer of 1024"},
      {"memory read short", calls::kId<DtsDevMemRd>,
       [](wire::Reader&, wire::Writer& out) {
         out.I32(0);
         out.U8(1);
         out.Put("abc", 3);
       },
       "memory bytes of another count than the 4 asked for"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(std::string(64, 'b'), true,
                    [&](uint32_t fn, wire::Reader& in, wire::Writer& out) {
                      if (fn == calls::kId<DtsDeviceOpen>) return AnswerOpen(out);
                      c.answer(in, out);
                    });
    setenv("KRVN_BOARD_SERVER", fake.Address().c_str(), 1);
    ::testing::internal::CaptureStderr();
    DtsDeviceHandle h = 0;
    ASSERT_EQ(DtsDeviceOpen(&h, 0), 0);
    Bytes luma(4096, 1), chroma(2048, 2);
    ProcOutRecord r{};
    r.luma = luma.data();
    r.luma_size = 1024;
    r.chroma = chroma.data();
    r.chroma_size = 512;
    uint32_t word = 0;
    const DtsStatus status = c.fn == calls::kId<DtsDevMemRd>     ? DtsDevMemRd(h, &word, 4, 0)
                             : c.fn == calls::kId<DtsProcOutput> ? DtsProcOutput(h, 10, &r)
                                                                 : DtsProcOutputNoCopy(h, 10, &r);
    EXPECT_EQ(status, DTS_STS_DEVICE_FAILURE);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::AllOf(::testing::HasSubstr("refused the answer: "),
                                 ::testing::HasSubstr(c.logged)));
    // Nothing of the refused answer reached the caller.
    EXPECT_EQ(r.luma, luma.data());
    EXPECT_EQ(r.luma_length, 0u);
    EXPECT_EQ(luma, Bytes(4096, 1));
  }
}

// Another local user (nobody, when the test may become it: the server cannot tell users apart
// on the loopback address, so the case is the same for the test's own user) holds 300
// connections that never say hello while the owner opens the board.
TEST_F(BoardServerTest, ConnectionsThatNeverSayHelloCannotLockTheOwnerOut) {
  ServerProcess server;
  int ready[2], hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  const uint16_t port = server.port();
  pid_t attacker = fork();
  if (attacker == 0) {
    // Only system calls from here: the test process has other threads.
    close(ready[0]);
    close(hold[1]);
    constexpr uid_t kNobody = 65534;
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
      _exit(3);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 300; ++i) {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) _exit(4);
    }
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(5);
    // Holds them until the test is done.
    while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  ASSERT_GT(attacker, 0);
  close(ready[1]);
  close(hold[0]);
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1) << "the other user's connections were not made";
  char byte = 0;
  EXPECT_EQ(read(ready[0], &byte, 1), 1);
  Through(server);
  DtsDeviceHandle h = 0;
  EXPECT_EQ(DtsDeviceOpen(&h, 0), 0);
  EXPECT_EQ(DtsDeviceClose(h), 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return server.Log().find("dropped before its hello: 32 newer connections") !=
               std::string::npos;
      },
      kWaitDeadline, "the server to drop the oldest silent connection"))
      << server.Log();
  close(hold[1]);
  close(ready[0]);
  int status = -1;
  EXPECT_EQ(waitpid(attacker, &status, 0), attacker);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

void NoOp(int) {}

// A timer signal that interrupts the library's waits (no SA_RESTART) costs no open.
TEST_F(BoardServerTest, OpensSucceedWhileATimerSignalInterruptsThem) {
  ServerProcess server;
  struct sigaction quiet {
  }, before{};
  quiet.sa_handler = NoOp;
  sigemptyset(&quiet.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &quiet, &before), 0);
  itimerval every{{0, 200}, {0, 200}}, off{};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
  int opened = 0;
  for (int i = 0; i < 200; ++i) {
    // Another spelling of the address is another session: each open connects anew.
    std::string address = (i % 2 ? "localhost:" : "127.0.0.1:") + std::to_string(server.port()) +
                          "," + server.TokenFile();
    setenv("KRVN_BOARD_SERVER", address.c_str(), 1);
    DtsDeviceHandle h = 0;
    if (DtsDeviceOpen(&h, 2) == 0) ++opened, DtsDeviceClose(h);
  }
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &before, nullptr);
  EXPECT_EQ(opened, 200);
}

TEST_F(BoardServerTest, HalfAMessageDoesNotHoldItsConnection) {
  ServerProcess server;
  RawClient raw(server.port());
  ASSERT_TRUE(raw.Hello(Token(server)));
  raw.SendBytes(Bytes(8, 0x4B));
  EXPECT_TRUE(raw.Closed());
  EXPECT_THAT(server.Log(), ::testing::HasSubstr("no whole message within 10 s; closed"));
}

TEST_F(BoardServerTest, IdleConnectionsGiveTheirLargeBuffersBack) {
  // The address sanitizer keeps what was freed for a while to catch late uses: not here, where
  // what the server gives back is the point.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string before_options = asan ? asan : "";
  setenv("ASAN_OPTIONS",
         (before_options + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
  ServerProcess server;
  if (asan)
    setenv("ASAN_OPTIONS", before_options.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(clients.back()->Hello(Token(server)));
  }
  const uint64_t before = AddressSpaceKiB(server.pid());
  ASSERT_GT(before, 0u);
  static const Bytes kBulk(40u << 20, 0x5A);
  for (auto& c : clients) {
    wire::Writer write;
    for (uint32_t v : {0u, 1u, static_cast<uint32_t>(kBulk.size()), 0u}) write.U32(v);
    write.Attach(kBulk.data(), kBulk.size());
    EXPECT_NE(c->Call(calls::kId<DtsDevMemWr>, write), -1000);
  }
  // Four calls of 40 MiB each, and the connections still open.
  EXPECT_TRUE(WaitUntil([&] { return AddressSpaceKiB(server.pid()) < before + (32u << 10); },
                        kWaitDeadline, "the idle connections to give their buffers back"))
      << AddressSpaceKiB(server.pid()) - before << " KiB more than before the calls";
}

TEST_F(BoardServerTest, CallsToAStoppedServerEndAfterTheirTimeOutAndAMargin) {
  ServerProcess server;
  Through(server);
  DtsDeviceHandle h = 0;
  ASSERT_NO_FATAL_FAILURE(OpenCapturing(&h));
  ::testing::internal::CaptureStderr();
  server.Pause();
  std::atomic<int32_t> status{-1};
  std::thread call([&] {
    ProcOutRecord r{};
    status = DtsProcOutputNoCopy(h, 200, &r);
  });
  // The margin is seconds; without one the call would wait more than a minute.
  const bool ended = WaitUntil([&] { return status != -1; }, kWaitDeadline, "the call to end");
  kill(server.pid(), SIGKILL);
  call.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(status, DTS_STS_DEVICE_FAILURE);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("no answer in time"));
}

void StopCalls(int) { KrvnStopServerCalls(); }

// The host stops: a call that waits on a server that does not answer ends at once. In a process
// of its own, since the stop is for good.
TEST_F(BoardServerTest, AStopRequestEndsACallThatWaitsOnAStoppedServer) {
  ServerProcess server;
  const std::string address =
      "localhost:" + std::to_string(server.port()) + "," + server.TokenFile();
  int opened[2], stopped[2];
  ASSERT_EQ(pipe(opened), 0);
  ASSERT_EQ(pipe(stopped), 0);
  pid_t child = fork();
  if (child == 0) {
    setenv("KRVN_BOARD_SERVER", address.c_str(), 1);
    DtsDeviceHandle h = 0;
    char byte = DtsDeviceOpen(&h, 2) == 0;
    if (write(opened[1], &byte, 1) != 1 || !byte) _exit(2);
    // Once the server has stopped, a timer signal asks for the stop while the call waits.
    if (read(stopped[0], &byte, 1) != 1) _exit(3);
    struct sigaction stop {};
    stop.sa_handler = StopCalls;
    sigaction(SIGALRM, &stop, nullptr);
    itimerval once{{0, 0}, {0, 300000}};
    setitimer(ITIMER_REAL, &once, nullptr);
    ProcOutRecord r{};
    _exit(DtsProcOutputNoCopy(h, 600000, &r) == DTS_STS_DEVICE_FAILURE ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  char byte = 0;
  pollfd p{opened[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  ASSERT_EQ(read(opened[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1) << "the open failed";
  server.Pause();
  ASSERT_EQ(write(stopped[1], &byte, 1), 1);
  int status = -1;
  const bool ended = WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; },
                               kWaitDeadline, "the stopped call to end");
  if (!ended) kill(child, SIGKILL), waitpid(child, &status, 0);
  EXPECT_TRUE(ended) << "the call still waits";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {opened[0], opened[1], stopped[0], stopped[1]}) close(fd);
}

}  // namespace
}  // namespace krvn::emu
