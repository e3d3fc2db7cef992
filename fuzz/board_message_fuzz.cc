// The board server's reading of its clients' messages: a server runs in this process on the
// loopback address (its board is the board of this process); every input is one client
// connection, whose hello and calls come from the input: headers with any magic, version, kind,
// function and length, payloads that hold a call's arguments as the protocol lays them out
// (values, pointers with their presence byte, the retrieval record, bulk bytes), such a payload
// a byte short or long, or any bytes. A second client, connected once, makes a call after every
// input.
//
// Properties, as docs/board-server.md gives them: a hello that is not right (magic, version,
// kind, length, token, a session that has ended, cut short) closes the connection with its log
// line; so does a call with a bad header (magic or version, kind, unknown function, longer than
// 80 MiB: each with its own line) or a payload that does not hold exactly the call's arguments
// ("malformed NAME call"); every other call gets a result of its function, as long as the
// protocol says; a client that leaves during a call, or in the middle of a message, ends its
// session without a line about a fault of its own; the session always ends (so what it opened
// is closed); and the other client is served all the while.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/auth.h"
#include "emulator/board_server.h"
#include "emulator/protocol.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace wire = krvn::emu::wire;
using Clock = std::chrono::steady_clock;

// --- the server's log ----------------------------------------------------------------------

// The server logs to stderr: its lines are kept here instead, everything else goes on to the
// real stderr (libFuzzer and the sanitizers keep writing there directly).
std::mutex g_log_mu;
std::condition_variable g_log_cv;
std::vector<std::string> g_lines;
std::string g_partial;
FILE* g_real_stderr = nullptr;

ssize_t LogWrite(void*, const char* data, size_t size) {
  std::lock_guard lk(g_log_mu);
  g_partial.append(data, size);
  for (size_t end; (end = g_partial.find('\n')) != std::string::npos;) {
    std::string line = g_partial.substr(0, end);
    g_partial.erase(0, end + 1);
    if (line.rfind("krvn-board: ", 0) == 0) {
      g_lines.push_back(line);
    } else {
      std::fprintf(g_real_stderr, "%s\n", line.c_str());
    }
  }
  g_log_cv.notify_all();
  return static_cast<ssize_t>(size);
}

// Waits until a line logged since the input began holds every one of `parts`.
bool Logged(const std::vector<std::string>& parts, std::chrono::milliseconds wait) {
  std::unique_lock lk(g_log_mu);
  return g_log_cv.wait_for(lk, wait, [&] {
    for (const std::string& line : g_lines) {
      bool all = true;
      for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
      if (all) return true;
    }
    return false;
  });
}

// Whether the server logged, since the input began, that it closed a connection.
bool ConnectionClosedByServer() {
  std::lock_guard lk(g_log_mu);
  for (const std::string& line : g_lines)
    if (line.rfind("krvn-board: connection ", 0) == 0 && line.find("; closed") != std::string::npos)
      return true;
  return false;
}

