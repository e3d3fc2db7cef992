/*
 * Implements the platform's file calls on POSIX descriptors and paths. Calls that take a path send
 * it through HostPath, where an empty result means that the path has no host counterpart. A handle
 * is the address of a FileObject; CreateFileW enters it in a mutex-guarded set, the reading,
 * writing and positioning calls look it up there, and CloseFileHandle takes it out. Failures are
 * translated from errno into platform codes and left in the last error, so errno must be read
 * before another call can change it.
 */
#include "platform/win32/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "platform/win32/kernel.h"
#include "platform/win32/strings.h"
#include "platform/win32/winerror.h"

namespace {

struct FileObject {
  int fd;
};

std::mutex g_files_mutex;
// Allocated once and not freed, so the set remains usable while static objects are being destroyed
// at exit.
std::unordered_set<FileObject*>& LiveFiles() {
  static auto* files = new std::unordered_set<FileObject*>();
  return *files;
}

// Gives the general translation. Callers handle an errno themselves first where its meaning
// depends on the operation, as CreateDirectoryW does with ENOENT.
DWORD ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP:  // a link where no link may be followed
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY:
      return ERROR_BUSY;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG:
      return ERROR_INVALID_NAME;
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The handle is compared as an address and not followed, so a foreign or closed one gives null.
// The lock ends with this function: a caller must keep the handle open for as long as it uses the
// result.
FileObject* Lookup(HANDLE handle) {
  std::lock_guard lock(g_files_mutex);
  auto* file = static_cast<FileObject*>(handle);
  return LiveFiles().count(file) ? file : nullptr;
}

// Copies `text` and its terminator into `buffer` when it fits; the platform's contract for
// "length, or the size needed" queries.
DWORD CopyOut(const std::wstring& text, DWORD size, LPWSTR buffer) {
  // The result tells the two cases apart: "abc" with size 4 is copied and returns 3, while size 3
  // copies nothing and returns 4, the room needed.
  if (buffer == nullptr || text.size() + 1 > size) return static_cast<DWORD>(text.size() + 1);
  text.copy(buffer, text.size());
  buffer[text.size()] = L'\0';
  return static_cast<DWORD>(text.size());
}

}  // namespace

namespace krvn::win32 {

// Handles three kinds of path. A device name such as \\.\COM1 becomes /dev/COM1, or lies under
// KRVN_DEVICE_ROOT when that is set. A drive letter has no counterpart and gives an empty string.
// Anything else keeps its form with backslashes turned into slashes, so dir\f.txt becomes
// dir/f.txt.
std::string HostPath(LPCWSTR path) {
  if (path == nullptr || *path == L'\0') return {};
  std::wstring text(path);
  if (text.rfind(L"\\\\.\\", 0) == 0) {
    const char* root = std::getenv("KRVN_DEVICE_ROOT");
    std::wstring name = text.substr(4);
    // A device name is a single component; an empty one or one with a separator is refused.
    if (name.empty() || name.find_first_of(L"\\/") != std::wstring::npos) return {};
    return std::string(root != nullptr && *root != '\0' ? root : "/dev") + "/" + ToUtf8(name);
  }
  if (text.size() >= 2 && text[1] == L':') return {};
  for (auto& c : text) {
    if (c == L'\\') c = L'/';
  }
  return ToUtf8(text);
}

// Returns false, touching nothing, for a handle that is not an open file of this table.
bool CloseFileHandle(HANDLE handle) {
  FileObject* file;
  {
    std::lock_guard lock(g_files_mutex);
    file = static_cast<FileObject*>(handle);
    // Erasing under the lock decides who closes: if two threads pass the same handle, one finds it
    // and the other gets false.
    if (!LiveFiles().erase(file)) return false;
  }
  ::close(file->fd);
  delete file;
  return true;
}

}  // namespace krvn::win32

