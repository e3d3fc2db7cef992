// The socket seam of the board server and the library's client mode: loopback TCP over POSIX
// sockets or Winsock, written once for both.
//
// Plain functions over a socket value; a socket is used by one thread at a time, except that
// Shutdown may be called from any thread to wake the one using it.
#ifndef KRVN_EMULATOR_NET_H_
#define KRVN_EMULATOR_NET_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace krvn::emu::net {

#if defined(_WIN32)
using Socket = uintptr_t;  // SOCKET
#else
using Socket = int;
#endif
constexpr Socket kNoSocket = static_cast<Socket>(-1);

using Clock = std::chrono::steady_clock;

// Connects to an IPv4 address given as digits ("127.0.0.1") or "localhost". Returns kNoSocket
// with the reason in `error` when nothing listens there.
Socket Connect(const std::string& host, uint16_t port, std::string* error);

// Listens on 127.0.0.1:port (0: a port the system picks); `bound` receives the port.
Socket ListenLoopback(uint16_t port, uint16_t* bound, std::string* error);

void Close(Socket s);
// Ends both directions: a thread waiting on the socket returns at once.
void Shutdown(Socket s);

struct Piece {
  const void* data;
  size_t size;
};
// Sends the pieces in order, whole. False when the peer is gone.
bool SendAll(Socket s, const Piece* pieces, size_t count);

enum class Received { kOk, kClosed, kTimedOut, kFailed };
// Receives exactly `size` bytes, waiting until `deadline` at most (Clock::time_point::max():
// as long as it takes). kClosed: the peer closed the connection before the first byte.
Received ReceiveAll(Socket s, void* data, size_t size, Clock::time_point deadline);

uint32_t ProcessId();

}  // namespace krvn::emu::net

#endif  // KRVN_EMULATOR_NET_H_
