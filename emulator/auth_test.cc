// The digests behind the board server's handshake, against published test vectors.
#include "emulator/auth.h"

#include <gtest/gtest.h>

#include <string>

namespace krvn::emu::auth {
namespace {

std::string HexOf(const Digest& d) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) out += {kDigits[b >> 4], kDigits[b & 15]};
  return out;
}

TEST(AuthTest, Sha256MatchesTheStandardVectors) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Two blocks: the length no longer fits behind the message in the first.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : kCases) {
    Sha256 whole;
    whole.Update(c.message.data(), c.message.size());
    EXPECT_EQ(HexOf(whole.Finish()), c.digest) << c.message.size() << " bytes";
    // In uneven pieces across the block boundaries: the same digest.
    Sha256 pieces;
    for (size_t at = 0; at < c.message.size(); at += 7)
      pieces.Update(c.message.data() + at, std::min<size_t>(7, c.message.size() - at));
    EXPECT_EQ(HexOf(pieces.Finish()), c.digest) << c.message.size() << " bytes in pieces";
  }
}

TEST(AuthTest, HmacSha256MatchesTheStandardVectors) {
  struct Case {
    std::string key, data;
    const char* mac;
  };
  const Case kCases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than a block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(HexOf(HmacSha256(c.key.data(), c.key.size(), c.data.data(), c.data.size())), c.mac)
        << c.data;
}

// Each proof depends on everything it covers, and the two ends' proofs differ.
TEST(AuthTest, AProofCoversBothRandomNumbersTheEndsAndTheRole) {
  Handshake base;
  base.client = {0x7F000001, 40000};
  base.server = {0x7F000001, 41000};
  base.pid = 42;
  const std::string token(64, 'c');
  const Digest proof = Proof(token, Role::kClient, base);
  EXPECT_NE(Proof(token, Role::kServer, base), proof);
  EXPECT_NE(Proof(std::string(64, 'd'), Role::kClient, base), proof);
  Handshake changed[5] = {base, base, base, base, base};
  changed[0].client_nonce[31] ^= 1;
  changed[1].server_nonce[0] ^= 1;
  changed[2].server.port = 41001;
  changed[3].client.port = 40001;
  changed[4].session = 1;
  for (const Handshake& hs : changed) EXPECT_NE(Proof(token, Role::kClient, hs), proof);
  EXPECT_EQ(Proof(token, Role::kClient, base), proof);
}

}  // namespace
}  // namespace krvn::emu::auth
