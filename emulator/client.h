// The device library's client mode: when KRVN_BOARD_SERVER names a board server
// ("127.0.0.1:PORT", optionally ",TOKEN-FILE"), every Dts function is carried to it and
// answers with the server's board: same statuses, outputs and records as in process.
//
// Any thread may call at any time. Each call takes an idle connection of the process's
// session with the server (or opens one more), so a retrieval that waits never holds up a
// Stop or a flush from another thread; the connections live as long as the process, and the
// server releases everything the process opened when they close. Pictures of a no-copy
// retrieval are lent from buffers of this process until DtsReleaseOutputBuffs gives them back.
// A server that cannot be reached or goes away answers DTS_STS_NO_DEVICE at open and
// DTS_STS_DEVICE_FAILURE to every other call; only an open tries to reach it again. Each call
// goes in this process's call journal (KRVN_BOARD_JOURNAL) with its result, in the line the
// board in process writes.
#ifndef KRVN_EMULATOR_CLIENT_H_
#define KRVN_EMULATOR_CLIENT_H_

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devicelib/krvDIL.h"
#include "emulator/calls.h"
#include "emulator/protocol.h"
#include "sync/mutex.h"

namespace krvn::emu {

class BoardClient {
 public:
  // The process's client when KRVN_BOARD_SERVER is set, else null: the board runs in process.
  static BoardClient* ForProcess();

  // Carries one call of F to the server and answers with the server's board.
  template <auto F>
  DtsStatus Forward(const calls::ParamsOf<F>& args) {
    return Carry(calls::kId<F>, &args);
  }

  // For the halves of the retrievals' records (client.cc): a buffer for the next received
  // payload, from the pictures given back; and a picture lent on `h` until its release.
  wire::Bytes PooledBuffer();
  void Lend(DtsDeviceHandle h, wire::Bytes payload);

 private:
  struct Connection;
  struct Session;

  // Reads the outputs of a result after its status and checks every length and count in it
  // against what the call asked for: empty when it may be used, else why it may not.
  class ResultReader {
   public:
    template <class F>
    explicit ResultReader(F& f)
        : object_(&f), call_([](void* o, wire::Reader& r, wire::Bytes& payload, DtsStatus s) {
            return (*static_cast<F*>(o))(r, payload, s);
          }) {}
    std::string operator()(wire::Reader& r, wire::Bytes& payload, DtsStatus s) const {
      return call_(object_, r, payload, s);
    }

   private:
    void* object_;
    std::string (*call_)(void*, wire::Reader&, wire::Bytes&, DtsStatus);
  };

  // The call numbered `function`, whose arguments `args` points at (its row's Params).
  DtsStatus Carry(uint32_t function, const void* args);
  template <class Row>
  DtsStatus CarryRow(const typename Row::Params& args);
  // Sends one call and waits for its result (at most `wait_ms` plus a small margin); the
  // status of a missing device (at open) or a failed one when the server cannot be reached, does
  // not answer in time, or answers what the call did not ask for. The call
  // goes in the journal as NAME(args) = status.
  DtsStatus Exchange(uint32_t fn, bool opens, const wire::Writer& request, uint32_t wait_ms,
                     const ResultReader& read, const std::string& args);
  DtsStatus Deliver(uint32_t fn, bool opens, const wire::Writer& request, uint32_t wait_ms,
                    const ResultReader& read);
  // One call on one connection: the reason when it failed, else empty.
  static std::string Call(Connection& c, uint32_t fn, const wire::Writer& request, uint32_t wait_ms,
                          const ResultReader& read, DtsStatus* status);
  std::shared_ptr<Session> SessionFor(bool opens, const std::string& config);
  void GiveBack(wire::Bytes buffer);
  // The oldest picture lent on `h` goes back to the pool.
  void ReleaseOldest(DtsDeviceHandle h);

  krvn::Mutex mu_;
  std::shared_ptr<Session> session_ KRVN_GUARDED_BY(mu_);

  krvn::Mutex lent_mu_;
  // Oldest first.
  std::map<DtsDeviceHandle, std::deque<wire::Bytes>> lent_ KRVN_GUARDED_BY(lent_mu_);
  std::vector<wire::Bytes> pool_ KRVN_GUARDED_BY(lent_mu_);
};

}  // namespace krvn::emu

#endif  // KRVN_EMULATOR_CLIENT_H_
