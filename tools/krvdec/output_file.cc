#include "tools/krvdec/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace krvn::tools {

namespace fs = std::filesystem;

namespace {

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

}  // namespace

bool OutputFile::Create(const std::string& target, std::string* error) {
  target_ = target;
  final_ = target;
  struct stat link;
  if (lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) final_ = ResolvedPath(target);
  struct stat st;
  const bool exists = stat(final_.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    *error = "cannot write " + target + ": " + std::strerror(EISDIR);
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    direct_ = true;
    path_ = final_;
    fd_ = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) {
      *error = "cannot write " + target + ": " + std::strerror(errno);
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
    if (n <= 0) {
      self->RecordFailure(n < 0 ? errno : ENOSPC);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(size);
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
