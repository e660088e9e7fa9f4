/*
 * Carries out file operations with POSIX calls and turns their failures into errors that name the
 * operation and the path. Reads go through OpenRegular, which admits only regular files and hands
 * on an open descriptor for an Fd to own. WriteFile and Rename end by flushing the target's
 * directory, so that the new name lasts as well as the data. The file system object keeps no
 * state, and the path helpers at the end work on text alone.
 */
#include "common/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace mapkeeper {

const Error kErrNotExist = Error::New(std::strerror(ENOENT));

namespace {

// write() may take fewer bytes than offered, so the rest is offered again until none is left. On
// false, errno still holds the cause for the caller's message.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes a rename into "dir" durable.
void SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// A descriptor of the regular file at "path", opened for reading. Without
// O_NONBLOCK, opening a FIFO would wait for a writer; the flag changes
// nothing for a regular file.
Result<int> OpenRegular(const std::string& path, Links links) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return PathError("open", path, errno);
  // The open descriptor is examined, not the path, so the answer holds for the file that will be
  // read even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return PathError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return PathError("read", path, EINVAL);
  return fd.Release();
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::string> ReadFile(const std::string& path) override {
    Result<int> opened = OpenRegular(path, Links::kRefuse);
    if (!opened.ok()) return opened.error();
    Fd fd(*opened);
    std::string content;
    char buf[64 << 10];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathError("read", path, errno);  // a directory fails here: EISDIR
      }
      content.append(buf, static_cast<size_t>(n));
    }
    return content;
  }

  Result<FileTail> ReadTail(const std::string& path, size_t max_bytes, Links links) override {
    Result<int> opened = OpenRegular(path, links);
    if (!opened.ok()) return opened.error();
    Fd fd(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);

    const auto size = static_cast<uint64_t>(st.st_size);
    // For a size of 100 and max_bytes of 30, start is 70 and whole is false. Comparing first keeps
    // the unsigned subtraction from wrapping when the file is shorter.
    const uint64_t start = size > max_bytes ? size - max_bytes : 0;
    FileTail tail;
    tail.whole = start == 0;
    tail.content.resize(size - start);
    // Bytes written after the fstat are left for the next read; a file cut
    // meanwhile ends early.
    size_t done = 0;
    while (done < tail.content.size()) {
      ssize_t n = ::pread(fd.get(), tail.content.data() + done, tail.content.size() - done,
                          static_cast<off_t>(start + done));
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathError("read", path, errno);
      }
      done += static_cast<size_t>(n);
    }
    tail.content.resize(done);
    return tail;
  }

  Status WriteFile(const std::string& path, const std::string& content, mode_t mode) override {
    // A unique temporary name beside the target, so the rename stays within
    // one file system and never replaces anything but "path".
    std::string tmp = path + ".tmp-XXXXXX";
    Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (fd.get() < 0) return PathError("create", tmp, errno);
    auto fail = [&](const char* op) {
      // Made before the unlink, which could overwrite errno.
      Error e = PathError(op, tmp, errno);
      ::unlink(tmp.c_str());
      return e;
    };
    if (!WriteAll(fd.get(), content)) return fail("write");
    // mkostemp creates the file with mode 0600; fchmod is not subject to the umask, so the file
    // gets exactly the mode asked for.
    if (::fchmod(fd.get(), mode) != 0) return fail("chmod");
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // on an incomplete file.
    if (::fsync(fd.get()) != 0) return fail("sync");
    // Closed by hand so that a late write error still stops the rename; the Fd then owns nothing
    // and does not close again.
    if (fd.Close() != 0) return fail("close");
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
    SyncDir(DirName(path));
    return {};
  }

  Result<std::vector<std::string>> ListDir(const std::string& path) override {
    struct CloseDir {
      void operator()(DIR* d) const { closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> dir(opendir(path.c_str()));
    if (!dir) return PathError("open", path, errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno, cleared here, tells them
    // apart afterwards.
    errno = 0;
    while (dirent* e = readdir(dir.get())) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    if (errno != 0) return PathError("readdirent", path, errno);
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<EntryInfo> LinkInfo(const std::string& path) override {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
    return EntryInfo{S_ISDIR(st.st_mode), S_ISREG(st.st_mode), static_cast<int64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }

  bool Exists(const std::string& path) override {
    struct stat st {};
    // Any failure of stat counts as absent, also a dangling link or a directory that may not be
    // searched.
    return stat(path.c_str(), &st) == 0;
  }

  Status RemoveFile(const std::string& path) override {
    if (::remove(path.c_str()) != 0) return PathError("remove", path, errno);
    return {};
  }

  Status RemoveTree(const std::string& path) override {
    Result<EntryInfo> info = LinkInfo(path);
    if (!info.ok()) return info.error().Is(kErrNotExist) ? Status() : Status(info.error());
    // LinkInfo uses lstat, so a link to a directory is not entered here; the link itself is
    // removed below.
    if (info->is_dir) {
      Result<std::vector<std::string>> names = ListDir(path);
      if (!names.ok()) return names.error();
      for (const std::string& name : *names) {
        // The first failure ends the walk and leaves the remaining entries in place; an entry
        // already gone when its turn comes counts as success.
        if (Status removed = RemoveTree(JoinPath(path, name)); !removed.ok()) return removed;
      }
    }
    return RemoveFile(path);
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return PathError("rename", from, errno);
    SyncDir(DirName(to));
    return {};
  }

  Status MakeDir(const std::string& path, mode_t mode) override {
    if (::mkdir(path.c_str(), mode) != 0) return PathError("mkdir", path, errno);
    return {};
  }

  Result<std::string> RealPath(const std::string& path) override {
    struct FreePath {
      void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, FreePath> resolved(::realpath(path.c_str(), nullptr));
    if (!resolved) return PathError("resolve", path, errno);
    return std::string(resolved.get());
  }

  Result<int64_t> FreeSpace(const std::string& path) override {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return PathError("statvfs", path, errno);
    // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4096000.
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  }
};

}  // namespace

Error PathError(const std::string& op, const std::string& path, int err) {
  std::string prefix = op + " " + path + ": ";
  if (err == ENOENT) return Error::Wrap(prefix, kErrNotExist);
  return Error::New(prefix + std::strerror(err));
}

FileSystem* DefaultFileSystem() {
  static PosixFileSystem fs;
  return &fs;
}

// "root" must not be empty, since its last character is read. The root "/" already ends in the
// separator, so "/a" passes without a second slash after the prefix.
bool IsInsideDir(std::string_view path, std::string_view root) {
  return path.size() > root.size() && path.starts_with(root) &&
         (root.back() == '/' || path[root.size()] == '/');
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  size_t end = path.find_last_not_of('/');
  // Only slashes were found. Otherwise, as with "a/b//", the last other character is at index 2,
  // the path becomes "a/b" and the result "b".
  if (end == std::string_view::npos) return "/";
  path = path.substr(0, end + 1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace mapkeeper
