/*
 * Opens, waits on, reads and writes TCP sockets, with small helpers of the same names covering
 * Winsock and POSIX. Connect, SendAll and ReceiveAll wait through Await, which cuts the time to a
 * deadline into short waits and checks a process-wide stop flag between them; without a deadline
 * it does not look at the flag. Connect and ListenLoopback run Startup first, which Winsock needs
 * before any other socket call. Transfers report their end as a Received value, the two calls that
 * make sockets as kNoSocket with a text.
 */
#include "emulator/net.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h comes first: it must precede windows.h.
#include <windows.h>
// bcrypt.h needs windows.h before it.
#include <bcrypt.h>

#include <mutex>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace krvn::emu::net {
namespace {

// A wait with a deadline looks at the stop request at least this often.
constexpr int kSliceMs = 100;

// Set by RequestStop and not cleared again here. It guards no other data, so relaxed access is
// enough.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "RequestStop is called from signal handlers");

#if defined(_WIN32)
bool Startup() {
  static std::once_flag once;
  static bool ok = false;
  // The first caller runs the start-up and later ones get its remembered result, so a failure is
  // not tried again.
  std::call_once(once, [] {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ok;
}
int LastError() { return WSAGetLastError(); }
bool Interrupted(int code) { return code == WSAEINTR; }
bool WouldBlock(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS; }
std::string Describe(int code) { return "Winsock error " + std::to_string(code); }
// Waits until the socket is readable (or writable); 0 on time-out, < 0 on failure. -1 ms: no
// time limit.
int Wait(Socket s, bool write, int ms) {
  fd_set set, failed;
  FD_ZERO(&set);
  FD_ZERO(&failed);
  FD_SET(static_cast<SOCKET>(s), &set);
  FD_SET(static_cast<SOCKET>(s), &failed);
  // 1500 ms becomes 1 s and 500000 us. For a negative ms the value is unused, as select then gets
  // a null time-out.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  // A connect that failed shows in the exception set, not as writable.
  return select(0, write ? nullptr : &set, write ? &set : nullptr, write ? &failed : nullptr,
                ms < 0 ? nullptr : &tv);
}
int SendSome(Socket s, const char* data, size_t size) {
  // Winsock takes the length as an int, so a larger size is cut to INT_MAX and the caller's loop
  // sends the rest.
  return send(static_cast<SOCKET>(s), data, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
}
int ReceiveSome(Socket s, char* data, size_t size) {
  return recv(static_cast<SOCKET>(s), data, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
}
bool MakeNonBlocking(Socket s) {
  u_long one = 1;
  return ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &one) == 0;
}
#else
bool Startup() { return true; }
int LastError() { return errno; }
bool Interrupted(int code) { return code == EINTR; }
bool WouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS; }
std::string Describe(int code) { return std::strerror(code); }
// An interrupted poll counts as a time-out, which sends Await round its loop to look at the stop
// flag and the deadline again. Error and hang-up events also give a positive result; the next call
// on the socket then reports them.
int Wait(Socket s, bool write, int ms) {
  pollfd p{s, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  int n = poll(&p, 1, ms);
  return n < 0 && errno == EINTR ? 0 : n;
}
// Never blocks, whether the socket does or not (the server's own do): every wait is a Wait.
ssize_t SendSome(Socket s, const char* data, size_t size) {
  // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE,
  // which by default ends the process.
  return send(s, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}
ssize_t ReceiveSome(Socket s, char* data, size_t size) { return recv(s, data, size, MSG_DONTWAIT); }
#endif

// Does no name lookup: apart from "localhost", a host that is not four dotted decimal numbers is
// rejected.
bool ParseAddress(const std::string& host, in_addr* out) {
  std::string digits = host == "localhost" ? "127.0.0.1" : host;
  return inet_pton(AF_INET, digits.c_str(), out) == 1;
}

// A socket of this process: not inherited by the programs it starts, which would otherwise
// keep its connections (and so the board) open after it is gone.
Socket NewSocket(bool nonblocking) {
#if defined(_WIN32)
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s != INVALID_SOCKET)
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  Socket made = static_cast<Socket>(s);
  if (made != kNoSocket && nonblocking && !MakeNonBlocking(made)) {
    closesocket(s);
    return kNoSocket;
  }
  return made;
#else
  // The flags take effect as the socket is created, so a fork and exec in another thread cannot
  // slip in before close-on-exec is set.
  return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
#endif
}

// Calls are small request and result messages: send them at once.
void NoDelay(Socket s) {
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
}

// Waits for the socket until `deadline`, in slices when there is one so that a stop request
// ends the wait; kOk when it is ready.
Received Await(Socket s, bool write, Clock::time_point deadline) {
  while (true) {
    int ms = -1;
    if (deadline != Clock::time_point::max()) {
      if (StopRequested()) return Received::kStopped;
      // The cast drops fractions, so less than 1 ms left already counts as timed out. With 250 ms
      // left and no event, the waits are 100, 100 and about 50 ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Received::kTimedOut;
      ms = static_cast<int>(std::min<int64_t>(left.count(), kSliceMs));
    }
    int n = Wait(s, write, ms);
    if (n > 0) return Received::kOk;
    if (n < 0) return Received::kFailed;
  }
}

}  // namespace

Socket Connect(const std::string& host, uint16_t port, Clock::time_point deadline,
               std::string* error) {
  if (!Startup()) return *error = "sockets unavailable", kNoSocket;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (!ParseAddress(host, &addr.sin_addr)) return *error = "bad address '" + host + "'", kNoSocket;
  Socket s = NewSocket(true);
  if (s == kNoSocket) return *error = Describe(LastError()), kNoSocket;
  // The socket does not block: the connection is made while we wait for it below, and a signal
  // that interrupts the call leaves it going on all the same.
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Read at once, before another call can overwrite it.
    int code = LastError();
    if (!WouldBlock(code) && !Interrupted(code)) {
      *error = Describe(code);
      Close(s);
      return kNoSocket;
    }
    // Writable only means that the attempt has ended; SO_ERROR below tells whether it succeeded.
    Received ready = Await(s, true, deadline);
    int failure = 0;
    socklen_t len = sizeof(failure);
    if (ready == Received::kOk &&
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &len) != 0)
      failure = LastError();
    // When the wait itself failed, getsockopt was skipped and failure is 0, so the text comes from
    // the last socket error.
    if (ready != Received::kOk || failure != 0) {
      *error = ready == Received::kTimedOut  ? "no connection in time"
               : ready == Received::kStopped ? "the process stops"
                                             : Describe(failure ? failure : LastError());
      Close(s);
      return kNoSocket;
    }
  }
  NoDelay(s);
  return s;
}

Socket ListenLoopback(uint16_t port, uint16_t* bound, std::string* error) {
  if (!Startup()) return *error = "sockets unavailable", kNoSocket;
  Socket s = NewSocket(false);
  if (s == kNoSocket) return *error = Describe(LastError()), kNoSocket;
  int one = 1;
  // On Linux this lets a restarted server bind its port while old connections on it are still in
  // TIME_WAIT.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // getsockname writes the real address back into addr, which is how port 0 turns into the port
  // the system picked. By then the socket is already listening.
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || listen(s, 64) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error = Describe(LastError());
    Close(s);
    return kNoSocket;
  }
  *bound = ntohs(addr.sin_port);
  return s;
}

