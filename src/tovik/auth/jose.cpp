/*
 * Turns JSON Web Keys into OpenSSL public keys, splits compact tokens and checks their signatures.
 * The kAlgs table drives it: accepted names, key type, curve, EC signature size and the need for
 * RSA padding are read from it. decode() yields the algorithm, signing input and signature bytes
 * that PublicKey::verify() takes, and its claims are unproven until verify() returns true.
 * verify() hashes the input, borrows a prepared context from the key's pool and gives it back;
 * that mutex-guarded pool is the part of a key that changes after from_jwk(). Refused keys and
 * tokens throw JoseError, while a bad signature returns false.
 */
#include "tovik/auth/jose.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <map>
#include <mutex>
#include <vector>

#include "tovik/util/base64.h"
#include "tovik/util/json.h"

namespace tovik::auth::jose {
namespace {

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};

using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// An ec_part of 0 marks an RSA row: verify() then passes the signature on as it came, and
// acquire() sets RSA padding.
struct AlgInfo {
  Alg alg;
  std::string_view name;
  std::string_view kty;
  std::string_view curve;  // EC only
  std::size_t ec_part;     // bytes of r and of s, EC only
};

// Names missing here are refused for tokens and keys alike. A new row also needs a case in
// digest_of() and, on a new curve, in ec_key().
constexpr AlgInfo kAlgs[] = {
    {Alg::RS256, "RS256", "RSA", "", 0},      {Alg::RS384, "RS384", "RSA", "", 0},
    {Alg::RS512, "RS512", "RSA", "", 0},      {Alg::ES256, "ES256", "EC", "P-256", 32},
    {Alg::ES384, "ES384", "EC", "P-384", 48},
};

const AlgInfo& info(Alg alg) {
  for (const AlgInfo& entry : kAlgs) {
    if (entry.alg == alg) return entry;
  }
  throw JoseError("unknown algorithm");
}

// Fetched once: an implicit fetch on every verification costs as much as the verification.
const EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw JoseError(std::string("digest ") + name + " unavailable");
  return md;
}

const EVP_MD* digest_of(Alg alg) {
  // Thread-safe one-time set-up: all three digests are fetched on the first call, whichever is
  // asked for, and a fetch that throws is tried again on the next call.
  static const EVP_MD* const sha256 = fetched("SHA256");
  static const EVP_MD* const sha384 = fetched("SHA384");
  static const EVP_MD* const sha512 = fetched("SHA512");
  switch (alg) {
    case Alg::RS256:
    case Alg::ES256:
      return sha256;
    case Alg::RS384:
    case Alg::ES384:
      return sha384;
    case Alg::RS512:
      return sha512;
  }
  return nullptr;
}

// An absent optional member and an empty string both come back empty, but a member of another type
// is refused even when optional.
std::string member_text(const nlohmann::json& object, const char* name, bool required) {
  const auto found = object.find(name);
  if (found == object.end()) {
    if (required) throw JoseError(std::string("key has no \"") + name + "\"");
    return {};
  }
  if (!found->is_string()) throw JoseError(std::string("key member \"") + name + "\" is not a string");
  return found->get<std::string>();
}

std::string key_bytes(const nlohmann::json& jwk, const char* name) {
  const auto bytes = util::base64::decode_url_strict(member_text(jwk, name, true));
  if (!bytes || bytes->empty()) throw JoseError(std::string("key member \"") + name + "\" is not base64url");
  return *bytes;
}

// Reads the bytes as a big-endian number: the common exponent "AQAB" decodes to 01 00 01, which is
// 65537.
BnPtr to_bignum(const std::string& bytes) {
  BnPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
  if (!bn) throw JoseError("key number cannot be read");
  return bn;
}

EVP_PKEY* from_params(const char* type, OSSL_PARAM_BLD* builder) {
  // The builder holds pointers to the values pushed into it and copies them only here, so callers
  // keep those values alive until this call. The key returned is the caller's to free.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(builder));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    throw JoseError("key cannot be loaded");
  }
  return key;
}

EVP_PKEY* rsa_key(const nlohmann::json& jwk) {
  const BnPtr n = to_bignum(key_bytes(jwk, "n"));
  const BnPtr e = to_bignum(key_bytes(jwk, "e"));
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> builder(OSSL_PARAM_BLD_new());
  if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    throw JoseError("key cannot be loaded");
  }
  EVP_PKEY* key = from_params("RSA", builder.get());
  // Measured on the loaded modulus, so leading zero bits do not count: 256 bytes starting with
  // 0x7f make 2047 bits and are refused. The raw pointer has to be freed before the throw.
  if (EVP_PKEY_get_bits(key) < MIN_RSA_BITS) {
    EVP_PKEY_free(key);
    throw JoseError("RSA key shorter than " + std::to_string(MIN_RSA_BITS) + " bits");
  }
  return key;
}

