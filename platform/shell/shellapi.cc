/*
 * Gives callers a file in two ways: opened by a separate viewer process, or as a read-only COM
 * stream. Both entry points first turn the wide path into a host path with HostPath and fail when
 * that comes back empty. For a stream, the descriptor is opened and vetted first and then handed
 * to a FileStream, which owns it until the object is destroyed. For a viewer, the opener is chosen
 * from the environment or the PATH, spawned, and left to a detached thread that collects its exit
 * status.
 */
#include "platform/shell/shellapi.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/com/com_object.h"
#include "platform/win32/file.h"
#include "platform/win32/strings.h"

extern char** environ;

namespace {

// A read-only stream over one open file descriptor.
class FileStream final : public krvn::com::ComObject<IStream, IID_ISequentialStream, IID_IStream> {
 public:
  explicit FileStream(int fd) : fd_(fd) {}

  // Keeps reading until `size` bytes are there or the file ends, since one read may deliver less.
  // A short result is S_FALSE: asking for 16 bytes of a five-byte file sets `*read` to 5.
  STDMETHODIMP Read(void* data, ULONG size, ULONG* read) override {
    if (read != nullptr) *read = 0;
    if (data == nullptr && size != 0) return STG_E_INVALIDPOINTER;
    ULONG done = 0;
    while (done < size) {
      const ssize_t n = ::read(fd_, static_cast<char*>(data) + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return STG_E_ACCESSDENIED;
      if (n == 0) break;
      done += static_cast<ULONG>(n);
    }
    if (read != nullptr) *read = done;
    return done == size ? S_OK : S_FALSE;
  }
  STDMETHODIMP Write(const void*, ULONG, ULONG* written) override {
    if (written != nullptr) *written = 0;
    return STG_E_ACCESSDENIED;
  }
  STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
    // The -1 marks an origin outside the three known ones, so it is refused before lseek sees it.
    const int whence = origin == STREAM_SEEK_SET   ? SEEK_SET
                       : origin == STREAM_SEEK_CUR ? SEEK_CUR
                       : origin == STREAM_SEEK_END ? SEEK_END
                                                   : -1;
    if (whence < 0) return STG_E_INVALIDFUNCTION;
    const off_t at = ::lseek(fd_, move.QuadPart, whence);
    if (at < 0) return STG_E_INVALIDFUNCTION;
    if (position != nullptr) position->QuadPart = static_cast<ULONGLONG>(at);
    return S_OK;
  }
  STDMETHODIMP SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
  STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP Commit(DWORD) override { return S_OK; }
  STDMETHODIMP Revert() override { return S_OK; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  // The record is cleared before it is filled, so every field not set below reads as zero,
  // whatever the flag asks for.
  STDMETHODIMP Stat(STATSTG* stat, DWORD) override {
    if (stat == nullptr) return STG_E_INVALIDPOINTER;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return STG_E_ACCESSDENIED;
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = static_cast<ULONGLONG>(st.st_size);
    stat->grfMode = STGM_READ;
    return S_OK;
  }
  STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

 private:
  // Private, so users cannot delete a stream directly or place one on the stack.
  ~FileStream() { ::close(fd_); }
  const int fd_;
};

// Tries each directory of the PATH in order. Empty entries are skipped: "/usr/bin::/bin" gives two
// candidates.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string dirs(path);
  size_t start = 0;
  while (start <= dirs.size()) {
    // With no further colon, find returns npos; the minimum turns that into the end of the string,
    // so the last entry is tried too and `start` then passes the size, ending the loop.
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

HINSTANCE Result(intptr_t code) { return reinterpret_cast<HINSTANCE>(code); }

}  // namespace

// A null verb counts as "open"; parameters, directory and show mode are ignored.
HINSTANCE WINAPI ShellExecuteW(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR, LPCWSTR, INT) {
  if (file == nullptr || (verb != nullptr && std::wstring(verb) != L"open")) {
    return Result(SE_ERR_NOASSOC);
  }
  const std::string path = krvn::win32::HostPath(file);
  if (path.empty() || ::access(path.c_str(), F_OK) != 0) return Result(SE_ERR_FNF);
  const char* configured = std::getenv("KRVN_SHELL_OPEN");
  // A variable that is set but empty counts as unset, so the PATH is searched.
  std::string opener = configured != nullptr && *configured != '\0' ? configured : "";
  if (opener.empty()) {
    if (!OnPath("xdg-open")) return Result(SE_ERR_NOASSOC);
    opener = "xdg-open";
  }
  // The file goes as one argument to the opener; no shell sees it.
  char* argv[] = {opener.data(), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid;
  // posix_spawnp returns its error instead of setting errno. It searches the PATH for a name
  // without a slash.
  if (::posix_spawnp(&pid, opener.c_str(), nullptr, nullptr, argv, environ) != 0) {
    return Result(SE_ERR_NOASSOC);
  }
  // Started is done, as with the platform's shell: the opener may be the viewer itself and run
  // as long as the user reads. Its end is only collected, so that it leaves no zombie behind.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  // Any value above 32 would tell the caller the same.
  return Result(42);
}

HRESULT WINAPI SHCreateStreamOnFileW(LPCWSTR file, DWORD mode, IStream** stream) {
  if (stream == nullptr) return E_POINTER;
  *stream = nullptr;
  // The low two bits hold the access mode; the sharing and creation bits above them are not looked
  // at.
  if ((mode & 0x3) != STGM_READ) return E_NOTIMPL;
  const std::string path = krvn::win32::HostPath(file);
  if (path.empty()) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  // Opened without waiting, so that a pipe with no writer cannot block the caller; then only a
  // regular file is kept, read with ordinary blocking reads.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return errno == ENOENT ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
                           : HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  struct stat st;
  // The current flags are fetched so that clearing O_NONBLOCK leaves the others as they were.
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  *stream = new FileStream(fd);
  return S_OK;
}
