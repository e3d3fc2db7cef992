// The device calls behind a failure: the decoder filter reports a refused start or a board it
// cannot open only as E_FAIL; the emulated board's call journal (docs/board-profile.md) says
// which device call failed, with its status.
#ifndef KRVN_TOOLS_KRVDEC_DEVICE_JOURNAL_H_
#define KRVN_TOOLS_KRVDEC_DEVICE_JOURNAL_H_

#include <sys/types.h>

#include <string>

namespace krvn::tools {

// DeviceJournal: used by the application's thread only. Begin runs before any other thread
// exists (it may set the environment). A journal that the user asked for (KRVN_BOARD_JOURNAL)
// is read and left alone; otherwise the journal goes to a private file for the start of the
// run only: once the decoder has started, StopKeeping removes the file's folder, so the board's
// later calls find nowhere to write and nothing grows while pictures are decoded. A folder that
// cannot go yet (a call writing at that moment) goes when the journal is destroyed.
class DeviceJournal {
 public:
  ~DeviceJournal();
  void Begin();
  // Remembers where the journal ends: FailedCall looks at the calls made after this.
  void Mark();
  // The first call after the mark that returned a status other than 0, as the journal has it
  // ("DtsOpenDecoder(1, 0) = 7") followed by what the status means; empty when none did or no
  // journal is kept (a board without one).
  std::string FailedCall() const;
  void StopKeeping();

 private:
  std::string path_;
  std::string folder_;  // the private journal's folder, removed by StopKeeping
  off_t mark_ = 0;
};

}  // namespace krvn::tools

#endif  // KRVN_TOOLS_KRVDEC_DEVICE_JOURNAL_H_
