#include "emulator/net.h"

#include <algorithm>
#include <climits>
#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h comes first: it must precede windows.h.
#include <windows.h>

#include <mutex>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace krvn::emu::net {
namespace {

#if defined(_WIN32)
bool Startup() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ok;
}
int LastError() { return WSAGetLastError(); }
bool Interrupted(int) { return false; }
std::string Describe(int code) { return "Winsock error " + std::to_string(code); }
// Waits for the socket to become readable; 0 on time-out, < 0 on failure.
int WaitReadable(Socket s, int ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(s), &set);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return select(0, &set, nullptr, nullptr, &tv);
}
int SendSome(Socket s, const char* data, size_t size) {
  return send(static_cast<SOCKET>(s), data, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
}
int ReceiveSome(Socket s, char* data, size_t size) {
  return recv(static_cast<SOCKET>(s), data, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
}
#else
bool Startup() { return true; }
int LastError() { return errno; }
bool Interrupted(int code) { return code == EINTR; }
std::string Describe(int code) { return std::strerror(code); }
int WaitReadable(Socket s, int ms) {
  pollfd p{s, POLLIN, 0};
  int n = poll(&p, 1, ms);
  return n < 0 && errno == EINTR ? 0 : n;
}
ssize_t SendSome(Socket s, const char* data, size_t size) {
  return send(s, data, size, MSG_NOSIGNAL);
}
ssize_t ReceiveSome(Socket s, char* data, size_t size) { return recv(s, data, size, 0); }
#endif

bool ParseAddress(const std::string& host, in_addr* out) {
  std::string digits = host == "localhost" ? "127.0.0.1" : host;
  return inet_pton(AF_INET, digits.c_str(), out) == 1;
}

// A socket of this process: not inherited by the programs it starts, which would otherwise
// keep its connections (and so the board) open after it is gone.
Socket NewSocket() {
#if defined(_WIN32)
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s != INVALID_SOCKET)
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<Socket>(s);
#else
  return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

// Calls are small request and result messages: send them at once.
void NoDelay(Socket s) {
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
}

}  // namespace

Socket Connect(const std::string& host, uint16_t port, std::string* error) {
  if (!Startup()) return *error = "sockets unavailable", kNoSocket;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (!ParseAddress(host, &addr.sin_addr)) return *error = "bad address '" + host + "'", kNoSocket;
  Socket s = NewSocket();
  if (s == kNoSocket) return *error = Describe(LastError()), kNoSocket;
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    *error = Describe(LastError());
    Close(s);
    return kNoSocket;
  }
  NoDelay(s);
  return s;
}

Socket ListenLoopback(uint16_t port, uint16_t* bound, std::string* error) {
  if (!Startup()) return *error = "sockets unavailable", kNoSocket;
  Socket s = NewSocket();
  if (s == kNoSocket) return *error = Describe(LastError()), kNoSocket;
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || listen(s, 64) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error = Describe(LastError());
    Close(s);
    return kNoSocket;
  }
  *bound = ntohs(addr.sin_port);
  return s;
}

void Close(Socket s) {
  if (s == kNoSocket) return;
#if defined(_WIN32)
  closesocket(static_cast<SOCKET>(s));
#else
  close(s);
#endif
}

void Shutdown(Socket s) {
#if defined(_WIN32)
  shutdown(static_cast<SOCKET>(s), SD_BOTH);
#else
  shutdown(s, SHUT_RDWR);
#endif
}

bool SendAll(Socket s, const Piece* pieces, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const char* p = static_cast<const char*>(pieces[i].data);
    size_t left = pieces[i].size;
    while (left > 0) {
      auto n = SendSome(s, p, left);
      if (n < 0 && Interrupted(LastError())) continue;
      if (n <= 0) return false;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  return true;
}

Received ReceiveAll(Socket s, void* data, size_t size, Clock::time_point deadline) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < size) {
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Received::kTimedOut;
      int ready = WaitReadable(s, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
      if (ready < 0) return Received::kFailed;
      if (ready == 0) continue;
    }
    auto n = ReceiveSome(s, p + got, size - got);
    if (n < 0 && Interrupted(LastError())) continue;
    if (n == 0) return got == 0 ? Received::kClosed : Received::kFailed;
    if (n < 0) return Received::kFailed;
    got += static_cast<size_t>(n);
  }
  return Received::kOk;
}

uint32_t ProcessId() {
#if defined(_WIN32)
  return static_cast<uint32_t>(GetCurrentProcessId());
#else
  return static_cast<uint32_t>(getpid());
#endif
}

}  // namespace krvn::emu::net
