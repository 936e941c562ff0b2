/*
 * Plays an OpenID Connect provider for tests: it makes real key pairs, signs tokens with them, and
 * serves a discovery document and a key set from a loopback server. A key's public half reaches
 * clients through publish(), while sign_token uses the private half without involving the issuer,
 * so a token can also be signed by a key that was never published. The request handlers run on the
 * server's threads and share discovery_ and keys_ with publish() and set_discovery() under mutex_,
 * so a test can change either while it is being served.
 */
#include "support/oidc_issuer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <stdexcept>

#include "tovik/util/base64.h"

namespace tovik::testing {
namespace {

EVP_PKEY* as_key(void* key) { return static_cast<EVP_PKEY*>(key); }

// The number as big-endian bytes: the shortest form when `pad` is 0, as a JWK wants for RSA (65537
// is 01 00 01), else filled with leading zeros to `pad` bytes. OpenSSL allocates the number, so it
// is freed here.
std::string bn_param(EVP_PKEY* key, const char* name, int pad = 0) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("cannot read key parameter");
  std::string bytes(static_cast<std::size_t>(pad > 0 ? pad : BN_num_bytes(bn)), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  BN_free(bn);
  return bytes;
}

std::string b64(const std::string& bytes) { return util::base64::encode_url(bytes); }

}  // namespace

// `kind` should be "RSA", "P-256" or "P-384": other values make a P-384 key too, but jwk() would
// publish them as the curve's name.
TestKey::TestKey(std::string kind, std::string kid) : kind_(std::move(kind)), kid_(std::move(kid)) {
  if (kind_ == "RSA") {
    // The size is read from a variable argument list as a size_t, so the cast is needed.
    pkey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  } else {
    pkey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kind_ == "P-256" ? "P-256" : "P-384");
  }
  if (pkey_ == nullptr) throw std::runtime_error("cannot generate a test key");
}

TestKey::~TestKey() { EVP_PKEY_free(as_key(pkey_)); }

nlohmann::json TestKey::jwk() const {
  EVP_PKEY* key = as_key(pkey_);
  if (kind_ == "RSA") {
    return {{"kty", "RSA"}, {"kid", kid_}, {"use", "sig"},
            {"n", b64(bn_param(key, OSSL_PKEY_PARAM_RSA_N))}, {"e", b64(bn_param(key, OSSL_PKEY_PARAM_RSA_E))}};
  }
  // Coordinates must have the curve's full width. About one in 256 starts with a zero byte, which
  // the shortest form would drop.
  const int size = kind_ == "P-256" ? 32 : 48;
  return {{"kty", "EC"}, {"kid", kid_}, {"use", "sig"}, {"crv", kind_},
          {"x", b64(bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, size))},
          {"y", b64(bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, size))}};
}

std::string TestKey::public_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, as_key(pkey_));
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

// OpenSSL is called twice: with no buffer it gives the largest possible length, then it signs and
// sets the real one. An ECDSA signature in DER varies in length, hence the second resize.
std::string TestKey::sign(const std::string& input, const std::string& digest) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t length = 0;
  std::string signature;
  if (EVP_DigestSignInit_ex(ctx, nullptr, digest.c_str(), nullptr, nullptr, as_key(pkey_), nullptr) != 1 ||
      EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::runtime_error("cannot sign");
  }
  signature.resize(length);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(ctx);
  signature.resize(length);
  if (kind_ == "RSA") return signature;
  // DER to the fixed-width r||s form of signed tokens.
  const int part = kind_ == "P-256" ? 32 : 48;
  // d2i_ECDSA_SIG moves the pointer it is given, so it gets one of its own.
  const auto* der = reinterpret_cast<const unsigned char*>(signature.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(signature.size()));
  std::string raw(static_cast<std::size_t>(2 * part), '\0');
  // r and s are each padded to `part` bytes, making 64 in all for P-256 and 96 for P-384. Both
  // belong to `sig` and are freed with it.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), part);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + part, part);
  ECDSA_SIG_free(sig);
  return raw;
}

std::string sign_token(const nlohmann::json& header, const nlohmann::json& claims, const TestKey& key,
                       const std::string& digest) {
  // The signature covers this encoded text, not the JSON, so the same string is signed and sent.
  // The header goes out as given; nothing here ties its algorithm to the key or digest.
  const std::string input = b64(header.dump()) + "." + b64(claims.dump());
  return input + "." + b64(key.sign(input, digest));
}

std::string hmac_token(const nlohmann::json& header, const nlohmann::json& claims, const std::string& secret) {
  const std::string input = b64(header.dump()) + "." + b64(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // HMAC with SHA-256 whatever the header says, so `length` becomes 32.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &length);
  return input + "." + b64(std::string(reinterpret_cast<char*>(mac), length));
}

OidcIssuer::OidcIssuer() {
  // The server bound its port when it was constructed, so its address is known before it starts.
  // The routes are added before start(), as LoopbackServer asks.
  discovery_ = {{"issuer", issuer()}, {"jwks_uri", jwks_url()}};
  server_.server().Get("/.well-known/openid-configuration", [this](const httplib::Request&, httplib::Response& res) {
    ++discovery_requests_;
    std::lock_guard lock(mutex_);
    res.set_content(discovery_.dump(), "application/json");
  });
  server_.server().Get("/keys", [this](const httplib::Request&, httplib::Response& res) {
    ++jwks_requests_;
    std::lock_guard lock(mutex_);
    res.set_content(nlohmann::json{{"keys", keys_}}.dump(), "application/json");
  });
  server_.start();
}

// Replaces the whole set rather than adding to it; an empty list serves no keys. Each key is
// copied as JSON, so it need not outlive the call.
void OidcIssuer::publish(std::vector<const TestKey*> keys) {
  std::lock_guard lock(mutex_);
  keys_ = nlohmann::json::array();
  for (const TestKey* key : keys) keys_.push_back(key->jwk());
}

// The document is replaced, not merged, so a field left out is no longer served.
void OidcIssuer::set_discovery(nlohmann::json document) {
  std::lock_guard lock(mutex_);
  discovery_ = std::move(document);
}

}  // namespace tovik::testing
