#include "mcp/auth/pkce.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "interfaces/json.hpp"

namespace orvane::mcp::detail {
namespace {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Signature = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG, ECDSA_SIG_free>>;

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (left == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out += left == 2 ? "=" : "==";
  }
  return out;
}

[[noreturn]] void bad_key() {
  throw std::invalid_argument("MCP private_key_jwt key is not an EC P-256 private key in PEM");
}

[[noreturn]] void bad_dpop_key() {
  throw std::invalid_argument("MCP DPoP key is not an EC P-256 private key in PEM");
}

// The EC P-256 private key of `pem`; null for anything else.
Key read_p256_key(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC || EVP_PKEY_get_bits(key.get()) != 256)
    return nullptr;
  return key;
}

// A compact JWS of `header` and `claims`, signed ES256 with `key`.
std::string sign_es256(EVP_PKEY* key, const json& header, const json& claims, const char* failure) {
  const std::string input = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
  DigestContext context(EVP_MD_CTX_new());
  std::size_t der_size = 0;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &der_size,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    throw std::runtime_error(failure);
  std::vector<unsigned char> der(der_size);
  if (EVP_DigestSign(context.get(), der.data(), &der_size,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    throw std::runtime_error(failure);

  // JWS wants r and s as two 32-byte big-endian numbers, not OpenSSL's DER sequence.
  const unsigned char* cursor = der.data();
  Signature signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der_size)));
  if (!signature) throw std::runtime_error(failure);
  unsigned char raw[64];
  if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), raw + 32, 32) != 32)
    throw std::runtime_error(failure);
  return input + "." +
         base64url_encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof(raw)));
}

// The public half of an EC P-256 key as a JWK (RFC 7518 6.2).
json public_jwk(EVP_PKEY* key) {
  unsigned char* point = nullptr;
  const std::size_t size = EVP_PKEY_get1_encoded_public_key(key, &point);
  struct Release {
    unsigned char* p;
    ~Release() { OPENSSL_free(p); }
  } release{point};
  // Uncompressed: 0x04, then x and y of 32 bytes each.
  if (size != 65 || point[0] != 0x04) bad_dpop_key();
  const char* bytes = reinterpret_cast<const char*>(point);
  return {{"kty", "EC"},
          {"crv", "P-256"},
          {"x", base64url_encode(std::string_view(bytes + 1, 32))},
          {"y", base64url_encode(std::string_view(bytes + 33, 32))}};
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

std::string base64_encode(std::string_view bytes) {
  return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string random_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("MCP authorization could not get random bytes");
  return base64url_encode(raw);
}

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

PkcePair make_pkce() {
  PkcePair pair;
  pair.verifier = random_token(32);
  pair.challenge = pkce_challenge(pair.verifier);
  return pair;
}

std::string es256_client_assertion(std::string_view private_key_pem, std::string_view key_id,
                                   std::string_view client_id, std::string_view audience,
                                   std::int64_t now_unix) {
  const Key key = read_p256_key(private_key_pem);
  if (!key) bad_key();
  json header = {{"alg", "ES256"}, {"typ", "JWT"}};
  if (!key_id.empty()) header["kid"] = std::string(key_id);
  const json claims = {{"iss", std::string(client_id)},
                       {"sub", std::string(client_id)},
                       {"aud", std::string(audience)},
                       {"jti", random_token(16)},
                       {"iat", now_unix},
                       {"exp", now_unix + 300}};
  return sign_es256(key.get(), header, claims, "MCP private_key_jwt signing failed");
}

std::string make_p256_key_pem() {
  const Key key(EVP_EC_gen("P-256"));
  Bio bio(BIO_new(BIO_s_mem()));
  if (!key || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("MCP DPoP key could not be made");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string dpop_proof(std::string_view key_pem, std::string_view method, std::string_view url,
                       std::int64_t now_unix, std::string_view access_token,
                       std::string_view nonce) {
  const Key key = read_p256_key(key_pem);
  if (!key) bad_dpop_key();
  const json header = {{"typ", "dpop+jwt"}, {"alg", "ES256"}, {"jwk", public_jwk(key.get())}};
  json claims = {{"jti", random_token(16)},
                 {"htm", std::string(method)},
                 {"htu", std::string(url)},
                 {"iat", now_unix}};
  if (!access_token.empty()) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(access_token.data()), access_token.size(),
           digest);
    claims["ath"] =
        base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
  }
  if (!nonce.empty()) claims["nonce"] = std::string(nonce);
  return sign_es256(key.get(), header, claims, "MCP DPoP proof signing failed");
}

}  // namespace orvane::mcp::detail
