/*
 * Turns a node identity file into the hex token shared with the signing service. DeriveInternalKey
 * checks the label, parses the JSON, decodes the hex seed, checks its length and hashes seed and
 * label, returning at the first failure. Scope guards overwrite the hex text and the decoded bytes
 * on each return after they are set up.
 */
#include "internal/mchain/identity.h"

#include <cryptopp/sha.h>
#include <string.h>

#include <array>
#include <cstdint>
#include <vector>

#include "core/random.h"
#include "internal/json/json.h"

namespace mchain {
namespace {

constexpr size_t kSeedBytes = 64;
constexpr size_t kLabelBytes = 16;

struct identityFile {
  std::string PrivateKey;
};

// Overwrites a buffer that held secret bytes; the call is not optimised away.
void Wipe(void* p, size_t n) {
  if (n != 0) explicit_bzero(p, n);
}

// Holds a raw pointer, so the buffer must not be resized or reallocated while the guard lives.
// Declared after its buffer, the guard is destroyed first and still finds the memory valid.
struct WipeOnExit {
  void* p;
  size_t n;
  ~WipeOnExit() { Wipe(p, n); }
};

bool IsASCII(std::string_view s) {
  // The unsigned type matters: as signed char, bytes from 0x80 up would be negative and pass the
  // comparison.
  for (unsigned char ch : s) {
    if (ch >= 0x80) return false;
  }
  return true;
}

}  // namespace

}  // namespace mchain

template <>
struct json::Fields<mchain::identityFile> {
  static constexpr std::string_view kName = "identity";
  static constexpr auto kList =
      std::make_tuple(json::Field("private_key", &mchain::identityFile::PrivateKey));
};

namespace mchain {

core::Result<std::string> DeriveInternalKey(std::string_view identity_json,
                                            std::string_view label) {
  if (label.size() != kLabelBytes || !IsASCII(label)) {
    return core::Fail(core::New("mchain: derivation label must be 16 ASCII bytes"));
  }
  identityFile id;
  core::Error err = json::Unmarshal(identity_json, &id);
  // Placed after Unmarshal, which may reallocate the string, but before the error check, so a key
  // read ahead of a parse error is wiped too.
  WipeOnExit wipe_hex{id.PrivateKey.data(), id.PrivateKey.size()};
  if (err) return core::Fail(core::Wrap(err, "mchain: parse identity json: "));

  core::Result<std::vector<uint8_t>> seed = core::HexDecode(id.PrivateKey);
  if (!seed) return core::Fail(core::Wrap(seed.error(), "mchain: decode private_key hex: "));
  WipeOnExit wipe_seed{seed->data(), seed->size()};
  // 128 hex digits make 64 bytes. A file without private_key leaves an empty string, which decodes
  // to 0 bytes and is refused here.
  if (seed->size() != kSeedBytes) {
    return core::Fail(core::New("mchain: unexpected private_key length " +
                                std::to_string(seed->size()) + " (want 64)"));
  }

  std::array<uint8_t, CryptoPP::SHA256::DIGESTSIZE> digest;
  CryptoPP::SHA256 sha;
  sha.Update(seed->data(), seed->size());
  sha.Update(reinterpret_cast<const uint8_t*>(label.data()), label.size());
  sha.Final(digest.data());
  std::string token = core::HexEncode(digest);
  Wipe(digest.data(), digest.size());
  return token;
}

}  // namespace mchain
