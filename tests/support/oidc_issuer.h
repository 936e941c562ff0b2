#pragma once

// A loopback OpenID Connect issuer for tests: a discovery document and a key set served over
// 127.0.0.1, signing keys generated per run (RSA 2048, EC P-256 and P-384), and compact tokens
// signed with them.

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/loopback_server.h"

namespace tovik::testing {

// A private signing key made for one test run.
class TestKey {
 public:
  // kind: "RSA", "P-256" or "P-384".
  TestKey(std::string kind, std::string kid);
  ~TestKey();
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  const std::string& kid() const { return kid_; }
  // The public JWK, with kid and use "sig".
  nlohmann::json jwk() const;
  // The public key in PEM (what an attacker would use as an HMAC secret).
  std::string public_pem() const;
  // Raw JWS signature of `input`: PKCS#1 v1.5 with `digest` ("SHA256", ...) for RSA, r||s for EC.
  std::string sign(const std::string& input, const std::string& digest) const;

 private:
  std::string kind_;
  std::string kid_;
  void* pkey_;  // EVP_PKEY
};

// base64url of the JSON texts and of the signature of "<header>.<payload>" made by `key`.
std::string sign_token(const nlohmann::json& header, const nlohmann::json& claims, const TestKey& key,
                       const std::string& digest);
// HS256 over "<header>.<payload>" with `secret`.
std::string hmac_token(const nlohmann::json& header, const nlohmann::json& claims, const std::string& secret);

class OidcIssuer {
 public:
  OidcIssuer();

  // "http://127.0.0.1:<port>".
  std::string issuer() const { return server_.url(""); }
  std::string jwks_url() const { return server_.url("/keys"); }
  // The keys served; replaced whole by rotate().
  void publish(std::vector<const TestKey*> keys);
  // Number of key set requests answered.
  int jwks_requests() const { return jwks_requests_; }
  int discovery_requests() const { return discovery_requests_; }
  // Replaces the discovery document (default: issuer and jwks_uri).
  void set_discovery(nlohmann::json document);

 private:
  LoopbackServer server_;
  mutable std::mutex mutex_;
  nlohmann::json keys_ = nlohmann::json::array();
  nlohmann::json discovery_;
  std::atomic<int> jwks_requests_{0};
  std::atomic<int> discovery_requests_{0};
};

}  // namespace tovik::testing
