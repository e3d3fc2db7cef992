// Proof of the board token between the board server and its clients: SHA-256 and HMAC-SHA256,
// and the proofs each end sends in the handshake. Neither end ever sends the token itself: each
// proves that it knows it by a keyed digest over fresh random numbers of both ends and the
// connection's two endpoints, so what a listener records is worth nothing on another
// connection, and a relay between two connections cannot make the endpoints match.
//
// Plain functions and a value type; no shared state.
#ifndef KRVN_EMULATOR_AUTH_H_
#define KRVN_EMULATOR_AUTH_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace krvn::emu::auth {

using Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  void Update(const void* data, size_t size);
  Digest Finish();

 private:
  void Block(const uint8_t* block);

  uint32_t state_[8];
  uint8_t buffer_[64];
  size_t buffered_ = 0;
  uint64_t total_ = 0;
};

Digest HmacSha256(const void* key, size_t key_size, const void* data, size_t size);

constexpr size_t kNonceBytes = 32;
constexpr size_t kProofBytes = 32;

// One end of a loopback connection: an IPv4 address (network order as a number) and a port.
struct Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
};

// Everything a proof covers. `client` and `server` are the connection's endpoints, as the
// client sees them (its own address, and the address it connected to).
struct Handshake {
  uint8_t client_nonce[kNonceBytes]{};
  uint8_t server_nonce[kNonceBytes]{};
  Endpoint client, server;
  uint32_t pid = 0;
  uint64_t session = 0;
};

enum class Role : uint8_t { kServer = 1, kClient = 2 };

// The proof of the end `role`: a digest keyed with the token, distinct for each role so that
// one end's proof is never the other's.
Digest Proof(const std::string& token, Role role, const Handshake& handshake);

// Compares every byte whatever the first difference, so the time taken tells nothing.
bool SameDigest(const uint8_t* a, const uint8_t* b, size_t size);

}  // namespace krvn::emu::auth

#endif  // KRVN_EMULATOR_AUTH_H_
