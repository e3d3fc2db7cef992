// The output files on Windows: a new hidden file beside the target, moved over it with
// MoveFileEx once complete. The C library's streams cannot report a failed write as it happens,
// so a full disk is found when the file is finished (the run then fails all the same); the new
// file takes the permissions its folder gives, not those of the file it replaces.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "tools/krvdec/output_file.h"

namespace krvn::tools {

namespace fs = std::filesystem;

namespace {

size_t LastSlash(const std::string& path) { return path.find_last_of("/\\"); }

std::string Parent(const std::string& path) {
  const size_t slash = LastSlash(path);
  if (slash == std::string::npos) return ".";
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = LastSlash(path);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string SystemMessage(DWORD error) {
  char text[512] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                 text, sizeof(text), nullptr);
  std::string message = text;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message.empty() ? "error " + std::to_string(error) : message;
}

// What an existing path is: a disk file, a directory, or something else (a device such as NUL,
// a pipe); or nothing.
enum class Kind { kNone, kFile, kDirectory, kOther };

Kind KindOf(const std::string& path) {
  HANDLE handle =
      CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Kind::kNone;
  Kind kind = Kind::kOther;
  BY_HANDLE_FILE_INFORMATION info = {};
  if (GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info)) {
    kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::kDirectory : Kind::kFile;
  }
  CloseHandle(handle);
  return kind;
}

// A name beside `final` that no other file has: hidden, and telling whose it is.
HANDLE CreateBeside(const std::string& final, std::string* path, DWORD* error) {
  std::random_device seed;
  std::mt19937 random(seed());
  const std::string stem = Parent(final) + "\\." + BaseName(final) + ".krvdec-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof(suffix), "%06x", static_cast<unsigned>(random() & 0xFFFFFF));
    *path = stem + suffix;
    HANDLE handle = CreateFileA(path->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_HIDDEN, nullptr);
    *error = GetLastError();
    if (handle != INVALID_HANDLE_VALUE || *error != ERROR_FILE_EXISTS) return handle;
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace

bool OutputFile::Create(const std::string& target, std::string* error) {
  target_ = target;
  final_ = target;
  const Kind kind = KindOf(target);
  if (kind == Kind::kDirectory) {
    *error = "cannot write " + target + ": " + std::strerror(EISDIR);
    return false;
  }
  if (kind == Kind::kOther) {
    direct_ = true;
    path_ = final_;
    stream_ = std::fopen(path_.c_str(), "wb");
    if (stream_ == nullptr) {
      *error = "cannot write " + target + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  DWORD failure = 0;
  HANDLE handle = CreateBeside(final_, &path_, &failure);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = "cannot create " + target + " (a new file in " + Parent(final_) +
             "): " + SystemMessage(failure);
    path_.clear();
    return false;
  }
  fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd_ < 0) {
    CloseHandle(handle);
  } else {
    stream_ = _fdopen(fd_, "wb");
  }
  if (stream_ == nullptr) {
    *error = "cannot write " + target + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

ssize_t OutputFile::WriteCookie(void*, const char*, size_t) { return -1; }

int OutputFile::CloseCookie(void*) { return -1; }

// The C library's streams write large pieces straight from where they are.
bool OutputFile::WritePieces(const PictureWriter::Piece* pieces, size_t count) {
  if (stream_ == nullptr || Failed()) return false;
  for (size_t i = 0; i < count; ++i) {
    if (std::fwrite(pieces[i].data, pieces[i].size, 1, stream_) != 1) {
      RecordFailure(errno != 0 ? errno : EIO);
      return false;
    }
  }
  return true;
}

int OutputFile::SyncToDisk() { return _commit(_fileno(stream_)) == 0 ? 0 : errno; }

bool OutputFile::ReplaceFinal(std::string* reason) {
  if (!MoveFileExA(path_.c_str(), final_.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    *reason = SystemMessage(GetLastError());
    return false;
  }
  // The hidden attribute was for the file being written.
  SetFileAttributesA(final_.c_str(), FILE_ATTRIBUTE_NORMAL);
  return true;
}

void OutputFile::Discard() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
    fd_ = -1;
  }
  if (!direct_ && !committed_ && !path_.empty()) DeleteFileA(path_.c_str());
  path_.clear();
}

bool SameFile(const std::string& a, const std::string& b) {
  auto identity = [](const std::string& path, BY_HANDLE_FILE_INFORMATION* info) {
    HANDLE handle =
        CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool ok =
        GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, info);
    CloseHandle(handle);
    return ok;
  };
  BY_HANDLE_FILE_INFORMATION ia = {}, ib = {};
  return identity(a, &ia) && identity(b, &ib) &&
         ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

std::string ResolvedPath(const std::string& path) {
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
  if (error) return path;
  // Names differ only in case on the same file.
  std::string text = resolved.string();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool Collide(const std::string& a, const std::string& b) {
  const Kind ka = KindOf(a), kb = KindOf(b);
  if (ka != Kind::kNone && kb != Kind::kNone) return ka != Kind::kOther && SameFile(a, b);
  return ka == Kind::kNone && kb == Kind::kNone && ResolvedPath(a) == ResolvedPath(b);
}

}  // namespace krvn::tools
