#include "emulator/board_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <shared_mutex>
#include <tuple>
#include <vector>

#include "emulator/auth.h"
#include "emulator/calls.h"

namespace krvn::emu {
namespace {

// Connections whose client has proved the token.
constexpr size_t kMaxConnections = 256;
// Connections still in their opening: a client of this user is through it in a few
// milliseconds, so a few dozen cover any number of them starting at once, while whoever opens
// connections and says nothing only ever pushes out their own oldest.
constexpr size_t kMaxOpening = 32;
// From the connection to the proof.
constexpr auto kOpeningWait = std::chrono::seconds(5);
// From a message's first byte to its last: a client sends each message whole, at once.
constexpr auto kMessageWait = std::chrono::seconds(10);
// A connection that has waited this long for its next call gives its large buffers back.
constexpr auto kIdleWait = std::chrono::seconds(1);
constexpr size_t kKeptBuffer = 1u << 20;

std::string Hex(uint64_t v, int digits) {
  char b[24];
  std::snprintf(b, sizeof(b), "%0*llx", digits, static_cast<unsigned long long>(v));
  return b;
}

bool Random(void* out, size_t size) { return net::Random(out, size); }

std::string Dropped(const char* before) {
  return std::string("dropped before its ") + before + ": " + std::to_string(kMaxOpening) +
         " newer connections are opening";
}

// The copies of a connection's largest buffers: a call's arguments are made from them.
struct Scratch {
  wire::Bytes luma, chroma, memory;
};

}  // namespace

namespace calls {

// Copy retrieval into copies of the caller's buffers; the span the board changed goes back.
template <>
struct CopyRecord::Slot<ProcOutRecord*> {
  bool present = false;
  bool given[2] = {false, false};
  ProcOutRecord record{};
  const uint8_t* before[2] = {nullptr, nullptr};
  uint8_t* planes[2] = {nullptr, nullptr};
  size_t size[2] = {0, 0};

  void Read(wire::Reader& r) {
    present = r.U8() != 0;
    if (!present) return;
    wire::GetRecord(r, &record);
    given[0] = r.U8() != 0;
    given[1] = r.U8() != 0;
  }
  bool Take(wire::Reader& r, const auto&, auto& scratch) {
    if (!present) return true;
    const uint64_t words[2] = {record.luma_size, record.chroma_size};
    wire::Bytes* copies[2] = {&scratch.luma, &scratch.chroma};
    for (int i = 0; i < 2; ++i) {
      size[i] = given[i] ? words[i] * 4 : 0;
      before[i] = given[i] ? r.Take(size[i]) : nullptr;
      if (!before[i]) continue;
      copies[i]->Resize(std::max<size_t>(size[i], 1));
      std::memcpy(copies[i]->data(), before[i], size[i]);
      planes[i] = copies[i]->data();
    }
    record.luma = planes[0];
    record.chroma = planes[1];
    return true;
  }
  ProcOutRecord* Get() { return present ? &record : nullptr; }
  void Write(wire::Writer& w, DtsStatus) const {
    if (!present) return;
    wire::PutRecord(w, record);
    wire::Span spans[2];
    for (int i = 0; i < 2; ++i) {
      if (before[i]) spans[i] = wire::ChangedSpan(before[i], planes[i], size[i]);
      w.U32(static_cast<uint32_t>(spans[i].begin));
      w.U32(static_cast<uint32_t>(spans[i].end - spans[i].begin));
    }
    for (int i = 0; i < 2; ++i)
      if (before[i]) w.Attach(planes[i] + spans[i].begin, spans[i].end - spans[i].begin);
  }
};

// No-copy retrieval: the board lends a buffer here; its bytes go to the client, which lends
// them on. The addresses the caller gave only tell whether they were null.
template <>
struct LentRecord::Slot<ProcOutRecord*> {
  bool present = false;
  ProcOutRecord record{};
  uint8_t* before[2] = {nullptr, nullptr};

