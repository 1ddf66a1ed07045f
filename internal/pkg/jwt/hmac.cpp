/*
 * Computes HMACs with SHA-256, SHA-384 or SHA-512 from hash states prepared per key. Sha2 gives
 * the three OpenSSL function sets one shape, Pads builds the two states from a key and signs with
 * copies of them, and State holds the Pads of the chosen hash in a variant. HmacKey::Sign only
 * dispatches to the alternative in use.
 */
#include "internal/pkg/jwt/hmac.hpp"

// The one-shot hash functions are deprecated in OpenSSL 3 in favour of EVP,
// but EVP cannot copy a hash state without allocating a new one; these work
// on plain structures that copy like any other value.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>
#include <variant>

namespace kestrova::jwt::detail {

namespace {

// The hash state of one SHA-2 function, with its operations.
template <typename Ctx, int (*Init)(Ctx*), int (*Update)(Ctx*, const void*, std::size_t),
          int (*Final)(unsigned char*, Ctx*), std::size_t kBlock, std::size_t kDigest>
struct Sha2 {
  using Context = Ctx;
  static constexpr std::size_t kBlockSize = kBlock;
  static constexpr std::size_t kDigestSize = kDigest;
  static void Start(Ctx& c) { Init(&c); }
  static void Add(Ctx& c, const void* data, std::size_t size) { Update(&c, data, size); }
  static void Finish(Ctx& c, unsigned char* out) { Final(out, &c); }
};

using Sha256 = Sha2<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final, 64, 32>;
using Sha384 = Sha2<SHA512_CTX, SHA384_Init, SHA384_Update, SHA384_Final, 128, 48>;
using Sha512 = Sha2<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final, 128, 64>;

// The states after hashing (key XOR ipad) and (key XOR opad).
template <typename H>
struct Pads {
  typename H::Context inner;
  typename H::Context outer;

  explicit Pads(std::string_view key) {
    // The zero fill matters: a key shorter than the block is extended with zeros.
    unsigned char block[H::kBlockSize] = {};
    // Only a key longer than the block is replaced by its digest. A 100-byte key is hashed to 32
    // bytes for SHA-256, whose block is 64, but used as it stands for SHA-384, whose block is 128.
    if (key.size() > H::kBlockSize) {
      typename H::Context c;
      H::Start(c);
      H::Add(c, key.data(), key.size());
      H::Finish(c, block);
      OPENSSL_cleanse(&c, sizeof c);
    } else if (!key.empty()) {
      // Skipped for an empty key, whose view may hold a null pointer that memcpy must not get.
      std::memcpy(block, key.data(), key.size());
    }
    unsigned char pad[H::kBlockSize];
    for (std::size_t i = 0; i < H::kBlockSize; ++i) {
      pad[i] = block[i] ^ 0x36;
    }
    H::Start(inner);
    H::Add(inner, pad, sizeof pad);
    for (std::size_t i = 0; i < H::kBlockSize; ++i) {
      pad[i] = block[i] ^ 0x5c;
    }
    H::Start(outer);
    H::Add(outer, pad, sizeof pad);
    // Both arrays reveal the key. OPENSSL_cleanse is used because a plain memset on dying memory
    // may be optimised away.
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
  }

  // The two states are enough to sign without the key, so they are wiped like the key itself.
  ~Pads() {
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
  }
  Pads(const Pads&) = delete;
  Pads& operator=(const Pads&) = delete;

  Mac Sign(std::string_view data) const {
    Mac mac;
    mac.size = H::kDigestSize;
    typename H::Context c = inner;
    H::Add(c, data.data(), data.size());
    unsigned char digest[H::kDigestSize];
    H::Finish(c, digest);
    // Finish has used up the inner copy, so the same variable now takes the outer state and hashes
    // the inner digest.
    c = outer;
    H::Add(c, digest, sizeof digest);
    H::Finish(c, mac.bytes.data());
    OPENSSL_cleanse(&c, sizeof c);
    return mac;
  }
};

}  // namespace

// Copies of an HmacKey share one State; the pads are wiped when the last copy goes.
struct HmacKey::State {
  using Variant = std::variant<Pads<Sha256>, Pads<Sha384>, Pads<Sha512>>;
  Variant pads;

  State(HmacHash hash, std::string_view key) : pads(Make(hash, key)) {}

  // Pads can be neither copied nor moved, so each return builds the variant in place, directly in
  // the member pads.
  static Variant Make(HmacHash hash, std::string_view key) {
    switch (hash) {
      case HmacHash::SHA384:
        return Variant(std::in_place_index<1>, key);
      case HmacHash::SHA512:
        return Variant(std::in_place_index<2>, key);
      case HmacHash::SHA256:
        break;
    }
    return Variant(std::in_place_index<0>, key);
  }
};

HmacKey::HmacKey(HmacHash hash, std::string_view key)
    : state_(std::make_shared<const State>(hash, key)) {}

Mac HmacKey::Sign(std::string_view data) const {
  return std::visit([data](const auto& pads) { return pads.Sign(data); }, state_->pads);
}

}  // namespace kestrova::jwt::detail
