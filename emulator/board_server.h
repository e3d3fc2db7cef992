// krvn-board: one emulated board served to the device library's client mode of any number of
// processes, as a driver serves its board (docs/board-server.md).
//
// The main thread runs Serve: it accepts connections on the loopback address until the stop
// descriptor becomes readable. Each connection has a thread that reads one call at a time and
// makes it on the board in this process, whose own locking orders concurrent calls exactly as
// it does in one process; a watcher thread notices a client that goes away or breaks the
// protocol while its connection waits in a call. Connections of one process form a session
// that owns the handles it opened; when any of its connections closes, the session ends and
// its handles are closed, which releases the board.
#ifndef KRVN_EMULATOR_BOARD_SERVER_H_
#define KRVN_EMULATOR_BOARD_SERVER_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "devicelib/krvDIL.h"
#include "emulator/auth.h"
#include "emulator/protocol.h"
#include "sync/mutex.h"

namespace krvn::emu {

class BoardServer {
 public:
  BoardServer();
  ~BoardServer();
  BoardServer(const BoardServer&) = delete;
  BoardServer& operator=(const BoardServer&) = delete;

  // Takes the board directory (only one server per directory), listens on 127.0.0.1:port and
  // writes the token file. False with the reason in `error`.
  bool Start(const std::string& directory, uint16_t port, std::string* error);
  uint16_t port() const { return port_; }
  // Serves until `stop_fd` becomes readable, then ends every session, waits for every
  // connection thread and removes the token file.
  void Serve(int stop_fd);

 private:
  struct Session;
  struct Connection;

  void Accept();
  void Reap();
  void RunConnection(Connection* c);
  bool Welcome(Connection* c);
  std::string ReadHello(Connection* c, net::Clock::time_point deadline,
                        uint8_t (&hello)[wire::kHelloBytes], bool* refuse);
  std::string Challenge(Connection* c, net::Clock::time_point deadline, const auth::Handshake& hs,
                        bool* refuse);
  std::string Broken(Connection* c, net::Received got, const char* before);
  std::shared_ptr<Session> Join(Connection* c, const auth::Handshake& hs, std::string* why);
  void Refuse(Connection* c, const std::string& why);
  // The next call's header and payload into c->rx; false with the reason (`quiet`: the client
  // left, no fault of its own).
  bool ReadCall(Connection* c, wire::Header* h, std::string* why, bool* quiet);
  // Makes one call; false when the message is malformed (the reason in `error`).
  bool Dispatch(Connection* c, uint32_t function, wire::Reader& r, wire::Writer& w,
                std::string* error);
  // One call of a function's row (emulator/calls.h), and the board's part in it.
  template <class Row>
  bool ServeCall(Connection* c, wire::Reader& r, wire::Writer& w, bool mine);
  template <class Row>
  DtsStatus Make(Connection* c, typename Row::Slots& slots, bool mine);
  void EndSession(const std::shared_ptr<Session>& s, const std::string& why);
  void Watch();
  void SetBusy(Connection* c, uint32_t fn, DtsDeviceHandle h, bool busy);
  void Log(const std::string& line);

  bool MakeToken(std::string* error);

  std::string directory_, token_;
  int lock_fd_ = -1, listen_fd_ = -1, epoll_fd_ = -1, wake_fd_ = -1;
  uint16_t port_ = 0;
  uint64_t next_connection_ = 1;  // main thread only
  std::thread watcher_;
  std::atomic<bool> watcher_stop_{false};

  // Also guards the sessions' and connections' own shared fields (board_server.cc), which the
  // analysis cannot tie to this server's lock.
  krvn::Mutex mu_;
  bool stopping_ KRVN_GUARDED_BY(mu_) = false;
  std::map<uint64_t, std::shared_ptr<Session>> sessions_ KRVN_GUARDED_BY(mu_);
  std::map<uint64_t, std::unique_ptr<Connection>> connections_ KRVN_GUARDED_BY(mu_);

  // Held over the board's open and close calls, and over any call with a handle that no
  // session owns, so that an open cannot hand out that handle in between. A plain std::mutex:
  // Dispatch holds it or not depending on the call and the handle, across ServeCall into the
  // open and the close (Make), which the analysis cannot follow.
  std::mutex handles_mu_;
  std::map<DtsDeviceHandle, Session*> owners_;  // guarded by handles_mu_
};

}  // namespace krvn::emu

#endif  // KRVN_EMULATOR_BOARD_SERVER_H_
