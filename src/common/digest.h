// SHA-256 digests, and their comparison in constant time, for secrets that
// a request presents (a password, a key): comparing digests whole shows
// neither a prefix nor the length of the secret in the time taken.
#pragma once

#include <array>
#include <string_view>

namespace mapkeeper {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest Sha256(std::string_view bytes);

// Whether "a" and "b" are equal, in a time that does not depend on where
// they differ.
bool SameDigest(const Sha256Digest& a, const Sha256Digest& b);

}  // namespace mapkeeper