  void Read(wire::Reader& r) {
    static uint8_t given[2];
    present = r.U8() != 0;
    if (!present) return;
    wire::GetRecord(r, &record);
    record.luma = r.U8() ? &given[0] : nullptr;
    record.chroma = r.U8() ? &given[1] : nullptr;
    before[0] = record.luma;
    before[1] = record.chroma;
  }
  bool Take(wire::Reader&, const auto&, auto&) { return true; }
  ProcOutRecord* Get() { return present ? &record : nullptr; }
  void Write(wire::Writer& w, DtsStatus) const {
    if (!present) return;
    wire::PutRecord(w, record);
    uint8_t* after[2] = {record.luma, record.chroma};
    size_t bytes[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      wire::Address how = after[i] == before[i] ? wire::Address::kUnchanged
                          : after[i]            ? wire::Address::kBytes
                                                : wire::Address::kNull;
      if (how == wire::Address::kBytes)
        bytes[i] = i == 0 ? wire::LentLumaBytes(record) : size_t{record.chroma_length} * 4;
      w.U8(static_cast<uint8_t>(how));
    }
    w.U32(static_cast<uint32_t>(bytes[0]));
    w.U32(static_cast<uint32_t>(bytes[1]));
    w.Align(64);
    w.Attach(after[0], bytes[0]);
    w.Attach(after[1], bytes[1]);
  }
};

}  // namespace calls

// The connections of one client process, and what it owns on the board.
struct BoardServer::Session {
  uint64_t id = 0;
  uint32_t pid = 0;
  bool ended = false;                    // guarded by BoardServer::mu_
  std::vector<Connection*> connections;  // guarded by BoardServer::mu_
  // Shared by a no-copy retrieval from its call until its picture is sent; exclusive for
  // closing the device, which takes the board's lent buffers away.
  std::shared_timed_mutex lending;

  std::string Name() const {
    return "session " + Hex(id, 16) + " (pid " + std::to_string(pid) + ")";
  }
};

struct BoardServer::Connection {
  uint64_t number = 0;
  int fd = -1;  // closed by its own thread under mu_; others use it only under mu_
  std::shared_ptr<Session> session;  // set by its own thread after the hello, under mu_
  bool proved = false;               // its client proved the token; guarded by mu_
  bool dropped = false;              // pushed out of its opening by newer ones; guarded by mu_
  bool busy = false;                 // in a call; guarded by mu_
  uint32_t call = 0;                 // the function's number; guarded by mu_
  DtsDeviceHandle call_handle = 0;   // guarded by mu_
  std::atomic<bool> done{false};
  std::thread thread;
  // Used by the connection's thread only.
  wire::Bytes rx;
  Scratch scratch;
  std::shared_lock<std::shared_timed_mutex> lending_hold;

  // Large buffers go back to the system while the connection waits for calls.
  void GiveBackLargeBuffers() {
    for (wire::Bytes* b : {&rx, &scratch.luma, &scratch.chroma, &scratch.memory})
      if (b->capacity() > kKeptBuffer) b->Clear();
  }

