/*
 * Two lazily built, mutex-guarded singletons: one hands out queued status codes per function name,
 * first in, first out; the other logs lines to memory and, when KRVN_BOARD_JOURNAL names a file,
 * appends them there too.
 */
#include "emulator/call_log.h"

#include <cstdlib>

namespace krvn::emu {

namespace {
constexpr size_t kJournalLimit = 200000;  // lines kept in memory
}  // namespace

FaultScripts& FaultScripts::Get() {
  static FaultScripts scripts;
  return scripts;
}

void FaultScripts::Load(const std::map<std::string, std::vector<int32_t>>& scripts) {
  krvn::LockGuard lk(mu_);
  scripts_.clear();
  for (const auto& [name, list] : scripts) scripts_[name].assign(list.begin(), list.end());
}

// Adds behind statuses still waiting, whereas Load drops every earlier script.
void FaultScripts::Queue(const std::string& function, const std::vector<int32_t>& statuses) {
  krvn::LockGuard lk(mu_);
  scripts_[function].insert(scripts_[function].end(), statuses.begin(), statuses.end());
}

// False leaves *status untouched. After queueing {5, 0}, calls yield 5, then 0, then false.
bool FaultScripts::Take(const std::string& function, int32_t* status) {
  krvn::LockGuard lk(mu_);
  auto it = scripts_.find(function);
  if (it == scripts_.end() || it->second.empty()) return false;
  *status = it->second.front();
  it->second.pop_front();
  return true;
}

CallJournal& CallJournal::Get() {
  static CallJournal journal;
  return journal;
}

// Caller holds mu_. Setting opened_ first means an unset variable or failed open isn't retried on
// each Record.
void CallJournal::OpenLocked() {
  opened_ = true;
  const char* path = std::getenv("KRVN_BOARD_JOURNAL");
  if (path != nullptr && *path != '\0') file_ = std::fopen(path, "a");
}

void CallJournal::Record(const std::string& line) {
  krvn::LockGuard lk(mu_);
  // Once full, new lines skip memory but still reach the file.
  if (lines_.size() < kJournalLimit) lines_.push_back(line);
  if (!opened_) OpenLocked();
  if (file_ != nullptr) {
    // Whole lines, at once: another process (krvdec) reads the file while the board works.
    std::fprintf(file_, "%s\n", line.c_str());
    std::fflush(file_);
  }
}

std::vector<std::string> CallJournal::Lines() {
  krvn::LockGuard lk(mu_);
  return lines_;
}

void CallJournal::Reset() {
  krvn::LockGuard lk(mu_);
  lines_.clear();
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  // Makes the next Record read the environment again; append mode keeps what the file already
  // holds.
  opened_ = false;
}

}  // namespace krvn::emu