// A broken property also shows the server's log of the input.
void DumpLog() {
  std::lock_guard lk(g_log_mu);
  for (const std::string& line : g_lines) std::fprintf(g_real_stderr, "  log: %s\n", line.c_str());
}
#define CHECK(condition)                    \
  do {                                      \
    if (!(condition)) {                     \
      DumpLog();                            \
      KRVN_FUZZ_CHECK(false && #condition); \
    }                                       \
  } while (0)

// --- a client ------------------------------------------------------------------------------

uint16_t g_port = 0;
std::string g_token;

struct Client {
  int fd = -1;
  ~Client() {
    if (fd >= 0) close(fd);
  }
  void Connect() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    CHECK(fd >= 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(g_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Hundreds of connections a second use up the local ports while the closed ones wait out
    // their time: then the next one waits for a port.
    int tries = 0, rc;
    while ((rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a))) != 0 &&
           errno == EADDRNOTAVAIL && ++tries < 200) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A signal may interrupt the call while the connection goes on being made: wait for it.
    if (rc != 0 && errno == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      while ((rc = poll(&p, 1, 20000)) < 0 && errno == EINTR) {
      }
      int failure = 0;
      socklen_t len = sizeof(failure);
      if (rc == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &len) == 0 && failure == 0)
        rc = 0;
      else
        errno = rc == 0 ? ETIMEDOUT : failure ? failure : errno, rc = -1;
    }
    if (rc != 0) std::fprintf(g_real_stderr, "krvn fuzz: connect: %s\n", std::strerror(errno));
    CHECK(rc == 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  // Sends what it can; a server that closed may refuse the rest.
  void Send(const std::vector<uint8_t>& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  enum class Got { kAll, kClosed, kTimedOut };
  Got Receive(void* out, size_t size, Clock::time_point deadline) {
    auto* p = static_cast<uint8_t*>(out);
    while (size > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd pfd{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) == 0)
        return Got::kTimedOut;
      ssize_t n = recv(fd, p, size, 0);
      if (n <= 0) return Got::kClosed;
      p += n, size -= static_cast<size_t>(n);
    }
    return Got::kAll;
  }
  // True when the server closes the connection (anything it still sends is skipped).
  bool ClosedByServer(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    uint8_t byte;
    while (true) {
      Got got = Receive(&byte, 1, deadline);
      if (got != Got::kAll) return got == Got::kClosed;
    }
  }
};

std::vector<uint8_t> Header(uint32_t magic, uint16_t version, uint16_t kind, uint32_t function,
                            uint32_t length) {
  std::vector<uint8_t> out(wire::kHeaderBytes);
  wire::EncodeHeader({magic, version, static_cast<wire::Kind>(kind), function, length}, out.data());
  return out;
}

void Append(std::vector<uint8_t>* out, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  out->insert(out->end(), p, p + size);
}

// --- the calls' arguments, as the protocol lays them out ------------------------------------

// One argument: a value (u32), a pointer with its presence byte and the bytes behind it, a
// byte, the retrieval record's values, or bulk bytes whose count a value before gave.
enum class A { kValue, kPointer4, kPointer1, kStats, kByte, kRecord, kBulk };

std::vector<A> Arguments(uint32_t function) {
  using enum A;
  switch (function) {
    case 1:
      return {kPointer4, kValue};
    case 3:
      return {kValue, kPointer4, kPointer4, kPointer4};
    case 4:
      return {kValue, kPointer4, kPointer4};
    case 5:
      return {kValue, kPointer4, kPointer4, kPointer4, kPointer4, kValue};
    case 6:
      return {kValue, kValue, kPointer4, kValue};
    case 7:
      return {kValue, kPointer1};
    case 8:
      return {kValue, kPointer4};
    case 9:
    case 11:
      return {kValue, kValue, kPointer4};
    case 10:
    case 12:
    case 26:
      return {kValue, kValue, kValue};
    case 13:
      return {kValue, kValue, kValue, kValue};
    case 14:
      return {kValue, kValue, kValue, kValue, kBulk};
    case 16:
      return {kValue, kValue, kValue, kValue};
    case 18:
      return {kValue, kValue, kValue, kValue, kValue, kValue};
    case 17:
    case 19:
    case 22:
    case 30:
    case 34:
      return {kValue, kValue};
    case 29:
      return {kValue, kValue, kValue, kValue, kValue, kValue, kBulk};
    case 31:
    case 32:
      return {kValue, kValue, kByte, kRecord};
    case 33:
      return {kValue, kByte, kValue};
    case 35:
      return {kValue, kStats};
    default:
      return {kValue};  // the handle alone
  }
}

constexpr size_t kStatsBytes = 132;

// Whether `payload` holds exactly the arguments of `function`. The bulk bytes of DtsDevMemWr
// and DtsProcInput follow when the presence value (the second) is not 0, as many as the size
// value (the third) says; a record follows its presence byte, with a presence byte for each
// buffer, and in a copy retrieval each buffer given (its size in words in the record).
bool HoldsTheArguments(uint32_t function, const std::vector<uint8_t>& payload) {
  size_t at = 0;
  std::vector<uint32_t> values;
  bool record_present = false;
  auto take = [&](size_t n) {
    if (n > payload.size() - at) return false;
    at += n;
    return true;
  };
  for (A a : Arguments(function)) {
    switch (a) {
      case A::kValue: {
        if (!take(4)) return false;
        uint32_t v;
        std::memcpy(&v, payload.data() + at - 4, 4);
        values.push_back(v);
        break;
      }
      case A::kPointer4:
      case A::kPointer1:
      case A::kStats:
        if (!take(1)) return false;
        if (payload[at - 1] != 0 && !take(a == A::kPointer4   ? 4
                                          : a == A::kPointer1 ? 1
                                                              : kStatsBytes)) {
          return false;
        }
        break;
      case A::kByte:
        if (!take(1)) return false;
        record_present = payload[at - 1] != 0;
        break;
      case A::kBulk:
        if (values[1] != 0 && !take(values[2])) return false;
        break;
      case A::kRecord: {
        if (!record_present) break;
        const size_t record = at;
        if (!take(wire::kRecordValueBytes) || !take(2)) return false;
        if (function != 31) break;
        uint32_t luma_words, chroma_words;
        std::memcpy(&luma_words, payload.data() + record, 4);
        std::memcpy(&chroma_words, payload.data() + record + 8, 4);
        const bool luma = payload[at - 2] != 0, chroma = payload[at - 1] != 0;
        if (luma && !take(size_t{luma_words} * 4)) return false;
        if (chroma && !take(size_t{chroma_words} * 4)) return false;
        break;
      }
    }
  }
  return at == payload.size();
}

// A payload that holds the arguments of `function`, from the input's values. A retrieval waits
// at most a few milliseconds, and its buffers are small.
std::vector<uint8_t> MakeArguments(uint32_t function, FuzzedDataProvider& in) {
  std::vector<uint8_t> out;
  std::vector<uint32_t> values;
  bool record_present = false;
  auto u32 = [&](uint32_t v) {
    values.push_back(v);
    Append(&out, &v, 4);
  };
  for (A a : Arguments(function)) {
    switch (a) {
      case A::kValue: {
        const size_t index = values.size();
        uint32_t v = in.ConsumeIntegral<uint32_t>();
        if (index == 0) v = in.ConsumeIntegralInRange<uint32_t>(0, 3);  // a handle
        // Bulk sizes stay small; a retrieval's time-out too.
        if ((function == 14 || function == 29) && index == 2) v %= 4096;
        if (function == 13 && index == 2) v %= 65536;
        if ((function == 31 || function == 32) && index == 1) v %= 8;
        u32(v);
        break;
      }
      case A::kPointer4:
      case A::kPointer1:
      case A::kStats: {
        const bool present = in.ConsumeBool();
        out.push_back(present);
        const size_t n = a == A::kPointer4 ? 4 : a == A::kPointer1 ? 1 : kStatsBytes;
        if (present) {
          std::vector<uint8_t> v = in.ConsumeBytes<uint8_t>(n);
          v.resize(n);
          Append(&out, v.data(), n);
        }
        break;
      }
      case A::kByte:
        record_present = in.ConsumeBool();
        out.push_back(record_present);
        break;
      case A::kBulk:
        if (values[1] != 0) {
          std::vector<uint8_t> v = in.ConsumeBytes<uint8_t>(values[2]);
          v.resize(values[2]);
          Append(&out, v.data(), v.size());
        }
        break;
      case A::kRecord: {
        if (!record_present) break;
        std::vector<uint8_t> record(wire::kRecordValueBytes, 0);
        const uint32_t luma_words = in.ConsumeIntegralInRange<uint32_t>(0, 512);
        const uint32_t chroma_words = in.ConsumeIntegralInRange<uint32_t>(0, 256);
        std::memcpy(record.data(), &luma_words, 4);
        std::memcpy(record.data() + 8, &chroma_words, 4);
        // The rest of the record's first values: lengths, padding, flags and the picture.
        std::vector<uint8_t> rest = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 64));
        std::copy(rest.begin(), rest.end(), record.begin() + 16);
        Append(&out, record.data(), record.size());
        const bool luma = in.ConsumeBool(), chroma = in.ConsumeBool();
        out.push_back(luma);
        out.push_back(chroma);
        if (function == 31) {
          if (luma) out.resize(out.size() + size_t{luma_words} * 4, 0x11);
          if (chroma) out.resize(out.size() + size_t{chroma_words} * 4, 0x22);
        }
        break;
      }
    }
  }
  return out;
}

