#include "emulator/client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <tuple>

#include "emulator/auth.h"
#include "emulator/call_log.h"
#include "emulator/control.h"
#include "emulator/host.h"

namespace krvn::emu {
namespace {

using wire::Address;

// A call answers within its own time-out plus this, or the server is taken for gone (a server
// that was stopped answers nothing).
constexpr auto kMargin = std::chrono::seconds(5);
// The opening of a connection: connect, hello, challenge, proof and welcome.
constexpr auto kHandshakeWait = std::chrono::seconds(5);
constexpr size_t kPoolLimit = 4;

struct Config {
  std::string text, host, token_path, error;
  uint16_t port = 0;
};

std::string TokenPathFor(const std::string& explicit_path) {
  if (!explicit_path.empty()) return explicit_path;
  const char* dir = std::getenv("KRVN_BOARD_DIR");
  std::string base = dir && *dir ? dir : BoardHost::Directory();
  return base.empty() ? "" : base + "/" + wire::kTokenFile;
}

// "HOST:PORT" or "HOST:PORT,TOKEN-FILE".
Config ParseConfig(const std::string& text) {
  Config c;
  c.text = text;
  std::string address = text.substr(0, text.find(','));
  if (address.size() < text.size()) c.token_path = text.substr(address.size() + 1);
  c.token_path = TokenPathFor(c.token_path);
  size_t colon = address.rfind(':');
  char* end = nullptr;
  unsigned long port =
      colon == std::string::npos ? 0 : std::strtoul(address.c_str() + colon + 1, &end, 10);
  if (port == 0 || port > 65535 || *end != '\0') {
    c.error = "KRVN_BOARD_SERVER must be HOST:PORT[,TOKEN-FILE]";
    return c;
  }
  c.host = address.substr(0, colon);
  c.port = static_cast<uint16_t>(port);
  if (c.token_path.empty()) c.error = "no token file: set KRVN_BOARD_DIR or name the file";
  return c;
}

bool ReadToken(const std::string& path, std::string* token) {
  std::ifstream in(path);
#if defined(_WIN32)
  // Under Wine a Unix path names a file on drive Z:.
  if (!in && !path.empty() && path[0] == '/') in.open("Z:" + path);
#endif
  std::string text;
  if (!(in >> text) || text.size() != wire::kTokenChars) return false;
  *token = text;
  return true;
}

void Report(const std::string& server, const std::string& what) {
  std::fprintf(stderr, "krvDIL: board server %s: %s\n", server.c_str(), what.c_str());
}

std::string Describe(net::Received r) {
  switch (r) {
    case net::Received::kClosed:
      return "the server closed the connection";
    case net::Received::kTimedOut:
      return "no answer in time";
    case net::Received::kStopped:
      return "given up: the process stops";
    default:
      return "connection failed";
  }
}

}  // namespace

// What the client halves of the arguments read a result with.
struct ClientResult {
  BoardClient& client;
  wire::Bytes& payload;  // the result's bytes, where lent pictures are
  DtsDeviceHandle handle;
  DtsStatus status;
};

namespace calls {

// A retrieval's record as both retrievals send it: whether there is one, the record, and whether
// each plane's address is set. False when there is no record.
static bool PutRetrievalRecord(wire::Writer& w, const ProcOutRecord* record) {
  w.U8(record != nullptr);
  if (!record) return false;
  wire::PutRecord(w, *record);
  w.U8(record->luma != nullptr);
  w.U8(record->chroma != nullptr);
  return true;
}

// Copy retrieval: the caller's buffers travel to the board and back, so that every byte the
// board leaves alone (padding, the other field's lines) keeps its value; only the span the
// board changed comes back.
template <>
struct CopyRecord::Send<ProcOutRecord*> {
  ProcOutRecord* record;
  uint64_t luma_bytes = 0, chroma_bytes = 0;
  explicit Send(ProcOutRecord* r) : record(r) {
    if (r && r->luma) luma_bytes = uint64_t{r->luma_size} * 4;
    if (r && r->chroma) chroma_bytes = uint64_t{r->chroma_size} * 4;
  }
  DtsStatus Refuse(const auto&) const {
    return luma_bytes + chroma_bytes > kMaxBulk ? DTS_STS_INVALID_ARG : 0;
  }
  void Put(wire::Writer& w, const auto&) const {
    if (!PutRetrievalRecord(w, record)) return;
    w.Attach(record->luma, luma_bytes);
    w.Attach(record->chroma, chroma_bytes);
  }
  std::string Back(wire::Reader& r, const auto&) {
    if (!record) return {};
    ProcOutRecord out = *record;
    wire::GetRecord(r, &out);
    uint32_t at[2], length[2];
    for (int i = 0; i < 2; ++i) at[i] = r.U32(), length[i] = r.U32();
    const uint8_t* bytes[2] = {r.Take(length[0]), r.Take(length[1])};
    const uint64_t room[2] = {luma_bytes, chroma_bytes};
    if (!r.ok() || r.Left() != 0) return "changed bytes of another count than the result holds";
    for (int i = 0; i < 2; ++i)
      if (uint64_t{at[i]} + length[i] > room[i])
        return std::string("changed ") + (i == 0 ? "luma" : "chroma") + " bytes past the " +
               std::to_string(room[i]) + " of the caller's buffer";
    if (std::string why = wire::CheckCopyRecord(*record, out); !why.empty()) return why;
    uint8_t* planes[2] = {record->luma, record->chroma};
    for (int i = 0; i < 2; ++i)
      if (length[i] > 0) std::memcpy(planes[i] + at[i], bytes[i], length[i]);
    *record = out;  // the addresses stay the caller's
    return {};
  }
};

// No-copy retrieval: the addresses the caller gives only say whether they are null; the
// picture's bytes come in the result, which becomes the buffer lent to the caller until the
// release gives it back.
template <>
struct LentRecord::Send<ProcOutRecord*> {
  ProcOutRecord* record;
  explicit Send(ProcOutRecord* r) : record(r) {}
  DtsStatus Refuse(const auto&) const { return 0; }
  void Put(wire::Writer& w, const auto&) const { PutRetrievalRecord(w, record); }
  std::string Back(wire::Reader& r, const ClientResult& result) {
    if (!record) return {};
    ProcOutRecord out = *record;
    wire::GetRecord(r, &out);
    Address luma = static_cast<Address>(r.U8()), chroma = static_cast<Address>(r.U8());
    uint32_t luma_bytes = r.U32(), chroma_bytes = r.U32();
    r.Align(64);
    const uint8_t* luma_at = r.Take(luma_bytes);
    const uint8_t* chroma_at = r.Take(chroma_bytes);
    if (!r.ok() || r.Left() != 0) return "lent bytes of another count than the result holds";
    if (luma > Address::kBytes || chroma > Address::kBytes) return "an unknown kind of address";
    // The bytes are our own receive buffer, lent to the caller writable as the board's are.
    for (auto [how, at, field] :
         {std::tuple{luma, luma_at, &out.luma}, std::tuple{chroma, chroma_at, &out.chroma}}) {
      if (how == Address::kNull) *field = nullptr;
      if (how == Address::kBytes) *field = const_cast<uint8_t*>(at);
    }
    if (std::string why = wire::CheckLentRecord(*record, out, luma == Address::kBytes, luma_bytes,
                                                chroma == Address::kBytes, chroma_bytes);
        !why.empty())
      return why;
    if (luma == Address::kBytes || chroma == Address::kBytes) {
      // The payload becomes the lent buffer; the connection receives into another.
      result.client.Lend(result.handle, std::move(result.payload));
      result.payload = result.client.PooledBuffer();
    }
    *record = out;
    return {};
  }
};

}  // namespace calls

struct BoardClient::Connection {
  explicit Connection(net::Socket s) : socket(s) {}
  ~Connection() { net::Close(socket); }
  net::Socket socket;
  wire::Bytes rx;
};

// One process's standing with one server: the session id the server gave, and the idle
// connections. Broken for good once a connection failed.
struct BoardClient::Session {
  Config config;
  std::string token;
  uint64_t id = 0;

