// The output files of krvdec: each is written to a new file beside its target and moved over
// the target only when the run has produced it completely, so that a failed run leaves the
// user's files as they were.
#ifndef KRVN_TOOLS_KRVDEC_OUTPUT_FILE_H_
#define KRVN_TOOLS_KRVDEC_OUTPUT_FILE_H_

#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "tools/filters/picture_writer.h"

namespace krvn::tools {

// OutputFile: created and finished by the application's thread; its stream is written by one
// thread at a time (a renderer's streaming thread while the graph runs). A target that is not
// a regular file (a device such as /dev/null, a pipe) is written directly, since it cannot be
// replaced. A target that is a link keeps the link: the file it leads to is replaced.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // removes a file that was not committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the file that will become `target`; false with `error` naming the target and the
  // system's reason.
  bool Create(const std::string& target, std::string* error);
  // The buffered stream to write; a failed write is remembered with the system's reason.
  FILE* Stream() const { return stream_; }
  const std::string& Target() const { return target_; }
  // Writes `count` runs of bytes after what the stream holds, straight from where they are, in
  // as few system calls as the system allows; false when a write failed (the failure is kept
  // as a failed write of the stream is).
  bool WritePieces(const PictureWriter::Piece* pieces, size_t count);
  // Whether a write has failed already (any thread).
  bool Failed() const { return errno_.load(std::memory_order_relaxed) != 0; }
  // Flushes and closes the stream, `durable` also waits until the data is on the disk; false
  // with `error` ("writing TARGET failed: reason") when anything written was lost.
  bool Finish(bool durable, std::string* error);
  // Moves the finished file over its target; false with `error`.
  bool Commit(std::string* error);
  // Removes the new file unless it was committed or written directly.
  void Discard();

 private:
  static ssize_t WriteCookie(void* cookie, const char* data, size_t size);
  static int CloseCookie(void* cookie);
  std::string Describe(int error) const;
  // Keeps the first failure's reason.
  void RecordFailure(int error);
  // What differs between the systems (output_file.cc, output_file_win.cc): waiting until the
  // data written is on the disk (0, else the reason), and moving the finished file over the
  // one it replaces (false with the system's reason).
  int SyncToDisk();
  bool ReplaceFinal(std::string* reason);

  std::string target_;  // the name the user gave
  std::string final_;   // the file to replace: the target with its links followed
  std::string path_;    // the file being written
  int fd_ = -1;
  FILE* stream_ = nullptr;
  std::atomic<int> errno_{0};  // the first failure's reason
  bool direct_ = false;        // writing the target itself
  bool finished_ = false, committed_ = false;
};

// Whether `a` and `b` name the same existing file, also through links; false when either does
// not exist (yet).
bool SameFile(const std::string& a, const std::string& b);
// The file a path will name once written: links followed, made absolute.
std::string ResolvedPath(const std::string& path);
// Whether writing `a` would overwrite what `b` names (the same regular file, through links
// too, or the same new file); one device (/dev/null) may take several outputs.
bool Collide(const std::string& a, const std::string& b);

}  // namespace krvn::tools

#endif  // KRVN_TOOLS_KRVDEC_OUTPUT_FILE_H_
