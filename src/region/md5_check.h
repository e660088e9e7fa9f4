// Verification of a downloaded extract against the MD5 file that the
// extract server publishes beside it.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"
#include "common/http_client.h"

namespace mapkeeper {

// Returned by verifyMD5 when the server has no MD5 file (it answered 404 or
// 403): "MD5 file not found on server". Test for it with Error::Is().
extern const Error errMD5NotFound;

// GETs "md5URL" (the whole exchange bounded by "timeout", the body by 4 KiB,
// redirects only within the URL's own scheme, host and port) and compares
// the first field of its body, which must be 32 hexadecimal digits in any
// letter case, with the MD5 digest of the file at "localPath", which is read
// in large blocks. No error quotes the body unless it holds a digest: the URL
// comes from a region, and may name any address. Errors:
//   errMD5NotFound; "failed to fetch MD5 file: %w" (also a refused
//   redirect); "MD5 file HTTP %d";
//   "failed to read MD5 file: %w" (cut short, or longer than 4 KiB);
//   "MD5 file is empty" (nothing but blanks);
//   "MD5 file holds no MD5 digest" (a first field of anything else);
//   "failed to open local file: %w"; "failed to compute MD5: %w";
//   "expected %s, got %s" (the published digest, the file's).
// Thread-safe; blocks for as long as the fetch and the hashing take.
Status verifyMD5(HttpClient& http, const std::string& md5URL, const std::string& localPath,
                 std::chrono::milliseconds timeout);

// The MD5 digest of the file at "path" as 32 lower-case hexadecimal digits.
// Hashing is treated as background work: alone it runs at full speed, but
// while other threads keep it waiting for a CPU it pauses between blocks,
// taking at most a fifth of a core.
// Errors: "failed to open local file: %w", "failed to compute MD5: %w".
Result<std::string> md5OfFile(const std::string& path);

}  // namespace mapkeeper