EVP_PKEY* ec_key(const nlohmann::json& jwk, const std::string& curve) {
  const char* group = curve == "P-256" ? "prime256v1" : curve == "P-384" ? "secp384r1" : nullptr;
  if (group == nullptr) throw JoseError("EC key on an unsupported curve");
  const std::size_t size = curve == "P-256" ? 32 : 48;
  const std::string x = key_bytes(jwk, "x");
  const std::string y = key_bytes(jwk, "y");
  if (x.size() != size || y.size() != size) throw JoseError("EC key coordinates of the wrong length");
  // Uncompressed point form: the byte 04, then x, then y, so 65 bytes on P-256 and 97 on P-384.
  // Nothing marks where x ends, hence the exact length check above.
  const std::string point = std::string(1, '\x04') + x + y;
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> builder(OSSL_PARAM_BLD_new());
  if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    throw JoseError("key cannot be loaded");
  }
  EVP_PKEY* key = from_params("EC", builder.get());
  // A point off the curve must never be used.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    EVP_PKEY_free(key);
    throw JoseError("EC key is not a point on its curve");
  }
  return key;
}

// r||s as the DER structure OpenSSL verifies; empty when the length is wrong.
std::string ecdsa_der(std::string_view raw, std::size_t part) {
  // Each half has a fixed width, so ES256 takes exactly 64 bytes and ES384 exactly 96.
  if (raw.size() != 2 * part) return {};
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bytes, static_cast<int>(part), nullptr);
  BIGNUM* s = BN_bin2bn(bytes + part, static_cast<int>(part), nullptr);
  // A successful set0 hands r and s over to sig. Until then they belong to this function, so a
  // failure frees them here; BN_free() accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  // Called with null, i2d only reports the size, which varies with the values of r and s.
  const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (length <= 0) return {};
  std::string der(static_cast<std::size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_ECDSA_SIG(sig.get(), &out);
  return der;
}

nlohmann::json json_part(std::string_view encoded, const char* what) {
  const auto bytes = util::base64::decode_url_strict(encoded);
  if (!bytes) throw JoseError(std::string("token ") + what + " is not base64url");
  nlohmann::json value;
  try {
    value = util::json::loads(*bytes);
  } catch (const util::json::JsonError&) {
    throw JoseError(std::string("token ") + what + " is not JSON");
  }
  if (!value.is_object()) throw JoseError(std::string("token ") + what + " is not a JSON object");
  return value;
}

}  // namespace

// The key, and verification contexts set up for it and kept for reuse: setting one up costs about as
// much as a verification. A context serves one thread at a time.
struct PublicKey::Key {
  EVP_PKEY* pkey = nullptr;
  std::mutex mutex;
  // Keyed by algorithm because hash and padding are fixed when a context is set up, and an RSA key
  // without "alg" may serve RS256, RS384 and RS512.
  std::map<Alg, std::vector<EVP_PKEY_CTX*>> idle;

  ~Key() {
    for (auto& [alg, contexts] : idle) {
      for (EVP_PKEY_CTX* ctx : contexts) EVP_PKEY_CTX_free(ctx);
    }
    EVP_PKEY_free(pkey);
  }

  // A context ready to verify a digest made with `alg`'s hash; null when none can be set up.
  EVP_PKEY_CTX* acquire(Alg alg) {
    {
      std::lock_guard lock(mutex);
      auto& contexts = idle[alg];
      if (!contexts.empty()) {
        EVP_PKEY_CTX* ctx = contexts.back();
        contexts.pop_back();
        return ctx;
      }
    }
    // Made outside the lock, so threads that find the pool empty can set up their contexts side by
    // side.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    if (ctx == nullptr || EVP_PKEY_verify_init(ctx) != 1 || EVP_PKEY_CTX_set_signature_md(ctx, digest_of(alg)) != 1 ||
        (info(alg).ec_part == 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1)) {
      EVP_PKEY_CTX_free(ctx);
      return nullptr;
    }
    return ctx;
  }

  // Contexts come back whether or not the signature was good, so the pool grows no larger than the
  // number of checks that ran at once with this algorithm.
  void release(Alg alg, EVP_PKEY_CTX* ctx) {
    std::lock_guard lock(mutex);
    idle[alg].push_back(ctx);
  }
};

std::optional<Alg> parse_alg(std::string_view name) {
  for (const AlgInfo& entry : kAlgs) {
    if (entry.name == name) return entry.alg;
  }
  return std::nullopt;
}

std::string_view alg_name(Alg alg) { return info(alg).name; }

PublicKey::PublicKey(std::unique_ptr<Key> key, std::string kid, std::string kty, std::string curve,
                     std::optional<Alg> alg)
    : key_(std::move(key)), kid_(std::move(kid)), kty_(std::move(kty)), curve_(std::move(curve)), alg_(alg) {}