  std::string Name() const {
    std::string s = "connection " + std::to_string(number);
    if (session) s += " of " + session->Name();
    return s;
  }
};

BoardServer::BoardServer() = default;

BoardServer::~BoardServer() {
  if (watcher_.joinable()) {
    watcher_stop_ = true;
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
    watcher_.join();
  }
  for (int fd : {listen_fd_, epoll_fd_, wake_fd_, lock_fd_})
    if (fd >= 0) close(fd);
}

void BoardServer::Log(const std::string& line) {
  std::fprintf(stderr, "krvn-board: %s\n", line.c_str());
  std::fflush(stderr);
}

bool BoardServer::Start(const std::string& directory, uint16_t port, std::string* error) {
  directory_ = directory;
  if (directory.empty())
    return *error =
               "no board directory: neither XDG_RUNTIME_DIR nor HOME is set; set "
               "KRVN_BOARD_DIR",
           false;
  mkdir(directory.c_str(), 0700);
  struct stat st;
  if (lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
    return *error = "board directory " + directory +
                    " is not a directory of this user; remove it, or set KRVN_BOARD_DIR to a "
                    "directory of your own",
           false;
  lock_fd_ = open((directory + "/krvn-board.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX | LOCK_NB) != 0)
    return *error = "another krvn-board serves " + directory, false;
  listen_fd_ = net::ListenLoopback(port, &port_, error);
  if (listen_fd_ < 0) return *error = "cannot listen on 127.0.0.1: " + *error, false;
  if (!MakeToken(error)) return false;
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (epoll_fd_ < 0 || wake_fd_ < 0 || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0)
    return *error = std::string("cannot watch connections: ") + std::strerror(errno), false;
  watcher_ = std::thread(&BoardServer::Watch, this);
  return true;
}

// A random token in a file that only this user can read: whoever can read it may use the
// board. Written beside and renamed, so a client never reads half a token.
bool BoardServer::MakeToken(std::string* error) {
  uint8_t bytes[wire::kTokenChars / 2];
  if (!Random(bytes, sizeof(bytes))) return *error = "no random numbers for the token", false;
  for (uint8_t b : bytes) token_ += Hex(b, 2);
  std::string path = directory_ + "/" + wire::kTokenFile;
  std::string temporary = path + "." + std::to_string(getpid());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  std::string text = token_ + "\n";
  bool ok = fd >= 0 && fchmod(fd, 0600) == 0 &&
            write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) close(fd);
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return *error = "cannot write " + path + ": " + std::strerror(errno), false;
  }
  return true;
}

void BoardServer::Serve(int stop_fd) {
  while (true) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = poll(p, 2, 1000);
    if (n < 0 && errno != EINTR) break;
    if (p[1].revents) break;
    if (p[0].revents & POLLIN) Accept();
    Reap();
  }
  Log("stopping");
  std::vector<std::shared_ptr<Session>> sessions;
  {
    krvn::LockGuard lk(mu_);
    stopping_ = true;
    for (auto& [id, s] : sessions_) sessions.push_back(s);
  }
  close(listen_fd_);
  listen_fd_ = -1;
  for (auto& s : sessions) EndSession(s, "the server stops");
  {
    krvn::LockGuard lk(mu_);
    for (auto& [number, c] : connections_)
      if (c->fd >= 0) net::Shutdown(c->fd);
  }
  // Every thread leaves once its socket is shut and its call has returned.
  std::vector<Connection*> all;
  {
    krvn::LockGuard lk(mu_);
    for (auto& [number, c] : connections_) all.push_back(c.get());
  }
  for (Connection* c : all) c->thread.join();
  unlink((directory_ + "/" + wire::kTokenFile).c_str());
  Log("stopped");
}

void BoardServer::Accept() {
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) return;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  krvn::LockGuard lk(mu_);
  // Connections that have not proved the token never take the place of those that have: past
  // the limit the oldest of them goes.
  size_t opening = 0;
  Connection* oldest = nullptr;
  for (auto& [number, other] : connections_) {
    if (other->proved || other->dropped || other->done || other->fd < 0) continue;
    if (!oldest) oldest = other.get();
    ++opening;
  }
  if (opening >= kMaxOpening) {
    oldest->dropped = true;
    net::Shutdown(oldest->fd);
  }
  auto c = std::make_unique<Connection>();
  c->number = next_connection_++;
  c->fd = fd;
  Connection* raw = c.get();
  connections_[raw->number] = std::move(c);
  raw->thread = std::thread(&BoardServer::RunConnection, this, raw);
}

