#include "region/md5_check.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "common/file_system.h"
#include "common/percent_encoding.h"

namespace mapkeeper {

const Error errMD5NotFound = Error::New("MD5 file not found on server");

namespace {

// Large reads keep the hash at disk speed with few system calls.
constexpr size_t kBlockSize = 1 << 20;

// An MD5 file is one line: the digest, blanks and a file name.
constexpr size_t kMD5FileMaxBody = 4 << 10;

// Hashing is background work. Alone it takes a whole core; once other
// work keeps it waiting for a CPU it leaves room. A machine whose CPU time
// is capped (a virtual machine, a container with a CPU quota) and is kept
// busy on every core is stopped as a whole for tens of milliseconds when
// it runs over its share, requests and all.
class Pacer {
 public:
  // Measures the calling thread, which must be the one hashing.
  Pacer() : stats_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) { mark(); }

  // Called after each block. When the thread spent more than a tenth of
  // the block waiting for a CPU, it pauses four times as long as the block
  // took (at most 100 ms): beside other work the hash then takes at most a
  // fifth of a core. A short preemption by the kernel's own threads does
  // not count.
  void AfterBlock() {
    const auto started = started_;
    const auto waited = waited_;
    mark();
    const auto took = started_ - started;
    if (waited_ - waited > took / 10) {
      std::this_thread::sleep_for(
          std::min<Clock::duration>(took * 4, std::chrono::milliseconds(100)));
      mark();
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  void mark() {
    started_ = Clock::now();
    waited_ = runQueueWait();
  }

  // The thread's time so far runnable but waiting for a CPU; 0 where the
  // kernel does not keep it (then the hash never pauses).
  std::chrono::nanoseconds runQueueWait() const {
    char text[96];
    ssize_t n = stats_.get() < 0 ? -1 : ::pread(stats_.get(), text, sizeof text - 1, 0);
    if (n <= 0) return {};
    text[n] = '\0';
    // The second field, after the time spent on a CPU.
    unsigned long long waiting = 0;
    if (std::sscanf(text, "%*s %llu", &waiting) != 1) return {};
    return std::chrono::nanoseconds(waiting);
  }

  Fd stats_;  // the thread's scheduler statistics
  Clock::time_point started_;
  std::chrono::nanoseconds waited_{};
};

// The first blank-separated field of "body", in lower case; "" if none.
std::string FirstField(const std::string& body) {
  const char* blanks = " \t\n\v\f\r";
  size_t begin = body.find_first_not_of(blanks);
  if (begin == std::string::npos) return "";
  size_t end = body.find_first_of(blanks, begin);
  std::string field = body.substr(begin, end == std::string::npos ? end : end - begin);
  for (char& c : field) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return field;
}

// Whether "field" is a digest as MD5 files write it: 32 hexadecimal digits.
bool IsMD5Digest(std::string_view field) {
  if (field.size() != 32) return false;
  for (char c : field) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string Hex(const unsigned char* bytes, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

// "url" up to the end of its path's last "/", and the file name after it;
// nothing when there is no path after the host or it ends in "/". The
// query and fragment are dropped.
std::optional<std::pair<std::string_view, std::string_view>> SplitFileURL(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  size_t scheme = url.find("://");
  size_t path = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (scheme == std::string_view::npos || path == std::string_view::npos) return std::nullopt;
  size_t last = url.rfind('/');
  if (last + 1 == url.size()) return std::nullopt;
  return std::pair(url.substr(0, last + 1), url.substr(last + 1));
}

}  // namespace

std::optional<std::string> md5URLOf(std::string_view fileURL) {
  auto parts = SplitFileURL(fileURL);
  if (!parts) return std::nullopt;
  return std::string(parts->first) + std::string(parts->second) + ".md5";
}

std::optional<std::string> md5URLBeside(std::string_view fileURL, std::string_view name) {
  auto parts = SplitFileURL(fileURL);
  if (!parts) return std::nullopt;
  return std::string(parts->first) + EncodePercent(name, "") + ".md5";
}

std::string fileNameOf(std::string_view fileURL) {
  auto parts = SplitFileURL(fileURL);
  return parts ? std::string(parts->second) : "";
}

Result<std::string> md5OfFile(const std::string& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return Error::Wrap("failed to open local file: ", PathError("open", path, errno));
  }
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    return Error::Wrap("failed to compute MD5: ", Error::New("cannot start an MD5 digest"));
  }
  std::vector<unsigned char> block(kBlockSize);
  Pacer pacer;
  for (;;) {
    ssize_t n = ::read(file.get(), block.data(), block.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Wrap("failed to compute MD5: ", PathError("read", path, errno));
    }
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(n));
    pacer.AfterBlock();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return Hex(digest, length);
}

Status verifyMD5(HttpClient& http, const std::string& md5URL, const std::string& localPath,
                 std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = md5URL;
  request.timeout = timeout;
  request.max_body_bytes = kMD5FileMaxBody;
  request.redirects = RedirectPolicy::kSameOrigin;
  Result<HttpResponse> response = http.Do(request);
  if (!response.ok()) return Error::Wrap("failed to fetch MD5 file: ", response.error());
  if (response->status == 404 || response->status == 403) return errMD5NotFound;
  if (response->status != 200) {
    return Error::New("MD5 file HTTP " + std::to_string(response->status));
  }
  if (response->body_error) return Error::Wrap("failed to read MD5 file: ", *response->body_error);

  std::string expected = FirstField(response->body);
  if (expected.empty()) return Error::New("MD5 file is empty");
  // Anything else is not repeated: the text reaches the region list, and
  // the URL is the region's own, which may name any address.
  if (!IsMD5Digest(expected)) return Error::New("MD5 file holds no MD5 digest");

  Result<std::string> actual = md5OfFile(localPath);
  if (!actual.ok()) return actual.error();
  if (*actual == expected) return {};
  // A same-origin redirect may have led to a page that is no MD5 file.
  if (!fileNameOf(response->url).ends_with(".md5")) {
    return Error::New("published MD5 digest does not match, got " + *actual);
  }
  return Error::New("expected " + expected + ", got " + *actual);
}

}  // namespace mapkeeper