// The result's length when it does not depend on what the board did (-1 when it does).
int64_t ResultLength(uint32_t function, const std::vector<uint8_t>& payload) {
  if (function == 13 || function == 31 || function == 32) return -1;
  int64_t n = 4;
  size_t at = 0;
  for (A a : Arguments(function)) {
    if (a == A::kValue) at += 4;
    if (a == A::kByte) at += 1;
    if (a != A::kPointer4 && a != A::kPointer1 && a != A::kStats) continue;
    const bool present = payload[at++] != 0;
    const size_t size = a == A::kPointer4 ? 4 : a == A::kPointer1 ? 1 : kStatsBytes;
    if (present) n += static_cast<int64_t>(size), at += size;
  }
  return n;
}

// --- the server and the other client --------------------------------------------------------

Client* g_other = nullptr;
uint32_t g_pid = 1000000;

// The opening of a connection as a client that knows `token`: hello, the server's challenge,
// the proof. False when the server did not challenge.
bool Hello(Client& c, uint32_t pid, uint64_t session, const std::string& token = g_token) {
  krvn::emu::auth::Handshake hs;
  hs.pid = pid;
  hs.session = session;
  for (size_t i = 0; i < sizeof(hs.client_nonce); ++i)
    hs.client_nonce[i] = static_cast<uint8_t>(pid + i);
  krvn::emu::net::Ends(c.fd, &hs.client.address, &hs.client.port, &hs.server.address,
                       &hs.server.port);
  std::vector<uint8_t> m = Header(wire::kMagic, wire::kVersion, 1, 0, wire::kHelloBytes);
  Append(&m, &pid, 4);
  Append(&m, &session, 8);
  Append(&m, hs.client_nonce, sizeof(hs.client_nonce));
  c.Send(m);
  uint8_t challenge[wire::kHeaderBytes + wire::kChallengeBytes];
  if (c.Receive(challenge, sizeof(challenge), Clock::now() + std::chrono::seconds(20)) !=
          Client::Got::kAll ||
      wire::DecodeHeader(challenge).kind != wire::Kind::kChallenge)
    return false;
  std::memcpy(hs.server_nonce, challenge + wire::kHeaderBytes, sizeof(hs.server_nonce));
  const auto proof = krvn::emu::auth::Proof(token, krvn::emu::auth::Role::kClient, hs);
  m = Header(wire::kMagic, wire::kVersion, 6, 0, wire::kProofBytes);
  Append(&m, proof.data(), proof.size());
  c.Send(m);
  return true;
}