void BoardServer::Reap() {
  std::vector<std::unique_ptr<Connection>> finished;
  {
    krvn::LockGuard lk(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->second->done) {
        finished.push_back(std::move(it->second));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) c->thread.join();
}

// The reason the opening of a connection failed when `got` is not kOk.
std::string BoardServer::Broken(Connection* c, net::Received got, const char* before) {
  {
    krvn::LockGuard lk(mu_);
    if (c->dropped) return Dropped(before);
  }
  if (got == net::Received::kTimedOut)
    return std::string("no ") + before + " within " + std::to_string(kOpeningWait.count()) + " s";
  return std::string("closed before its ") + before;
}

// The client's hello; the reason when it is not one (`refuse`: tell the client why).
std::string BoardServer::ReadHello(Connection* c, net::Clock::time_point deadline,
                                   uint8_t (&hello)[wire::kHelloBytes], bool* refuse) {
  uint8_t head[wire::kHeaderBytes];
  auto got = net::ReceiveAll(c->fd, head, sizeof(head), deadline);
  if (got != net::Received::kOk) return Broken(c, got, "hello");
  wire::Header h = wire::DecodeHeader(head);
  if (h.magic != wire::kMagic) return "not a board client (bad magic)";
  if (h.version != wire::kVersion) {
    *refuse = true;
    return "protocol version " + std::to_string(h.version) + ", this server speaks " +
           std::to_string(wire::kVersion);
  }
  if (h.kind != wire::Kind::kHello) return "out-of-order message: a call before the hello";
  if (h.length != wire::kHelloBytes)
    return "malformed hello of " + std::to_string(h.length) + " bytes";
  got = net::ReceiveAll(c->fd, hello, sizeof(hello), deadline);
  if (got == net::Received::kOk) return {};
  std::string why = Broken(c, got, "hello");
  return got == net::Received::kTimedOut || why.rfind("dropped", 0) == 0 ? why : "hello cut short";
}

// The challenge and the client's proof: the reason when it does not prove the token.
std::string BoardServer::Challenge(Connection* c, net::Clock::time_point deadline,
                                   const auth::Handshake& hs, bool* refuse) {
  const auth::Digest mine = auth::Proof(token_, auth::Role::kServer, hs);
  wire::Writer challenge;
  challenge.Put(hs.server_nonce, sizeof(hs.server_nonce));
  challenge.Put(mine.data(), mine.size());
  if (!challenge.Send(c->fd, wire::Kind::kChallenge, 0, deadline)) return "closed in its opening";
  uint8_t head[wire::kHeaderBytes], proof[wire::kProofBytes];
  auto got = net::ReceiveAll(c->fd, head, sizeof(head), deadline);
  if (got != net::Received::kOk) return Broken(c, got, "proof");
  wire::Header h = wire::DecodeHeader(head);
  if (h.magic != wire::kMagic || h.version != wire::kVersion || h.kind != wire::Kind::kProof ||
      h.length != sizeof(proof))
    return "out-of-order message: no proof after the challenge";
  got = net::ReceiveAll(c->fd, proof, sizeof(proof), deadline);
  if (got != net::Received::kOk) return Broken(c, got, "proof");
  const auth::Digest theirs = auth::Proof(token_, auth::Role::kClient, hs);
  if (!auth::SameDigest(proof, theirs.data(), theirs.size())) {
    *refuse = true;
    return "wrong token";
  }
  return {};
}

bool BoardServer::Welcome(Connection* c) {
  const auto deadline = net::Clock::now() + kOpeningWait;
  uint8_t hello[wire::kHelloBytes];
  bool refuse = false;
  auth::Handshake hs;
  std::string why = ReadHello(c, deadline, hello, &refuse);
  if (why.empty()) {
    wire::Reader r(hello, sizeof(hello));
    hs.pid = r.U32();
    hs.session = r.U64();
    r.Get(hs.client_nonce, sizeof(hs.client_nonce));
    // The ends as the client sees them: its own address, and the one it connected to.
    if (!net::Ends(c->fd, &hs.server.address, &hs.server.port, &hs.client.address,
                   &hs.client.port) ||
        !Random(hs.server_nonce, sizeof(hs.server_nonce)))
      why = "no handshake possible: " + std::string(std::strerror(errno));
    else
      why = Challenge(c, deadline, hs, &refuse);
  }
  std::shared_ptr<Session> s;
  if (why.empty()) s = Join(c, hs, &why);
  if (!s) {
    if (refuse) Refuse(c, why);
    Log(c->Name() + ": " + why + "; closed");
    return false;
  }
  if (hs.session == 0) Log(s->Name() + " started");
  wire::Writer w;
  w.U64(s->id);
  return w.Send(c->fd, wire::Kind::kWelcome, 0);
}

// Tells a client that is refused why, as far as it listens.
void BoardServer::Refuse(Connection* c, const std::string& why) {
  wire::Writer w;
  w.Put(why.data(), std::min(why.size(), wire::kMaxRefusal));
  w.Send(c->fd, wire::Kind::kRefusal, 0, net::Clock::now() + std::chrono::seconds(1));
}

// A client that proved the token: the session it starts or joins, or null with the reason.
std::shared_ptr<BoardServer::Session> BoardServer::Join(Connection* c, const auth::Handshake& hs,
                                                        std::string* why) {
  krvn::LockGuard lk(mu_);
  if (stopping_) return *why = "the server stops", nullptr;
  if (c->dropped) return *why = Dropped("welcome"), nullptr;
  size_t proved = 0;
  for (auto& [number, other] : connections_) proved += other->proved && other->fd >= 0;
  if (proved >= kMaxConnections)
    return *why = std::to_string(kMaxConnections) + " connections are open", nullptr;
  std::shared_ptr<Session> s;
  if (hs.session == 0) {
    s = std::make_shared<Session>();
    while (s->id == 0 || sessions_.count(s->id)) Random(&s->id, sizeof(s->id));
    s->pid = hs.pid;
    sessions_[s->id] = s;
  } else if (auto it = sessions_.find(hs.session); it != sessions_.end()) {
    s = it->second;
  } else {
    return *why = "joins session " + Hex(hs.session, 16) + ", which has ended", nullptr;
  }
  c->proved = true;
  s->connections.push_back(c);
  c->session = s;
  return s;
}

bool BoardServer::ReadCall(Connection* c, wire::Header* h, std::string* why, bool* quiet) {
  uint8_t head[wire::kHeaderBytes];
  // A connection may wait for its next call as long as its process lives, but not with the
  // buffers of its largest call.
  if (net::AwaitReadable(c->fd, net::Clock::now() + kIdleWait) == net::Received::kTimedOut)
    c->GiveBackLargeBuffers();
  net::Received got = net::AwaitReadable(c->fd, net::Clock::time_point::max());
  // Once a message has begun it must be there soon: half a message holds nothing for long.
  const auto deadline = net::Clock::now() + kMessageWait;
  if (got == net::Received::kOk) got = net::ReceiveAll(c->fd, head, sizeof(head), deadline);
  if (got == net::Received::kTimedOut) {
    *why = "no whole message within " + std::to_string(kMessageWait.count()) + " s";
    return false;
  }
  if (got != net::Received::kOk) {
    *why = got == net::Received::kClosed ? "the client closed its connection"
                                         : "the connection failed";
    *quiet = true;
    return false;
  }
  *h = wire::DecodeHeader(head);
  const char* name = wire::FunctionName(h->function);
  if (h->magic != wire::kMagic || h->version != wire::kVersion) {
    *why = "malformed message header";
  } else if (h->kind != wire::Kind::kCall) {
    *why = "out-of-order message of kind " + std::to_string(static_cast<int>(h->kind));
  } else if (!name) {
    *why = "call of unknown function " + std::to_string(h->function);
  } else if (h->length > wire::kMaxPayload) {
    *why = "oversized " + std::string(name) + " message of " + std::to_string(h->length) +
           " bytes (at most " + std::to_string(wire::kMaxPayload) + ")";
  }
  if (!why->empty()) return false;
  c->rx.Resize(h->length);
  got = net::ReceiveAll(c->fd, c->rx.data(), h->length, deadline);
  if (got == net::Received::kTimedOut) {
    *why = "no whole " + std::string(name) + " message within " +
           std::to_string(kMessageWait.count()) + " s";
    return false;
  }
  if (got != net::Received::kOk) {
    *why = "the connection failed in a message";
    *quiet = true;
    return false;
  }
  return true;
}

void BoardServer::RunConnection(Connection* c) {
  std::string why;
  bool quiet = false;
  if (Welcome(c)) {
    wire::Header h;
    while (ReadCall(c, &h, &why, &quiet)) {
      {
        krvn::LockGuard lk(mu_);
        if (c->session->ended) break;
      }
      wire::Reader r(c->rx.data(), h.length);
      wire::Writer w;
      if (!Dispatch(c, h.function, r, w, &why)) break;
      bool sent = w.Send(c->fd, wire::Kind::kResult, h.function);
      if (c->lending_hold.owns_lock()) c->lending_hold.unlock();
      if (!sent) {
        why = "the client went away";
        quiet = true;
        break;
      }
    }
  }
  if (c->lending_hold.owns_lock()) c->lending_hold.unlock();
  if (!why.empty() && !quiet) Log(c->Name() + ": " + why + "; closed");
  if (c->session) EndSession(c->session, why);
  {
    krvn::LockGuard lk(mu_);
    if (c->session) std::erase(c->session->connections, c);
    close(c->fd);
    c->fd = -1;
  }
  c->done = true;
}

bool BoardServer::Dispatch(Connection* c, uint32_t function, wire::Reader& r, wire::Writer& w,
                           std::string* error) {
  std::unique_lock hold(handles_mu_, std::defer_lock);
  DtsDeviceHandle h = 0;
  bool mine = false;
  if (calls::FactsOf(function).role == calls::Role::kOpen) {
    hold.lock();
  } else if (r.Left() >= 4) {
    std::memcpy(&h, c->rx.data(), 4);
    hold.lock();
    auto it = owners_.find(h);
    mine = it != owners_.end() && it->second == c->session.get();
    if (it != owners_.end() && !mine) {
      // Another process's handle is a bad handle here, as it would be in this process.
      h = 0;
      std::memset(c->rx.data(), 0, 4);
    }
    // A handle that nobody owns is not open: the board answers at once, and holding the lock
    // keeps an open from handing it out in between.
    if (mine) hold.unlock();
  }
  SetBusy(c, function, h, true);
  bool ok = false;
  calls::Visit(function, [&](auto row) { ok = ServeCall<decltype(row)>(c, r, w, mine); });
  SetBusy(c, function, h, false);
  const char* name = wire::FunctionName(function);
  if (!ok) *error = "malformed " + std::string(name ? name : "unknown") + " call";
  return ok;
}

// One call of a row: each argument's server half reads it from the call (values, then bulk
// bytes), the board makes the call with them, and each half writes its outputs.
template <class Row>
bool BoardServer::ServeCall(Connection* c, wire::Reader& r, wire::Writer& w, bool mine) {
  typename Row::Slots slots;
  std::apply([&](auto&... s) { (s.Read(r), ...); }, slots);
  bool callable = true;
  std::apply([&](auto&... s) { ((callable = s.Take(r, slots, c->scratch) && callable), ...); },
             slots);
  if (!r.Done()) return false;
  DtsStatus status = DTS_STS_INVALID_ARG;
  if (callable) status = Make<Row>(c, slots, mine);
  w.I32(status);
  std::apply([&](const auto&... s) { (s.Write(w, status), ...); }, slots);
  return true;
}

// The board's call of a row, with what the server itself does around an open and a close.
template <class Row>
DtsStatus BoardServer::Make(Connection* c, typename Row::Slots& slots, bool mine) {
  auto call = [&] {
    return std::apply([](auto&... s) { return Row::function(s.Get()...); }, slots);
  };
  if constexpr (Row::role == calls::Role::kOpen) {
    // Runs with handles_mu_ held: the handle is the session's from the moment the board gives it.
    {
      // An ended session has had its handles closed; it gets no more.
      krvn::LockGuard lk(mu_);
      if (c->session->ended) return DTS_STS_NO_DEVICE;
    }
    const DtsStatus status = call();
    auto& handle = std::get<0>(slots);
    if (status == 0 && handle.present) owners_[handle.v] = c->session.get();
    return status;
  } else if constexpr (Row::role == calls::Role::kClose) {
    const DtsDeviceHandle h = std::get<0>(slots).v;
    std::unique_lock<std::shared_timed_mutex> lending;
    std::unique_lock<std::mutex> hold;
    if (mine) {
      // The board's lent buffers go with the device: wait until no picture of this process is
      // being sent from them, waking a retrieval that waits for one.
      lending = std::unique_lock(c->session->lending, std::try_to_lock);
      if (!lending.owns_lock()) {
        DtsStopDecoder(h);
        lending.lock();
      }
      hold = std::unique_lock(handles_mu_);
    }
    const DtsStatus status = call();
    if (status == 0 && mine) owners_.erase(h);
    return status;
  } else {
    // A no-copy retrieval holds the session's lending from its call until its picture is sent.
    if constexpr (calls::kLends<Row>)
      if (mine) c->lending_hold = std::shared_lock(c->session->lending);
    return call();
  }
}

// While a connection is in a call, the watcher looks after it: its client may go away, or send
// before it has its result.
void BoardServer::SetBusy(Connection* c, uint32_t fn, DtsDeviceHandle h, bool busy) {
  {
    krvn::LockGuard lk(mu_);
    c->busy = busy;
    c->call = fn;
    c->call_handle = h;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = c->number;
  epoll_ctl(epoll_fd_, busy ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, c->fd, &ev);
}

void BoardServer::Watch() {
  epoll_event events[16];
  while (!watcher_stop_) {
    int n = epoll_wait(epoll_fd_, events, 16, -1);
    for (int i = 0; i < n; ++i) {
      // epoll_event is packed on x86-64: its 64-bit word is not aligned, so it is read by value
      // here and never bound to a reference (the map's find takes one).
      const uint64_t number = events[i].data.u64;
      if (number == 0) {
        uint64_t count;
        (void)!read(wake_fd_, &count, sizeof(count));
        continue;
      }
      std::shared_ptr<Session> s;
      std::string why;
      {
        krvn::LockGuard lk(mu_);
        auto it = connections_.find(number);
        if (it == connections_.end()) continue;
        Connection* c = it->second.get();
        if (!c->busy || c->fd < 0) continue;
        // The call's own message has been read whole: anything readable now is news.
        char byte;
        ssize_t k = recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        std::string call = wire::FunctionName(c->call);
        if (k > 0) {
          why = "out-of-order message while its " + call + " call runs";
        } else if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          why = "the client went away during its " + call + " call";
        } else {
          epoll_event ev = events[i];
          ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
          epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c->fd, &ev);
          continue;
        }
        s = c->session;
        Log(c->Name() + ": " + why + "; closed");
        net::Shutdown(c->fd);
      }
      EndSession(s, why);
    }
  }
}