  krvn::Mutex mu;
  bool broken KRVN_GUARDED_BY(mu) = false;
  std::vector<std::unique_ptr<Connection>> idle KRVN_GUARDED_BY(mu);

  bool Broken() {
    krvn::LockGuard lk(mu);
    return broken;
  }
  void Break(const std::string& why) {
    std::vector<std::unique_ptr<Connection>> dropped;
    {
      krvn::LockGuard lk(mu);
      if (broken) return;
      broken = true;
      dropped.swap(idle);
    }
    Report(config.text, why);
  }
  std::unique_ptr<Connection> Take() {
    krvn::LockGuard lk(mu);
    if (broken || idle.empty()) return nullptr;
    auto c = std::move(idle.back());
    idle.pop_back();
    return c;
  }
  void Give(std::unique_ptr<Connection> c) {
    krvn::LockGuard lk(mu);
    if (!broken) idle.push_back(std::move(c));
  }

  // Connects and introduces this process: a new session when `id` is 0, else this one. Both
  // ends prove that they know the token before the server takes any call.
  std::unique_ptr<Connection> Join(std::string* error) {
    auto deadline = net::Clock::now() + kHandshakeWait;
    net::Socket s = net::Connect(config.host, config.port, deadline, error);
    if (s == net::kNoSocket) return nullptr;
    auto c = std::make_unique<Connection>(s);
    auth::Handshake hs;
    hs.pid = net::ProcessId();
    hs.session = id;
    if (!net::Ends(s, &hs.client.address, &hs.client.port, &hs.server.address, &hs.server.port) ||
        !net::Random(hs.client_nonce, sizeof(hs.client_nonce)))
      return *error = "cannot start the handshake", nullptr;
    wire::Writer hello;
    hello.U32(hs.pid);
    hello.U64(hs.session);
    hello.Put(hs.client_nonce, sizeof(hs.client_nonce));
    if (!hello.Send(s, wire::Kind::kHello, 0, deadline))
      return *error = "refused the connection", nullptr;
    uint8_t challenge[wire::kChallengeBytes];
    std::string why = Receive(s, wire::Kind::kChallenge, challenge, sizeof(challenge), deadline);
    if (!why.empty()) return *error = why, nullptr;
    std::memcpy(hs.server_nonce, challenge, sizeof(hs.server_nonce));
    const auth::Digest expected = auth::Proof(token, auth::Role::kServer, hs);
    // Whoever listens on the port without the token learns nothing from us.
    if (!auth::SameDigest(challenge + sizeof(hs.server_nonce), expected.data(), expected.size()))
      return *error =
                 "does not know this board's token (not the board server of this user?); "
                 "refused it",
             nullptr;
    const auth::Digest proof = auth::Proof(token, auth::Role::kClient, hs);
    wire::Writer answer;
    answer.Put(proof.data(), proof.size());
    if (!answer.Send(s, wire::Kind::kProof, 0, deadline))
      return *error = "closed the connection in the handshake", nullptr;
    uint64_t given = 0;
    why = Receive(s, wire::Kind::kWelcome, &given, sizeof(given), deadline);
    if (!why.empty()) return *error = why, nullptr;
    if (given == 0 || (id != 0 && given != id))
      return *error = "welcomed this process into another session", nullptr;
    if (id == 0) id = given;
    return c;
  }

