#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "interfaces/export.hpp"

// Random values, PKCE and client assertions, all through OpenSSL.
namespace orvane::mcp::detail {

ORVANE_API std::string base64url_encode(std::string_view bytes);  // no padding
ORVANE_API std::string base64_encode(std::string_view bytes);     // padded

// `bytes` random bytes from OpenSSL's RAND_bytes, base64url-encoded. Throws std::runtime_error
// when the generator fails.
ORVANE_API std::string random_token(std::size_t bytes = 32);

struct PkcePair {
  std::string verifier;   // 43 characters of base64url (32 random bytes)
  std::string challenge;  // base64url(SHA-256(verifier)), method S256
};

ORVANE_API PkcePair make_pkce();
ORVANE_API std::string pkce_challenge(std::string_view verifier);

// A client assertion JWT (RFC 7523) signed with ES256 by the EC P-256 key in `private_key_pem`:
// iss and sub the client id, aud `audience` (the authorization server's issuer), a random jti,
// issued now for 5 minutes.
// Throws std::invalid_argument ("MCP private_key_jwt key is not an EC P-256 private key in
// PEM") for an unusable key; the key never appears in an error.
ORVANE_API std::string es256_client_assertion(std::string_view private_key_pem,
                                              std::string_view key_id, std::string_view client_id,
                                              std::string_view audience, std::int64_t now_unix);

// A new EC P-256 private key, as PEM (PKCS #8), for DPoP. Throws std::runtime_error when
// OpenSSL cannot make one.
ORVANE_API std::string make_p256_key_pem();

// A DPoP proof (RFC 9449 4.2) for one request: typ dpop+jwt, ES256 with the public key as its
// jwk; htm `method`, htu `url` (given without query and fragment), iat `now_unix`, a random jti,
// ath the hash of `access_token` when not empty, `nonce` when not empty. Throws
// std::invalid_argument ("MCP DPoP key is not an EC P-256 private key in PEM") for an unusable
// key.
ORVANE_API std::string dpop_proof(std::string_view key_pem, std::string_view method,
                                  std::string_view url, std::int64_t now_unix,
                                  std::string_view access_token, std::string_view nonce);

}  // namespace orvane::mcp::detail