HANDLE WINAPI CreateFileW(LPCWSTR file_name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES,
                          DWORD creation, DWORD flags, HANDLE) {
  const std::string path = krvn::win32::HostPath(file_name);
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  int oflags = O_CLOEXEC;
  // Without either access bit, as in a query for attributes, the file is still opened for reading.
  if ((access & GENERIC_READ) && (access & GENERIC_WRITE)) {
    oflags |= O_RDWR;
  } else if (access & GENERIC_WRITE) {
    oflags |= O_WRONLY;
  } else {
    oflags |= O_RDONLY;
  }
  switch (creation) {
    case CREATE_NEW:
      oflags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      oflags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      oflags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      oflags |= O_TRUNC;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  // A link as the last component then fails with ELOOP, which becomes ERROR_ACCESS_DENIED.
  if (flags & FILE_FLAG_OPEN_REPARSE_POINT) oflags |= O_NOFOLLOW;
  struct stat before;
  // Must run before open, which may create the file and hide whether it was there. The answer
  // affects only the last error reported on success.
  const bool existed = ::lstat(path.c_str(), &before) == 0;
  // A file name on the platform never names a pipe: one found here (a FIFO, a socket) is
  // refused as a directory is, and without waiting in open for its other end.
  const int fd = ::open(path.c_str(), oflags | O_NONBLOCK, 0600);
  if (fd < 0) {
    // EEXIST comes from CREATE_NEW here and has its own code, unlike in the general table.
    SetLastError(errno == EEXIST  ? ERROR_FILE_EXISTS
                 : errno == ENXIO ? ERROR_ACCESS_DENIED  // a FIFO that nobody reads
                                  : ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  // The type is checked on the open descriptor, so it is that of the very file in use. O_NONBLOCK
  // served the opening alone and is cleared for ordinary reads and writes.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) ||
      S_ISSOCK(st.st_mode) || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  auto* file = new FileObject{fd};
  {
    std::lock_guard lock(g_files_mutex);
    LiveFiles().insert(file);
  }
  // The platform reports an existing file that open-always or create-always met.
  SetLastError((existed && (creation == OPEN_ALWAYS || creation == CREATE_ALWAYS))
                   ? ERROR_ALREADY_EXISTS
                   : ERROR_SUCCESS);
  return static_cast<HANDLE>(file);
}

// Makes one read, so fewer bytes than asked may arrive. The end of the file is a success with a
// count of zero. Overlapped requests are refused.
BOOL WINAPI ReadFile(HANDLE handle, LPVOID buffer, DWORD to_read, LPDWORD read,
                     LPOVERLAPPED overlapped) {
  if (read != nullptr) *read = 0;
  FileObject* file = Lookup(handle);
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (overlapped != nullptr || (buffer == nullptr && to_read != 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  ssize_t n;
  do {
    n = ::read(file->fd, buffer, to_read);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(ErrorFromErrno(errno));
  if (read != nullptr) *read = static_cast<DWORD>(n);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI WriteFile(HANDLE handle, LPCVOID buffer, DWORD to_write, LPDWORD written,
                      LPOVERLAPPED overlapped) {
  if (written != nullptr) *written = 0;
  FileObject* file = Lookup(handle);
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (overlapped != nullptr || (buffer == nullptr && to_write != 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // Unlike ReadFile, this repeats until everything is written. On failure, `written` receives the
  // bytes that got out before it.
  DWORD done = 0;
  while (done < to_write) {
    const ssize_t n = ::write(file->fd, static_cast<const char*>(buffer) + done, to_write - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns zero counts as a fault; otherwise the loop could spin without progress.
    if (n <= 0) {
      if (written != nullptr) *written = done;
      return Fail(n < 0 ? ErrorFromErrno(errno) : ERROR_WRITE_FAULT);
    }
    done += static_cast<DWORD>(n);
  }
  if (written != nullptr) *written = done;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE handle, LPDWORD size_high) {
  FileObject* file = Lookup(handle);
  struct stat st;
  if (file == nullptr || ::fstat(file->fd, &st) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_FILE_SIZE;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // The size is split in halves: 0x100000005 gives a high part of 1 and returns 5.
  if (size_high != nullptr) *size_high = static_cast<DWORD>(size >> 32);
  // A low half can equal INVALID_FILE_SIZE, so a caller needs the cleared last error to tell that
  // from a failure.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

DWORD WINAPI SetFilePointer(HANDLE handle, LONG distance, PLONG distance_high, DWORD method) {
  FileObject* file = Lookup(handle);
  if (file == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_SET_FILE_POINTER;
  }
  // Without a high part, the distance is a signed 32-bit number, so -4 moves back four bytes.
  int64_t offset = distance;
  if (distance_high != nullptr) {
    // With a high part, the low half must be taken as unsigned, or its sign would overwrite the
    // upper bits. A high part of -1 with a low part of -4 joins to the 64-bit value -4.
    offset =
        static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distance_high)) << 32) |
                             static_cast<uint32_t>(distance));
  }
  // Any method other than the first two counts from the end.
  const int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
  const off_t at = ::lseek(file->fd, offset, whence);
  if (at < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  if (distance_high != nullptr) *distance_high = static_cast<LONG>(static_cast<uint64_t>(at) >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(at);
}

BOOL WINAPI CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
  std::string host = krvn::win32::HostPath(path);
  if (host.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  if (::mkdir(host.c_str(), 0700) != 0) {
    // For mkdir, ENOENT means that a parent directory is missing, hence the path code instead of
    // the file code.
    return Fail(errno == EEXIST   ? ERROR_ALREADY_EXISTS
                : errno == ENOENT ? ERROR_PATH_NOT_FOUND
                                  : ErrorFromErrno(errno));
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI DeleteFileW(LPCWSTR file_name) {
  const std::string host = krvn::win32::HostPath(file_name);
  if (host.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  if (::unlink(host.c_str()) != 0) return Fail(ErrorFromErrno(errno));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI MoveFileW(LPCWSTR existing, LPCWSTR new_name) {
  const std::string from = krvn::win32::HostPath(existing);
  const std::string to = krvn::win32::HostPath(new_name);
  if (from.empty() || to.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  struct stat st;
  // rename would replace an existing target, which this call refuses, so the target is looked up
  // first. lstat also finds a link that leads nowhere.
  if (::lstat(to.c_str(), &st) == 0) return Fail(ERROR_ALREADY_EXISTS);
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(ErrorFromErrno(errno));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD WINAPI GetFileAttributesW(LPCWSTR file_name) {
  const std::string host = krvn::win32::HostPath(file_name);
  struct stat st;
  if (host.empty() || ::stat(host.c_str(), &st) != 0) {
    // With an empty path stat was not called, so errno says nothing about this request.
    SetLastError(host.empty() ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  SetLastError(ERROR_SUCCESS);
  return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

// The directory belongs to the whole process: relative paths in all threads resolve against it
// afterwards.
BOOL WINAPI SetCurrentDirectoryW(LPCWSTR path) {
  const std::string host = krvn::win32::HostPath(path);
  if (host.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  if (::chdir(host.c_str()) != 0) return Fail(ErrorFromErrno(errno));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD WINAPI GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
  char path[4096];
  if (::getcwd(path, sizeof path) == nullptr) {
    SetLastError(ErrorFromErrno(errno));
    return 0;
  }
  return CopyOut(krvn::win32::FromUtf8(path), size, buffer);
}

// Returns a directory private to the user, created on demand: user id 1000 without TMPDIR gets
// /tmp/krvn-1000/. A TMPDIR that is not absolute is ignored.
DWORD WINAPI GetTempPathW(DWORD size, LPWSTR buffer) {
  const char* base = std::getenv("TMPDIR");
  std::string dir = (base != nullptr && base[0] == '/') ? base : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  dir += "/krvn-" + std::to_string(::getuid());
  // EEXIST is the normal case after the first call; what exists under the name is examined next.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastError(ErrorFromErrno(errno));
    return 0;
  }
  // Someone else may have made the name first, in a shared directory: accept only a real
  // directory of ours that nobody else can enter.
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  // Takes away access for group and others: mode 0755 masked with 077 leaves 055, so the mode is
  // set to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  // The platform's temporary path ends in a separator, so callers can append a file name directly.
  return CopyOut(krvn::win32::FromUtf8(dir + "/"), size, buffer);
}