// Ends a session once: its connections are shut, a retrieval that waits is woken, and every
// handle it owns is closed, which releases the board.
void BoardServer::EndSession(const std::shared_ptr<Session>& s, const std::string& why) {
  if (!s) return;
  {
    krvn::LockGuard lk(mu_);
    if (s->ended) return;
    s->ended = true;
    sessions_.erase(s->id);
    for (Connection* c : s->connections)
      if (c->fd >= 0) net::Shutdown(c->fd);
  }
  // A retrieval of the session that waits (or has just begun to) is woken, once per handle.
  std::unique_lock lending(s->lending, std::defer_lock);
  std::set<DtsDeviceHandle> stopped;
  while (!lending.try_lock_for(std::chrono::milliseconds(20))) {
    std::vector<DtsDeviceHandle> waiting;
    {
      krvn::LockGuard lk(mu_);
      for (Connection* c : s->connections)
        if (c->busy && calls::FactsOf(c->call).waits && stopped.insert(c->call_handle).second)
          waiting.push_back(c->call_handle);
    }
    for (DtsDeviceHandle h : waiting) DtsStopDecoder(h);
  }
  std::string closed;
  {
    std::lock_guard hold(handles_mu_);
    for (auto it = owners_.begin(); it != owners_.end();) {
      if (it->second != s.get()) {
        ++it;
        continue;
      }
      DtsDeviceClose(it->first);
      closed += (closed.empty() ? "" : ", ") + std::to_string(it->first);
      it = owners_.erase(it);
    }
  }
  Log(s->Name() + " ended: " + why + (closed.empty() ? "" : "; closed its handles " + closed));
}

}  // namespace krvn::emu