// The other client's call: DtsRstDrvStat of handle 0, answered at once.
void OtherClientIsServed() {
  uint32_t handle = 0;
  std::vector<uint8_t> m = Header(wire::kMagic, wire::kVersion, 3, 36, 4);
  Append(&m, &handle, 4);
  g_other->Send(m);
  uint8_t head[wire::kHeaderBytes + 4];
  CHECK(g_other->Receive(head, sizeof(head), Clock::now() + std::chrono::seconds(20)) ==
        Client::Got::kAll);
  const wire::Header h = wire::DecodeHeader(head);
  CHECK(h.magic == wire::kMagic && h.kind == wire::Kind::kResult && h.function == 36 &&
        h.length == 4);
}

constexpr auto kLogWait = std::chrono::seconds(20);

// The opening a client makes: the message it sends (when it does not go through a whole
// hello and challenge) and the reason the server must give for refusing it (empty when the
// opening is right).
struct Opening {
  std::vector<uint8_t> message;
  std::string refused;
  bool interactive = false;  // the opening itself was sent, with the server's challenge read
};

// A hello that is not right, a proof of another token, a session that has ended, a hello cut
// short, or a whole opening, as the input chooses.
Opening MakeOpening(Client& c, uint32_t pid, FuzzedDataProvider& in) {
  const int hello = in.ConsumeIntegralInRange(0, 15);
  const std::string speaks = ", this server speaks " + std::to_string(wire::kVersion);
  Opening o;
  switch (hello) {
    case 0: {
      const uint32_t magic = in.ConsumeIntegral<uint32_t>() | 1;  // never "KRVN"
      o.message =
          Header(magic == wire::kMagic ? 3 : magic, wire::kVersion, 1, 0, wire::kHelloBytes);
      o.refused = "not a board client (bad magic)";
      break;
    }
    case 1: {
      uint16_t version = in.ConsumeIntegralInRange<uint16_t>(0, 65535);
      if (version == wire::kVersion) version = 1;
      o.message = Header(wire::kMagic, version, 1, 0, wire::kHelloBytes);
      o.refused = "protocol version " + std::to_string(version) + speaks;
      break;
    }
    case 2:
      o.message = Header(wire::kMagic, wire::kVersion,
                         in.ConsumeIntegralInRange<uint16_t>(2, 65535), 0, wire::kHelloBytes);
      o.refused = "out-of-order message: a call before the hello";
      break;
    case 3: {
      uint32_t length = in.ConsumeIntegral<uint32_t>();
      if (length == wire::kHelloBytes) length = wire::kHelloBytes + 1;
      o.message = Header(wire::kMagic, wire::kVersion, 1, 0, length);
      o.refused = "malformed hello of " + std::to_string(length) + " bytes";
      break;
    }
    case 4: {
      std::string token = g_token;
      token[in.ConsumeIntegralInRange<size_t>(0, token.size() - 1)] ^= 0x20;
      CHECK(Hello(c, pid, 0, token));
      o.interactive = true;
      o.refused = "wrong token";
      break;
    }
    case 5: {
      char id[24];
      const uint64_t session = in.ConsumeIntegral<uint64_t>() | 1;
      std::snprintf(id, sizeof(id), "%016llx", static_cast<unsigned long long>(session));
      CHECK(Hello(c, pid, session));
      o.interactive = true;
      o.refused = std::string("joins session ") + id + ", which has ended";
      break;
    }
    case 6:
      o.message = Header(wire::kMagic, wire::kVersion, 1, 0, wire::kHelloBytes);
      o.message.resize(o.message.size() +
                       in.ConsumeIntegralInRange<size_t>(1, wire::kHelloBytes - 1));
      o.refused = "hello cut short";
      break;
    default:
      CHECK(Hello(c, pid, 0));
      break;
  }
  return o;
}

