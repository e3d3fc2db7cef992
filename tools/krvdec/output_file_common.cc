// What the output files do alike on every system: finishing (flush, durable, close) and
// committing the new file over its target.
#include <cerrno>
#include <cstring>

#include "tools/krvdec/output_file.h"

namespace krvn::tools {

OutputFile::~OutputFile() { Discard(); }

std::string OutputFile::Describe(int error) const {
  return "writing " + target_ + " failed: " + std::strerror(error);
}

void OutputFile::RecordFailure(int error) {
  int expected = 0;
  errno_.compare_exchange_strong(expected, error);
}

bool OutputFile::Finish(bool durable, std::string* error) {
  if (!finished_ && stream_ != nullptr) {
    finished_ = true;
    // A write the stream could not pass on: where the system reports it as it happens, it is
    // recorded already.
    if (std::fflush(stream_) != 0 || std::ferror(stream_))
      RecordFailure(errno != 0 ? errno : ENOSPC);
    // Durable before it replaces the old file: a crash must not leave an empty file behind.
    if (durable && !direct_ && !Failed()) {
      if (const int failure = SyncToDisk(); failure != 0) RecordFailure(failure);
    }
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    fd_ = -1;
    if (!closed && !Failed()) errno_ = EIO;
  }
  if (Failed()) {
    *error = Describe(errno_);
    return false;
  }
  return true;
}

bool OutputFile::Commit(std::string* error) {
  if (!Finish(true, error)) return false;
  if (direct_ || committed_) return true;
  std::string reason;
  if (!ReplaceFinal(&reason)) {
    *error = "cannot put the new " + target_ + " in place: " + reason;
    return false;
  }
  committed_ = true;
  return true;
}

}  // namespace krvn::tools
