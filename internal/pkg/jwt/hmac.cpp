#include "internal/pkg/jwt/hmac.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace kestrova::jwt::detail {

struct HmacKey::State {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* keyed = nullptr;  // never updated, only copied
  ~State() {
    EVP_MAC_CTX_free(keyed);
    EVP_MAC_free(mac);
  }
};

HmacKey::HmacKey(std::string_view digest, std::string_view key) {
  auto state = std::make_shared<State>();
  state->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (state->mac != nullptr) {
    state->keyed = EVP_MAC_CTX_new(state->mac);
  }
  if (state->keyed != nullptr) {
    std::string digestName(digest);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName.data(), 0),
        OSSL_PARAM_construct_end()};
    // A null key would mean "keep the previous key"; an empty one is a key.
    static const unsigned char kNoBytes = 0;
    const auto* bytes =
        key.empty() ? &kNoBytes : reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_MAC_init(state->keyed, bytes, key.size(), params) != 1) {
      EVP_MAC_CTX_free(state->keyed);
      state->keyed = nullptr;
    }
  }
  state_ = std::move(state);
}

std::optional<std::string> HmacKey::Sign(std::string_view data) const {
  if (state_->keyed == nullptr) {
    return std::nullopt;
  }
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(state_->keyed);
  if (ctx == nullptr) {
    return std::nullopt;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  bool ok =
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
      EVP_MAC_final(ctx, out, &length, sizeof out) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!ok) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

}  // namespace kestrova::jwt::detail
