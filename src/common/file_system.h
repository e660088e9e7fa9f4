// The file system as the service uses it. FileSystem is a narrow interface
// so tests can make single operations fail (as root, permissions cannot);
// DefaultFileSystem() is the real one, and FileSystemWrapper forwards to
// another so a test overrides only what it breaks.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace mapkeeper {

// Owns a file descriptor: closes it when it goes out of scope (a negative
// one, a failed open, is left alone).
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Moving hands the descriptor over; the one moved from owns none.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor over to the caller, who closes it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, reporting the result (a delayed write error shows here).
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The cause inside every error about a path that does not exist, so callers
// can tell "missing" from other failures with Is().
extern const Error kErrNotExist;

// What lstat tells about one entry; a symbolic link is described itself,
// not its target.
struct EntryInfo {
  bool is_dir = false;
  bool is_regular = false;  // a regular file (not a link, directory or device)
  int64_t size = 0;
  int64_t mtime_ns = 0;  // the last modification, in nanoseconds since 1970
};

// The end of a file, as ReadTail gives it.
struct FileTail {
  std::string content;  // the file's last bytes
  bool whole = false;   // "content" starts at the file's first byte
};

// Whether an operation follows a symbolic link that ends its path. Files in
// a directory that another program may write (the database directory) are
// read with kRefuse, so that a link planted there cannot make the service
// read, and show, a file of its own elsewhere.
enum class Links { kFollow, kRefuse };

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The whole content of the regular file at "path" itself: a symbolic link
  // there is refused, not followed ("open <path>: Too many levels of
  // symbolic links"). A directory, a FIFO or a device is an error, and a
  // FIFO is not waited on.
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // The last "max_bytes" bytes of the regular file at "path", or all of it
  // when shorter; the bytes before them are not read. A symbolic link that
  // ends "path" is followed or refused as "links" says. Anything but a
  // regular file is an error, and a FIFO is not waited on.
  virtual Result<FileTail> ReadTail(const std::string& path, size_t max_bytes, Links links) = 0;
  // Replaces the file at "path" with "content", atomically: the bytes go to
  // a temporary file in the same directory, which is flushed to disk, given
  // "mode" and renamed over "path". A reader sees the old file or the new
  // one, never a part, also after a crash.
  virtual Status WriteFile(const std::string& path, const std::string& content, mode_t mode) = 0;
  // The names in directory "path", without "." and "..", sorted by byte value.
  virtual Result<std::vector<std::string>> ListDir(const std::string& path) = 0;
  // Information on "path" itself; a symbolic link is not followed.
  virtual Result<EntryInfo> LinkInfo(const std::string& path) = 0;
  // True when "path" exists, following symbolic links.
  virtual bool Exists(const std::string& path) = 0;
  // Removes the file (or link, or empty directory) at "path".
  virtual Status RemoveFile(const std::string& path) = 0;
  // Removes "path" and everything below it, never following a link;
  // nothing there is success.
  virtual Status RemoveTree(const std::string& path) = 0;
  // Moves "from" to "to" atomically (rename(2): the same file system;
  // replaces a file or an empty directory at "to"), durably.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Creates the directory "path" (its parent must exist) with "mode".
  virtual Status MakeDir(const std::string& path, mode_t mode) = 0;
  // The absolute path "path" names with every link resolved; it must exist.
  virtual Result<std::string> RealPath(const std::string& path) = 0;
  // The bytes an unprivileged user may still write to the file system that
  // holds "path" (statvfs: available blocks times their size).
  virtual Result<int64_t> FreeSpace(const std::string& path) = 0;
};

// Forwards every operation to "target", which must outlive the wrapper.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem* target) : target_(target) {}

  Result<std::string> ReadFile(const std::string& path) override { return target_->ReadFile(path); }
  Result<FileTail> ReadTail(const std::string& path, size_t max_bytes, Links links) override {
    return target_->ReadTail(path, max_bytes, links);
  }
  Status WriteFile(const std::string& path, const std::string& content, mode_t mode) override {
    return target_->WriteFile(path, content, mode);
  }
  Result<std::vector<std::string>> ListDir(const std::string& path) override {
    return target_->ListDir(path);
  }
  Result<EntryInfo> LinkInfo(const std::string& path) override { return target_->LinkInfo(path); }
  bool Exists(const std::string& path) override { return target_->Exists(path); }
  Status RemoveFile(const std::string& path) override { return target_->RemoveFile(path); }
  Status RemoveTree(const std::string& path) override { return target_->RemoveTree(path); }
  Status Rename(const std::string& from, const std::string& to) override {
    return target_->Rename(from, to);
  }
  Status MakeDir(const std::string& path, mode_t mode) override {
    return target_->MakeDir(path, mode);
  }
  Result<std::string> RealPath(const std::string& path) override { return target_->RealPath(path); }
  Result<int64_t> FreeSpace(const std::string& path) override { return target_->FreeSpace(path); }

 private:
  FileSystem* const target_;
};

// "<op> <path>: <the system's text for err>"; a missing path (ENOENT) wraps
// kErrNotExist.
Error PathError(const std::string& op, const std::string& path, int err);

// The process's real file system. Thread-safe; lives for the whole process.
FileSystem* DefaultFileSystem();

// Whether "path" lies below directory "root" (both absolute, with every
// link resolved): "/dl/a" and "/dl/x/a" are below "/dl", "/dl" and "/dlx"
// are not.
bool IsInsideDir(std::string_view path, std::string_view root);

// "dir" and "name" joined with one "/".
std::string JoinPath(const std::string& dir, const std::string& name);

// The last element of "path": the text after its last "/", trailing slashes
// ignored ("a/b.pbf" -> "b.pbf", "a/b/" -> "b"). A path of slashes gives
// "/", an empty one ".".
std::string BaseName(std::string_view path);

}  // namespace mapkeeper
