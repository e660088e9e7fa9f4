#include "region/md5_check.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/file_system.h"

namespace mapkeeper {

const Error errMD5NotFound = Error::New("MD5 file not found on server");

namespace {

// Large reads keep the hash at disk speed with few system calls.
constexpr size_t kBlockSize = 1 << 20;

// How many times as long as a block took the hash pauses when other work
// wanted the CPU meanwhile: it then takes at most a fifth of a core.
constexpr int kPauseFactor = 4;

// Times of the calling thread: how often it was preempted (made to give
// up the CPU to a thread that wanted it), and now.
struct ThreadClock {
  long preempted = 0;
  std::chrono::steady_clock::time_point now;

  static ThreadClock Read() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return {usage.ru_nivcsw, std::chrono::steady_clock::now()};
  }
};

// Hashing is background work. Run alone it takes a whole core; once other
// work wants the CPU as well it leaves room: a machine whose CPU time is
// capped (a virtual machine, a container with a CPU quota) and is kept
// busy on every core is stopped as a whole for tens of milliseconds when
// it runs over its share, requests and all.
void GiveWay(const ThreadClock& before) {
  ThreadClock after = ThreadClock::Read();
  if (after.preempted == before.preempted) return;
  auto took = after.now - before.now;
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
      took * kPauseFactor, std::chrono::milliseconds(100)));
}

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

std::string Hex(const unsigned char* bytes, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace

Result<std::string> md5OfFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Wrap("failed to open local file: ", PathError("open", path, errno));
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    return Error::Wrap("failed to compute MD5: ", Error::New("cannot start an MD5 digest"));
  }
  std::vector<unsigned char> block(kBlockSize);
  for (;;) {
    ThreadClock start = ThreadClock::Read();
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Wrap("failed to compute MD5: ", PathError("read", path, errno));
    }
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(n));
    GiveWay(start);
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
  Result<HttpResponse> response = http.Do(request);
  if (!response.ok()) return Error::Wrap("failed to fetch MD5 file: ", response.error());
  if (response->status == 404 || response->status == 403) return errMD5NotFound;
  if (response->status != 200) {
    return Error::New("MD5 file HTTP " + std::to_string(response->status));
  }
  if (response->body_error) return Error::Wrap("failed to read MD5 file: ", *response->body_error);

  std::string expected = FirstField(response->body);
  if (expected.empty()) return Error::New("MD5 file is empty");

  Result<std::string> actual = md5OfFile(localPath);
  if (!actual.ok()) return actual.error();
  if (*actual != expected) return Error::New("expected " + expected + ", got " + *actual);
  return {};
}

}  // namespace mapkeeper
