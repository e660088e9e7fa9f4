// Verification of a downloaded extract against the MD5 file that the
// extract server publishes beside it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_client.h"

namespace mapkeeper {

// Returned by verifyMD5 when the server has no MD5 file (it answered 404 or
// 403): "MD5 file not found on server". Test for it with Error::Is().
extern const Error errMD5NotFound;

// The URL of the MD5 file published beside the file at "fileURL": that URL
// without its query and fragment, ".md5" appended. Nothing when it names no
// file (no path after the host, or a path ending in "/"), so that the MD5
// URL never becomes another host or the page itself.
std::optional<std::string> md5URLOf(std::string_view fileURL);

// The URL of the MD5 file of the file "name" published in the directory of
// the file at "fileURL" (query and fragment dropped), the name
// percent-encoded. Nothing when "fileURL" names no file.
std::optional<std::string> md5URLBeside(std::string_view fileURL, std::string_view name);

// The name of the file at "fileURL", query and fragment dropped; "" when it
// names none.
std::string fileNameOf(std::string_view fileURL);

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
//   "expected %s, got %s" (the published digest, the file's), or, when
//   the answer came from a URL whose path does not end in ".md5" (a
//   redirect), "published MD5 digest does not match, got %s": a digest
//   read from anything but an MD5 file is never repeated.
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
