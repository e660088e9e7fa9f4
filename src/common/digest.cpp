/*
 * Computes SHA-256 digests with OpenSSL's one-shot call and compares two of them over their whole
 * length, not stopping at a difference.
 */
#include "common/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace mapkeeper {

Sha256Digest Sha256(std::string_view bytes) {
  Sha256Digest digest;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return digest;
}

bool SameDigest(const Sha256Digest& a, const Sha256Digest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace mapkeeper