bool Ends(Socket s, uint32_t* local_address, uint16_t* local_port, uint32_t* peer_address,
          uint16_t* peer_port) {
  sockaddr_in local{}, peer{};
  socklen_t local_len = sizeof(local), peer_len = sizeof(peer);
  if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      local.sin_family != AF_INET || peer.sin_family != AF_INET)
    return false;
  *local_address = ntohl(local.sin_addr.s_addr);
  *local_port = ntohs(local.sin_port);
  *peer_address = ntohl(peer.sin_addr.s_addr);
  *peer_port = ntohs(peer.sin_port);
  return true;
}

void Close(Socket s) {
  if (s == kNoSocket) return;
#if defined(_WIN32)
  closesocket(static_cast<SOCKET>(s));
#else
  close(s);
#endif
}

// The socket value stays valid after this and still has to be closed.
void Shutdown(Socket s) {
#if defined(_WIN32)
  shutdown(static_cast<SOCKET>(s), SD_BOTH);
#else
  shutdown(s, SHUT_RDWR);
#endif
}

// Sends first and waits only when the socket takes no more, so the deadline and the stop flag
// matter only then. If 60 of 100 bytes go out, the pointer moves on by 60 and 40 are left. After a
// failure the caller cannot tell how much was sent.
Received SendAll(Socket s, const Piece* pieces, size_t count, Clock::time_point deadline) {
  for (size_t i = 0; i < count; ++i) {
    const char* p = static_cast<const char*>(pieces[i].data);
    size_t left = pieces[i].size;
    while (left > 0) {
      auto n = SendSome(s, p, left);
      if (n < 0 && Interrupted(LastError())) continue;
      if (n < 0 && WouldBlock(LastError())) {
        Received ready = Await(s, true, deadline);
        if (ready != Received::kOk) return ready;
        continue;
      }
      if (n <= 0) return Received::kFailed;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  return Received::kOk;
}

// A size of 0 returns kOk without touching the socket.
Received ReceiveAll(Socket s, void* data, size_t size, Clock::time_point deadline) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < size) {
    Received ready = Await(s, false, deadline);
    if (ready != Received::kOk) return ready;
    auto n = ReceiveSome(s, p + got, size - got);
    // A socket reported readable may still have nothing to give, so this goes back to waiting
    // under the same deadline.
    if (n < 0 && (Interrupted(LastError()) || WouldBlock(LastError()))) continue;
    // A close before the first byte is kClosed; after 5 of 8 bytes it is kFailed, as the message
    // is cut short.
    if (n == 0) return got == 0 ? Received::kClosed : Received::kFailed;
    if (n < 0) return Received::kFailed;
    got += static_cast<size_t>(n);
  }
  return Received::kOk;
}

Received AwaitReadable(Socket s, Clock::time_point deadline) { return Await(s, false, deadline); }

void RequestStop() { g_stop.store(true, std::memory_order_relaxed); }
bool StopRequested() { return g_stop.load(std::memory_order_relaxed); }

bool Random(void* out, size_t size) {
#if defined(_WIN32)
  return BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(size),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
#else
  auto* p = static_cast<uint8_t*>(out);
  while (size > 0) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, hence the loop.
    ssize_t n = getrandom(p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n, size -= static_cast<size_t>(n);
  }
  return true;
#endif
}

uint32_t ProcessId() {
#if defined(_WIN32)
  return static_cast<uint32_t>(GetCurrentProcessId());
#else
  return static_cast<uint32_t>(getpid());
#endif
}

}  // namespace krvn::emu::net
