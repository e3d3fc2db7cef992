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

// Connects to an IPv4 address given as digits ("127.0.0.1") or "localhost", waiting until
// `deadline` at most. Returns kNoSocket with the reason in `error` when nothing listens there.
// The socket does not block: every later wait on it is one of the waits below.
Socket Connect(const std::string& host, uint16_t port, Clock::time_point deadline,
               std::string* error);

// Listens on 127.0.0.1:port (0: a port the system picks); `bound` receives the port.
Socket ListenLoopback(uint16_t port, uint16_t* bound, std::string* error);

void Close(Socket s);
// Ends both directions: a thread waiting on the socket returns at once.
void Shutdown(Socket s);

// The addresses of both ends of a connected socket, IPv4 addresses as numbers in host order.
bool Ends(Socket s, uint32_t* local_address, uint16_t* local_port, uint32_t* peer_address,
          uint16_t* peer_port);

struct Piece {
  const void* data;
  size_t size;
};

// How a transfer ended. kClosed: the peer closed the connection before the first byte.
// kStopped: the process asked every wait of its client to end (RequestStop).
enum class Received { kOk, kClosed, kTimedOut, kFailed, kStopped };

// Sends the pieces in order, whole, waiting until `deadline` at most (Clock::time_point::max():
// as long as it takes).
Received SendAll(Socket s, const Piece* pieces, size_t count,
                 Clock::time_point deadline = Clock::time_point::max());
// Receives exactly `size` bytes, waiting until `deadline` at most.
Received ReceiveAll(Socket s, void* data, size_t size, Clock::time_point deadline);
// Waits until the socket has something to read (or the peer closed), at most until `deadline`.
Received AwaitReadable(Socket s, Clock::time_point deadline);

// Ends every wait with a deadline (those of the client mode), now and from now on, with
// kStopped: the process is stopping and will not wait for a board server that does not answer.
// Async-signal-safe: a signal handler may call it.
void RequestStop();
bool StopRequested();

// Fills `out` with random bytes from the system; false when it has none.
bool Random(void* out, size_t size);

uint32_t ProcessId();

}  // namespace krvn::emu::net

#endif  // KRVN_EMULATOR_NET_H_