  // One message of the handshake, of `kind` and exactly `size` bytes: the reason when it is
  // not, or a refusal's own.
  static std::string Receive(net::Socket s, wire::Kind kind, void* out, size_t size,
                             net::Clock::time_point deadline) {
    uint8_t head[wire::kHeaderBytes];
    auto got = net::ReceiveAll(s, head, sizeof(head), deadline);
    if (got == net::Received::kStopped || got == net::Received::kTimedOut) return Describe(got);
    if (got != net::Received::kOk) return "refused the connection";
    wire::Header h = wire::DecodeHeader(head);
    if (h.magic == wire::kMagic && h.kind == wire::Kind::kRefusal &&
        h.length <= wire::kMaxRefusal) {
      std::string text(h.length, '\0');
      if (net::ReceiveAll(s, text.data(), text.size(), deadline) != net::Received::kOk)
        return "refused the connection";
      return "refused the connection: " + text;
    }
    if (h.magic != wire::kMagic || h.version != wire::kVersion)
      return "does not speak protocol version " + std::to_string(wire::kVersion) +
             " (a krvn-board of another release?)";
    if (h.kind != kind || h.length != size ||
        net::ReceiveAll(s, out, size, deadline) != net::Received::kOk)
      return "broke off the handshake";
    return {};
  }
};

void StopServerCalls() { net::RequestStop(); }

BoardClient* BoardClient::ForProcess() {
  const char* server = std::getenv("KRVN_BOARD_SERVER");
  if (!server || !*server) return nullptr;
  static BoardClient* client = new BoardClient();  // never destroyed: calls may come at exit
  return client;
}

std::shared_ptr<BoardClient::Session> BoardClient::SessionFor(bool opens, const std::string& text) {
  krvn::LockGuard lk(mu_);
  bool same = session_ && session_->config.text == text;
  if (same && !session_->Broken()) return session_;
  // A lost server loses the handles it gave; only a new open starts again.
  if (same && !opens) return nullptr;
  auto s = std::make_shared<Session>();
  s->config = ParseConfig(text);
  session_ = s;
  std::string error = s->config.error;
  if (error.empty() && !ReadToken(s->config.token_path, &s->token))
    error = "cannot read the token file " + s->config.token_path;
  std::unique_ptr<Connection> first;
  if (error.empty()) first = s->Join(&error);
  if (!first) {
    s->Break(error);
    return nullptr;
  }
  s->Give(std::move(first));
  return s;
}

// The journal is the process's record of its calls, wherever the board is: a program that
// names the call that failed (krvdec) reads it alike in both modes.
DtsStatus BoardClient::Exchange(uint32_t fn, bool opens, const wire::Writer& request,
                                uint32_t wait_ms, const ResultReader& read,
                                const std::string& args) {
  const DtsStatus status = Deliver(fn, opens, request, wait_ms, read);
  CallJournal::Get().Record(std::string(wire::FunctionName(fn)) + "(" + args +
                            ") = " + std::to_string(status));
  return status;
}

DtsStatus BoardClient::Deliver(uint32_t fn, bool opens, const wire::Writer& request,
                               uint32_t wait_ms, const ResultReader& read) {
  const DtsStatus lost = opens ? DTS_STS_NO_DEVICE : DTS_STS_DEVICE_FAILURE;
  const char* text = std::getenv("KRVN_BOARD_SERVER");
  // An open may meet the connections its process kept from a server that has since been
  // started again: it tries once more, on a new session.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<Session> session = SessionFor(opens, text ? text : "");
    if (!session) return lost;
    std::string error;
    std::unique_ptr<Connection> c = session->Take();
    const bool kept = c != nullptr;
    if (!c) c = session->Join(&error);
    if (!c) {
      session->Break(error);
      return lost;
    }
    DtsStatus status = lost;
    error = Call(*c, fn, request, wait_ms, read, &status);
    if (error.empty()) {
      session->Give(std::move(c));
      return status;
    }
    session->Break(std::string(wire::FunctionName(fn)) + ": " + error);
    if (!opens || !kept) return lost;
  }
  return lost;
}

