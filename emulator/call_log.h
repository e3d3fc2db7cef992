// What wraps every device library call of the emulated board, apart from the board itself:
// the fault scripts (statuses a profile or a test makes the next calls return) and the call
// journal (one line a call, kept in memory and written to the file KRVN_BOARD_JOURNAL names).
// Each has a lock of its own, never held while the board works, so a call waiting in the board
// holds up no other call's journal line.
#ifndef KRVN_EMULATOR_CALL_LOG_H_
#define KRVN_EMULATOR_CALL_LOG_H_

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "sync/mutex.h"

namespace krvn::emu {

class FaultScripts {
 public:
  static FaultScripts& Get();
  // Replaces every script with a profile's.
  void Load(const std::map<std::string, std::vector<int32_t>>& scripts) KRVN_EXCLUDES(mu_);
  void Queue(const std::string& function, const std::vector<int32_t>& statuses) KRVN_EXCLUDES(mu_);
  // The next scripted status of the function, if it has one.
  bool Take(const std::string& function, int32_t* status) KRVN_EXCLUDES(mu_);

 private:
  krvn::Mutex mu_;
  std::map<std::string, std::deque<int32_t>> scripts_ KRVN_GUARDED_BY(mu_);
};

class CallJournal {
 public:
  static CallJournal& Get();
  void Record(const std::string& line) KRVN_EXCLUDES(mu_);
  std::vector<std::string> Lines() KRVN_EXCLUDES(mu_);
  // Forgets the lines, and takes the journal file from KRVN_BOARD_JOURNAL afresh (the board
  // is reset).
  void Reset() KRVN_EXCLUDES(mu_);

 private:
  void OpenLocked() KRVN_REQUIRES(mu_);

  krvn::Mutex mu_;
  std::vector<std::string> lines_ KRVN_GUARDED_BY(mu_);
  bool opened_ KRVN_GUARDED_BY(mu_) = false;
  FILE* file_ KRVN_GUARDED_BY(mu_) = nullptr;
};

}  // namespace krvn::emu

#endif  // KRVN_EMULATOR_CALL_LOG_H_
