#include "tools/krvdec/device_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "devicelib/krvDIL.h"

namespace krvn::tools {

namespace {

const char* StatusMeaning(long status) {
  switch (status) {
    case DTS_STS_IN_USE:
      return "the board is in use by another program";
    case DTS_STS_BUSY:
      return "the board is busy";
    case DTS_STS_INVALID_ARG:
      return "invalid argument";
    case DTS_STS_NOT_OPEN:
      return "the decoder is not open";
    case DTS_STS_NO_DEVICE:
      return "no board present";
    case DTS_STS_FW_LOAD_FAILED:
      return "the decoder firmware did not load";
    case DTS_STS_DEVICE_FAILURE:
    case DTS_STS_DEVICE_ERROR:
      return "device failure";
    case DTS_STS_BUFFER_TOO_SMALL:
      return "buffer too small";
    case DTS_STS_TIMEOUT:
      return "time-out";
    case DTS_STS_NOT_SUPPORTED:
      return "not supported";
    case DTS_STS_PIC_UNUSABLE:
      return "picture unusable";
    default:
      return nullptr;
  }
}

off_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// A new folder of krvdec's own for the journal, or "" when none can be made.
std::string PrivateFolder() {
#ifdef _WIN32
  // The temporary-files folder is the user's own on Windows.
  std::error_code error;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(error);
  if (error) return "";
  std::random_device seed;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path folder = tmp / ("krvdec-journal." + std::to_string(seed()));
    if (std::filesystem::create_directory(folder, error)) return folder.string();
  }
  return "";
#else
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/krvdec-journal.XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : "";
#endif
}

}  // namespace

DeviceJournal::~DeviceJournal() { StopKeeping(); }

void DeviceJournal::Begin() {
  if (const char* path = std::getenv("KRVN_BOARD_JOURNAL"); path != nullptr && *path != '\0') {
    path_ = path;
    return;
  }
  folder_ = PrivateFolder();
  if (folder_.empty()) return;  // no journal: errors say less
  path_ = folder_ + "/calls";
#ifdef _WIN32
  _putenv_s("KRVN_BOARD_JOURNAL", path_.c_str());
#else
  setenv("KRVN_BOARD_JOURNAL", path_.c_str(), 1);
#endif
}

void DeviceJournal::Mark() {
  if (!path_.empty()) mark_ = FileSize(path_);
}

std::string DeviceJournal::FailedCall() const {
  if (path_.empty()) return "";
  std::ifstream in(path_);
  in.seekg(mark_);
  std::string line;
  while (std::getline(in, line)) {
    // "Name(arguments) = status"
    const size_t equals = line.rfind(" = ");
    if (equals == std::string::npos) continue;
    char* end = nullptr;
    const long status = std::strtol(line.c_str() + equals + 3, &end, 10);
    if (end == line.c_str() + equals + 3 || status == 0) continue;
    const char* meaning = StatusMeaning(status);
    return meaning != nullptr ? line + " (" + meaning + ")" : line;
  }
  return "";
}

void DeviceJournal::StopKeeping() {
  if (folder_.empty()) return;
  unlink(path_.c_str());
  // A call of the board's that wrote meanwhile made the file again, or (on Windows) held it
  // open so that it could not go: the folder then goes when the run ends.
  if (rmdir(folder_.c_str()) != 0) return;
  folder_.clear();
  path_.clear();
}

}  // namespace krvn::tools