std::string BoardClient::Call(Connection& c, uint32_t fn, const wire::Writer& request,
                              uint32_t wait_ms, const ResultReader& read, DtsStatus* status) {
  auto deadline = net::Clock::now() + std::chrono::milliseconds(wait_ms) + kMargin;
  if (!request.Send(c.socket, wire::Kind::kCall, fn, deadline)) {
    if (net::StopRequested()) return Describe(net::Received::kStopped);
    return net::Clock::now() >= deadline ? "no answer in time" : "the server went away";
  }
  uint8_t head[wire::kHeaderBytes];
  net::Received got = net::ReceiveAll(c.socket, head, sizeof(head), deadline);
  if (got != net::Received::kOk) return Describe(got);
  wire::Header h = wire::DecodeHeader(head);
  if (h.magic != wire::kMagic || h.version != wire::kVersion || h.kind != wire::Kind::kResult ||
      h.function != fn || h.length < 4 || h.length > wire::kMaxPayload)
    return "the answer is not a result of this call";
  c.rx.Resize(h.length);
  got = net::ReceiveAll(c.socket, c.rx.data(), h.length, deadline);
  if (got != net::Received::kOk) return Describe(got);
  wire::Reader r(c.rx.data(), h.length);
  *status = r.I32();
  std::string why = read(r, c.rx, *status);
  if (why.empty() && !r.Done())
    why = "a result of " + std::to_string(h.length) + " bytes, not as long as the call's outputs";
  return why.empty() ? why : "refused the answer: " + why;
}