// A refused opening: the server closes the connection with its reason, and goes on serving
// the other client.
void CheckRefused(Client& c, const Opening& o) {
  if (!o.interactive) c.Send(o.message);
  shutdown(c.fd, SHUT_WR);
  CHECK(c.ClosedByServer(kLogWait));
  CHECK(Logged({": " + o.refused + "; closed"}, kLogWait));
  OtherClientIsServed();
}

// One call as the input makes it: a header of any field and a payload of the call's
// arguments, a byte long or short of them, or any bytes.
struct Call {
  uint32_t magic = wire::kMagic;
  uint16_t version = wire::kVersion;
  uint16_t kind = 3;
  uint32_t function = 0;
  uint32_t length = 0;
  std::vector<uint8_t> payload;
};

Call MakeCall(FuzzedDataProvider& in) {
  Call call;
  call.function = in.ConsumeIntegralInRange<uint32_t>(1, 36);
  const int shape = in.ConsumeIntegralInRange(0, 15);
  if (shape < 3) {
    call.payload = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
  } else {
    call.payload = MakeArguments(call.function, in);
    if (shape == 3) call.payload.push_back(0);
    if (shape == 4 && !call.payload.empty()) call.payload.pop_back();
  }
  call.length = static_cast<uint32_t>(call.payload.size());
  const int header = in.ConsumeIntegralInRange(0, 15);
  if (header == 0) call.magic = in.ConsumeIntegral<uint32_t>();
  if (header == 1) call.version = in.ConsumeIntegral<uint16_t>();
  if (header == 2) call.kind = in.ConsumeIntegral<uint16_t>();
  if (header == 3) call.function = in.ConsumeIntegral<uint32_t>();
  if (header == 4)
    call.length = in.ConsumeIntegralInRange<uint32_t>(wire::kMaxPayload + 1, UINT32_MAX);
  if (header == 5) call.length += in.ConsumeIntegralInRange<uint32_t>(1, 1u << 20);  // cut short
  return call;
}

// The log's reason when the server must close the connection at this call; empty when not.
std::string Refusal(const Call& call) {
  const char* name = wire::FunctionName(call.function);
  if (call.magic != wire::kMagic || call.version != wire::kVersion) {
    return "malformed message header";
  } else if (call.kind != 3) {
    return "out-of-order message of kind " + std::to_string(call.kind);
  } else if (name == nullptr) {
    return "call of unknown function " + std::to_string(call.function);
  } else if (call.length > wire::kMaxPayload) {
    return "oversized " + std::string(name) + " message of " + std::to_string(call.length) +
           " bytes (at most " + std::to_string(wire::kMaxPayload) + ")";
  } else if (call.length == call.payload.size() &&
             !HoldsTheArguments(call.function, call.payload)) {
    return "malformed " + std::string(name) + " call";
  }
  return "";
}

// How a call ended the exchange: it was answered, the session ended (`why` says why), or the
// client gave up waiting for the result.
enum class CallEnd { kAnswered, kEnded, kLeft };