PublicKey::~PublicKey() = default;

std::shared_ptr<const PublicKey> PublicKey::from_jwk(const nlohmann::json& jwk) {
  if (!jwk.is_object()) throw JoseError("key is not a JSON object");
  const std::string kty = member_text(jwk, "kty", true);
  const std::string kid = member_text(jwk, "kid", false);
  const std::string use = member_text(jwk, "use", false);
  if (!use.empty() && use != "sig") throw JoseError("key is not for signatures");
  std::optional<Alg> alg;
  if (jwk.contains("alg")) {
    alg = parse_alg(member_text(jwk, "alg", true));
    if (!alg) throw JoseError("key names an algorithm that is not accepted");
  }
  // Key owns pkey once it is assigned, so a later throw frees it.
  auto key = std::make_unique<Key>();
  std::string curve;
  if (kty == "RSA") {
    key->pkey = rsa_key(jwk);
  } else if (kty == "EC") {
    curve = member_text(jwk, "crv", true);
    key->pkey = ec_key(jwk, curve);
  } else {
    throw JoseError("key type is not RSA or EC");
  }
  auto made = std::shared_ptr<PublicKey>(new PublicKey(std::move(key), kid, kty, curve, alg));
  // Catches a JWK whose own members disagree, such as "RSA" with "ES256" or "P-256" with "ES384".
  if (alg && !made->suits(*alg)) throw JoseError("key algorithm does not match its type");
  return made;
}

// A key without "alg" is held to type and curve only: a P-384 key suits ES384 alone, an RSA key
// all three RS names.
bool PublicKey::suits(Alg alg) const {
  const AlgInfo& wanted = info(alg);
  if (alg_ && *alg_ != alg) return false;
  if (kty_ != wanted.kty) return false;
  return wanted.curve.empty() || curve_ == wanted.curve;
}

bool PublicKey::verify(Alg alg, std::string_view input, std::string_view signature) const {
  if (!suits(alg)) return false;
  const AlgInfo& entry = info(alg);
  // Declared outside the branch because signature becomes a view into it and is read until the
  // check is done.
  std::string der;
  if (entry.ec_part != 0) {
    der = ecdsa_der(signature, entry.ec_part);
    if (der.empty()) return false;
    signature = der;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  // The digests are fetched here, before acquire() needs them, so a failed fetch throws while no
  // context is out of the pool.
  if (EVP_Digest(input.data(), input.size(), digest, &digest_length, digest_of(alg), nullptr) != 1) return false;
  EVP_PKEY_CTX* ctx = key_->acquire(alg);
  if (ctx == nullptr) return false;
  // OpenSSL answers 1 for a good signature and 0 or a negative number otherwise, so comparing with
  // 1 keeps errors from passing.
  const bool valid = EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                     digest, digest_length) == 1;
  key_->release(alg, ctx);
  return valid;
}

DecodedToken decode(std::string_view token) {
  if (token.empty()) throw JoseError("token is empty");
  if (token.size() > MAX_TOKEN_BYTES) throw JoseError("token is longer than " + std::to_string(MAX_TOKEN_BYTES) + " bytes");
  const std::size_t first = token.find('.');
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // "a.b.c" gives first 1 and second 3; "a.b" has no second dot and "a.b.c.d" has a third, so both
  // are refused.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    throw JoseError("token is not three dot-separated parts");
  }
  DecodedToken decoded;
  decoded.header = json_part(token.substr(0, first), "header");
  const auto alg = decoded.header.find("alg");
  if (alg == decoded.header.end() || !alg->is_string()) throw JoseError("token header has no algorithm");
  // A name that is not accepted, "none" included, stops the token before its payload is decoded.
  const auto parsed = parse_alg(alg->get<std::string>());
  if (!parsed) throw JoseError("token algorithm is not accepted");
  decoded.alg = *parsed;
  // Extensions that must be understood are not supported, so a token that requires one is refused.
  if (decoded.header.contains("crit")) throw JoseError("token header asks for unsupported extensions");
  if (const auto kid = decoded.header.find("kid"); kid != decoded.header.end()) {
    if (!kid->is_string()) throw JoseError("token key id is not a string");
    decoded.kid = kid->get<std::string>();
  }
  decoded.claims = json_part(token.substr(first + 1, second - first - 1), "payload");
  const auto signature = util::base64::decode_url_strict(token.substr(second + 1));
  if (!signature || signature->empty()) throw JoseError("token signature is missing or not base64url");
  decoded.signature = *signature;
  // Kept exactly as received, since the signature covers the encoded text and encoding the JSON
  // again could give other bytes.
  decoded.signing_input = std::string(token.substr(0, second));
  return decoded;
}

}  // namespace tovik::auth::jose