wire::Bytes BoardClient::PooledBuffer() {
  krvn::LockGuard lk(lent_mu_);
  if (pool_.empty()) return {};
  wire::Bytes b = std::move(pool_.back());
  pool_.pop_back();
  return b;
}

void BoardClient::GiveBack(wire::Bytes buffer) {
  krvn::LockGuard lk(lent_mu_);
  if (pool_.size() < kPoolLimit) pool_.push_back(std::move(buffer));
}

void BoardClient::Lend(DtsDeviceHandle h, wire::Bytes payload) {
  krvn::LockGuard lk(lent_mu_);
  lent_[h].push_back(std::move(payload));
}

void BoardClient::ReleaseOldest(DtsDeviceHandle h) {
  wire::Bytes oldest;
  {
    krvn::LockGuard lk(lent_mu_);
    auto it = lent_.find(h);
    if (it == lent_.end() || it->second.empty()) return;
    oldest = std::move(it->second.front());
    it->second.pop_front();
  }
  GiveBack(std::move(oldest));
}

// One call of a row: each argument's client half puts it into the call and takes its outputs
// back from the result; what the call does beyond its arguments follows its role.
template <class Row>
DtsStatus BoardClient::CarryRow(const typename Row::Params& args) {
  auto sends = std::apply([](auto... a) { return typename Row::Sends{a...}; }, args);
  DtsStatus refused = 0;
  std::apply([&](const auto&... s) { ((refused = refused ? refused : s.Refuse(args)), ...); },
             sends);
  if (refused != 0) return refused;
  wire::Writer request;
  std::apply([&](auto&... s) { (s.Put(request, args), ...); }, sends);
  uint32_t wait_ms = 0;
  if constexpr (constexpr size_t at = calls::TimeoutAt<Row>(); at != calls::kNoTimeout)
    wait_ms = std::get<at>(args);
  DtsDeviceHandle h = 0;  // the open has none yet
  if constexpr (Row::role != calls::Role::kOpen) h = std::get<0>(args);
  auto read = [&](wire::Reader& r, wire::Bytes& payload, DtsStatus status) {
    const ClientResult result{*this, payload, h, status};
    std::string why;
    std::apply([&](auto&... s) { ((why = why.empty() ? s.Back(r, result) : why), ...); }, sends);
    return why;
  };
  const DtsStatus status = Exchange(Row::id, Row::role == calls::Role::kOpen, request, wait_ms,
                                    ResultReader(read), calls::JournalArgs<Row>(args));
  if constexpr (Row::role == calls::Role::kClose) {
    // The board's buffers went with the device, as they do in process.
    if (status != DTS_STS_INVALID_ARG) {
      krvn::LockGuard lk(lent_mu_);
      lent_.erase(h);
    }
  }
  if constexpr (Row::role == calls::Role::kRelease)
    if (status == 0) ReleaseOldest(h);
  return status;
}

DtsStatus BoardClient::Carry(uint32_t function, const void* args) {
  DtsStatus status = DTS_STS_INVALID_ARG;
  calls::Visit(function, [&](auto row) {
    using Row = decltype(row);
    status = CarryRow<Row>(*static_cast<const typename Row::Params*>(args));
  });
  return status;
}

}  // namespace krvn::emu

extern "C" void KrvnStopServerCalls(void) { krvn::emu::net::RequestStop(); }
