#include "tools/krvdec/output_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <random>

#include "tools/krvdec/stop_signals.h"

namespace krvn::tools {

namespace fs = std::filesystem;

namespace {

constexpr int kStopCheckMs = 100;  // how often a wait for a pipe looks for a stop request

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name beside `final` that no other file has: hidden, and telling whose it is.
int CreateBeside(const std::string& final, std::string* path) {
  std::random_device seed;
  std::mt19937 random(seed());
  const std::string stem = Parent(final) + "/." + BaseName(final) + ".krvdec-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof(suffix), "%06x", static_cast<unsigned>(random() & 0xFFFFFF));
    *path = stem + suffix;
    const int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// A pipe opens for writing only once a program reads it: until then the open is tried again,
// and given up (EINTR) when a stop request comes. The pipe stays non-blocking, so that a write
// to a reader that has stopped reading can be given up too.
// A pipe that is full: waits for its reader; false (errno EINTR) when the run is being stopped.
bool WaitForRoom(int fd) {
  if (StopSignal() != 0) {
    errno = EINTR;
    return false;
  }
  pollfd room = {fd, POLLOUT, 0};
  poll(&room, 1, kStopCheckMs);
  return true;
}

int OpenPipe(const std::string& path) {
  for (;;) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO) return fd;
    if (StopSignal() != 0) {
      errno = EINTR;
      return -1;
    }
    poll(nullptr, 0, kStopCheckMs);
  }
}

// Follows the links of `target` to the file they lead to, which need not exist yet: a dangling
// link names the file to make. False with the reason for a loop of links, or for a link that
// another user made in a directory where others can write (a shared /tmp): following it would
// let that user choose which of our files gets replaced.
bool FollowLinks(const std::string& target, std::string* final, std::string* reason) {
  std::string path = target;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat link;
    if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
      *final = path;
      return true;
    }
    const std::string dir = Parent(path);
    struct stat shared;
    if (stat(dir.c_str(), &shared) == 0 && (shared.st_mode & S_IWOTH) != 0 &&
        link.st_uid != geteuid() && link.st_uid != shared.st_uid) {
      *reason = path + " is a link of another user in " + dir +
                ", a directory where others can write: krvdec does not write through it";
      return false;
    }
    std::string to(4096, '\0');
    const ssize_t n = readlink(path.c_str(), to.data(), to.size());
    if (n < 0 || size_t(n) == to.size()) {
      *reason = path + ": " + std::strerror(n < 0 ? errno : ENAMETOOLONG);
      return false;
    }
    to.resize(size_t(n));
    path = to[0] == '/' ? to : dir + "/" + to;
  }
  *reason = target + ": " + std::strerror(ELOOP);
  return false;
}

}  // namespace

bool OutputFile::Create(const std::string& target, std::string* error) {
  target_ = target;
  std::string reason;
  if (!FollowLinks(target, &final_, &reason)) {
    *error = "cannot write " + target + ": " + reason;
    return false;
  }
  struct stat st;
  const bool exists = stat(final_.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    *error = "cannot write " + target + ": " + std::strerror(EISDIR);
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    direct_ = true;
    path_ = final_;
    fd_ = S_ISFIFO(st.st_mode) ? OpenPipe(path_) : open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) {
      *error =
          "cannot write " + target + ": " +
          (errno == EINTR ? std::string("stopped while no program read it") : std::strerror(errno));
      return false;
    }
  } else {
    fd_ = CreateBeside(final_, &path_);
    if (fd_ < 0) {
      *error = "cannot create " + target + " (a new file in " + Parent(final_) +
               "): " + std::strerror(errno);
      path_.clear();
      return false;
    }
    // The file that replaces an existing one keeps that one's permissions.
    if (exists) fchmod(fd_, st.st_mode & 07777);
  }
  static const cookie_io_functions_t kFunctions = {nullptr, &OutputFile::WriteCookie, nullptr,
                                                   &OutputFile::CloseCookie};
  stream_ = fopencookie(this, "w", kFunctions);
  if (stream_ == nullptr) {
    *error = "cannot write " + target + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

ssize_t OutputFile::WriteCookie(void* cookie, const char* data, size_t size) {
  auto* self = static_cast<OutputFile*>(cookie);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(self->fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && WaitForRoom(self->fd_)) continue;
    if (n <= 0) {
      self->RecordFailure(n < 0 ? errno : ENOSPC);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

bool OutputFile::WritePieces(const PictureWriter::Piece* pieces, size_t count) {
  // What the stream holds comes first (a file's header, say).
  if (stream_ == nullptr || Failed() || std::fflush(stream_) != 0) return false;
  constexpr size_t kBatch = std::min(IOV_MAX, 1024);
  iovec io[kBatch];
  size_t at = 0, into = 0;  // the next piece, and the bytes of it already written
  while (at < count) {
    const size_t batch = std::min(count - at, kBatch);
    for (size_t i = 0; i < batch; ++i)
      io[i] = {const_cast<uint8_t*>(pieces[at + i].data), pieces[at + i].size};
    io[0].iov_base = static_cast<uint8_t*>(io[0].iov_base) + into;
    io[0].iov_len -= into;
    const ssize_t n = writev(fd_, io, int(batch));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && WaitForRoom(fd_)) continue;
    if (n <= 0) {
      RecordFailure(n < 0 ? errno : ENOSPC);
      return false;
    }
    // Past the pieces written whole, into the one written in part.
    size_t done = size_t(n) + into;
    while (at < count && done >= pieces[at].size) done -= pieces[at++].size;
    into = done;
  }
  return true;
}

int OutputFile::CloseCookie(void* cookie) {
  auto* self = static_cast<OutputFile*>(cookie);
  const int fd = self->fd_;
  self->fd_ = -1;
  if (fd < 0 || close(fd) == 0) return 0;
  self->RecordFailure(errno);
  return -1;
}

int OutputFile::SyncToDisk() { return fsync(fd_) == 0 ? 0 : errno; }

bool OutputFile::ReplaceFinal(std::string* reason) {
  if (std::rename(path_.c_str(), final_.c_str()) == 0) return true;
  *reason = std::strerror(errno);
  return false;
}

void OutputFile::Discard() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (fd_ >= 0) close(fd_), fd_ = -1;
  if (!direct_ && !committed_ && !path_.empty()) unlink(path_.c_str());
  path_.clear();
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::string ResolvedPath(const std::string& path) {
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
  return error ? path : resolved.string();
}

bool Collide(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  const bool ea = stat(a.c_str(), &sa) == 0, eb = stat(b.c_str(), &sb) == 0;
  if (ea && eb) return SameFile(a, b) && !S_ISCHR(sa.st_mode);
  return !ea && !eb && ResolvedPath(a) == ResolvedPath(b);
}

}  // namespace krvn::tools
