#pragma once

// The part of JSON Web Signatures a resource server needs: public keys from a JWK, compact token
// decoding and signature checks, over OpenSSL 3. Only asymmetric signatures are known here, so no
// token can be accepted unsigned or signed with a shared secret.

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovik::auth::jose {

// A token or key this layer refuses. The message names the reason and never holds the token.
class JoseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Alg { RS256, RS384, RS512, ES256, ES384 };

// One of the five names above; none for anything else ("none", "HS256", "PS256", ...).
std::optional<Alg> parse_alg(std::string_view name);
std::string_view alg_name(Alg alg);

// Longest compact token accepted; longer ones are refused before any decoding.
inline constexpr std::size_t MAX_TOKEN_BYTES = 16 * 1024;
// Smallest RSA modulus accepted, in bits.
inline constexpr int MIN_RSA_BITS = 2048;

// A public verification key read from one JWK ("RSA" with n and e, or "EC" on P-256 or P-384
// with x and y). Immutable and safe to share between threads.
class PublicKey {
 public:
  // Throws JoseError for a key that is malformed, of another type, on another curve, for
  // another use, or an RSA key shorter than MIN_RSA_BITS.
  static std::shared_ptr<const PublicKey> from_jwk(const nlohmann::json& jwk);
  ~PublicKey();
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;

  // The JWK's "kid"; empty when it had none.
  const std::string& kid() const { return kid_; }
  // Whether a token signed with `alg` may be checked with this key: the key type and curve match
  // the algorithm, and a JWK "alg" names the same one.
  bool suits(Alg alg) const;
  // True when `signature` (raw JWS form: PKCS#1 v1.5 for RS*, r||s for ES*) signs `input`.
  bool verify(Alg alg, std::string_view input, std::string_view signature) const;

 private:
  struct Key;
  PublicKey(std::unique_ptr<Key> key, std::string kid, std::string kty, std::string curve, std::optional<Alg> alg);
  std::unique_ptr<Key> key_;
  std::string kid_;
  std::string kty_;
  std::string curve_;  // "P-256" or "P-384" for EC keys
  std::optional<Alg> alg_;
};

// A compact token split and decoded, its signature not yet checked.
struct DecodedToken {
  Alg alg = Alg::RS256;
  std::string kid{};  // empty when the header names none
  nlohmann::json header{};
  nlohmann::json claims{};
  std::string signing_input{};  // "<header>.<payload>" as received
  std::string signature{};      // decoded bytes
};

// Splits `token` into its three parts and decodes them: strict base64url, header and payload JSON
// objects, an algorithm among Alg. Throws JoseError otherwise.
DecodedToken decode(std::string_view token);

}  // namespace tovik::auth::jose
