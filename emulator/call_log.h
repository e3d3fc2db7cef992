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
#include <mutex>
#include <string>
#include <vector>

namespace krvn::emu {

class FaultScripts {
 public:
  static FaultScripts& Get();
  // Replaces every script with a profile's.
  void Load(const std::map<std::string, std::vector<int32_t>>& scripts);
  void Queue(const std::string& function, const std::vector<int32_t>& statuses);
  // The next scripted status of the function, if it has one.
  bool Take(const std::string& function, int32_t* status);

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<int32_t>> scripts_;
};

class CallJournal {
 public:
  static CallJournal& Get();
  void Record(const std::string& line);
  std::vector<std::string> Lines();
  // Forgets the lines, and takes the journal file from KRVN_BOARD_JOURNAL afresh (the board
  // is reset).
  void Reset();

 private:
  void OpenLocked();

  std::mutex mu_;
  std::vector<std::string> lines_;
  bool opened_ = false;
  FILE* file_ = nullptr;
};

}  // namespace krvn::emu

#endif  // KRVN_EMULATOR_CALL_LOG_H_