// Sends the call and checks the server's answer to it: the connection closed with the call's
// fault, or a result of its function as long as the protocol says.
CallEnd MakeTheCall(Client& c, const Call& call, const std::string& session_of, std::string* why) {
  const std::string expected = Refusal(call);
  std::vector<uint8_t> m = Header(call.magic, call.version, call.kind, call.function, call.length);
  if (call.length <= wire::kMaxPayload) Append(&m, call.payload.data(), call.payload.size());
  c.Send(m);
  if (!expected.empty()) {
    CHECK(c.ClosedByServer(kLogWait));
    CHECK(Logged({session_of, ": " + expected + "; closed"}, kLogWait));
    *why = expected;
    return CallEnd::kEnded;
  }
  if (call.length != call.payload.size()) {
    // The client leaves in the middle of its message.
    shutdown(c.fd, SHUT_WR);
    CHECK(c.ClosedByServer(kLogWait));
    *why = "the connection failed in a message";
    return CallEnd::kEnded;
  }
  // A result of the call; a call that waits longer than the client does (a retrieval, or
  // the board starting on a starved machine) loses its client.
  uint8_t head[wire::kHeaderBytes];
  const auto got = c.Receive(head, sizeof(head), Clock::now() + std::chrono::milliseconds(200));
  if (got == Client::Got::kTimedOut) return CallEnd::kLeft;
  CHECK(got == Client::Got::kAll);
  const wire::Header h = wire::DecodeHeader(head);
  CHECK(h.magic == wire::kMagic && h.version == wire::kVersion && h.kind == wire::Kind::kResult &&
        h.function == call.function && h.length >= 4 && h.length <= wire::kMaxPayload);
  const int64_t want = ResultLength(call.function, call.payload);
  CHECK(want < 0 || h.length == want);
  std::vector<uint8_t> result(h.length);
  CHECK(c.Receive(result.data(), result.size(), Clock::now() + kLogWait) == Client::Got::kAll);
  return CallEnd::kAnswered;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string directory = krvn::fuzz::PrivateDir() + "/board";
  g_real_stderr = fdopen(dup(2), "w");
  setvbuf(g_real_stderr, nullptr, _IONBF, 0);
  cookie_io_functions_t io{};
  io.write = LogWrite;
  stderr = fopencookie(nullptr, "w", io);
  setvbuf(stderr, nullptr, _IOLBF, 0);
  // The server serves until the process ends: it is never destroyed under its threads.
  static auto& server = *new krvn::emu::BoardServer;
  std::string error;
  if (!server.Start(directory, 0, &error)) {
    std::fprintf(g_real_stderr, "board server: %s\n", error.c_str());
    std::abort();
  }
  g_port = server.port();
  std::ifstream(directory + "/" + wire::kTokenFile) >> g_token;
  static int stop[2];
  CHECK(pipe(stop) == 0);
  std::thread([] { server.Serve(stop[0]); }).detach();
  g_other = new Client;
  g_other->Connect();
  CHECK(Hello(*g_other, 1, 0));
  uint8_t welcome[wire::kHeaderBytes + 8];
  CHECK(g_other->Receive(welcome, sizeof(welcome), Clock::now() + std::chrono::seconds(20)) ==
        Client::Got::kAll);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  {
    std::lock_guard lk(g_log_mu);
    g_lines.clear();
  }
  const uint32_t pid = ++g_pid;
  const std::string session_of = "(pid " + std::to_string(pid) + ")";
  Client c;
  c.Connect();

  const Opening opening = MakeOpening(c, pid, in);
  if (!opening.refused.empty()) {
    CheckRefused(c, opening);
    return 0;
  }
  uint8_t welcome[wire::kHeaderBytes + 8];
  CHECK(c.Receive(welcome, sizeof(welcome), Clock::now() + kLogWait) == Client::Got::kAll);
  CHECK(wire::DecodeHeader(welcome).kind == wire::Kind::kWelcome);
  CHECK(Logged({session_of, " started"}, kLogWait));

  // The calls, one at a time, until the server closes the connection or the client leaves.
  std::string why;  // the session's end, when the server ends it
  bool left = false;
  const int calls = in.ConsumeIntegralInRange(1, 8);
  for (int i = 0; i < calls; ++i) {
    const CallEnd end = MakeTheCall(c, MakeCall(in), session_of, &why);
    if (end == CallEnd::kEnded) break;
    if (end == CallEnd::kLeft) {
      left = true;
      break;
    }
  }
  // The client leaves; its session ends, closing whatever it opened, and a fault of its own
  // is logged only when it made one.
  close(c.fd);
  c.fd = -1;
  CHECK(Logged({session_of, " ended"}, kLogWait));
  if (!left) {
    const std::string end = why.empty() ? "the client closed its connection" : why;
    CHECK(Logged({session_of, " ended: " + end}, kLogWait));
  }
  if (why.empty() && !left) CHECK(!ConnectionClosedByServer());
  OtherClientIsServed();
  return 0;
}
