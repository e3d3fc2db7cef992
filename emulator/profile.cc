/*
 * Turns `key = value` text into a BoardProfile and settles how many decode threads a board gets.
 * ParseProfile edits a copy of the caller's profile and assigns it back once the last line has
 * passed, so a failed parse leaves the caller's profile as it was, and settings the text does not
 * name keep their values. ParseNumber serves both the profile lines and the environment variable
 * that ResolveDecodeThreads reads. The functions keep no state between calls.
 */
#include "emulator/profile.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "emulator/calls.h"

namespace krvn::emu {
namespace {

// The carriage return is stripped too, so text with CRLF line ends parses like text with LF.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Numbers are decimal or 0x-hex; versions may also be dotted "a.b.c.d".
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty()) return false;
  if (text.find('.') != std::string::npos) {
    uint64_t v = 0;
    int parts = 0;
    std::stringstream ss(text);
    std::string part;
    while (std::getline(ss, part, '.')) {
      uint64_t p;
      if (!ParseNumber(part, 255, &p)) return false;
      v = (v << 8) | p;
      ++parts;
    }
    if (parts != 4) return false;
    *out = v;
    return v <= max;
  }
  errno = 0;
  char* end = nullptr;
  // Base 0 takes the radix from the prefix: 0x20 is 32, and a leading zero means octal, so 010 is
  // 8.
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // strtoull accepts a minus sign and wraps the value, hence the test of the first character;
  // errno catches numbers that need more than 64 bits.
  if (errno != 0 || end == text.c_str() || *end != '\0' || text[0] == '-') return false;
  *out = v;
  return v <= max;
}

// The library functions a fail.<Function> script may name: the rows of the device call table.
bool IsLibraryFunction(const std::string& name) {
  bool found = false;
  calls::ForEachRow([&](auto row) { found = found || name == row.name; });
  return found;
}

bool ParseBool(const std::string& text, bool* out) {
  // The comma stores the value first; the returned true says that the word was recognised, so
  // "false" returns true as well.
  if (text == "1" || text == "true" || text == "yes") return *out = true, true;
  if (text == "0" || text == "false" || text == "no") return *out = false, true;
  return false;
}

}  // namespace

bool ParseProfile(const std::string& text, BoardProfile* profile, std::string* error) {
  std::stringstream in(text);
  std::string raw;
  int line_no = 0;
  BoardProfile p = *profile;
  auto fail = [&](const std::string& why) {
    if (error) *error = "line " + std::to_string(line_no) + ": " + why;
    return false;
  };
  while (std::getline(in, raw)) {
    ++line_no;
    std::string line = Trim(raw.substr(0, raw.find('#')));
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("expected key = value");
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    uint64_t n = 0;
    auto u32 = [&](uint32_t* field) {
      if (!ParseNumber(value, 0xFFFFFFFFu, &n)) return false;
      *field = static_cast<uint32_t>(n);
      return true;
    };
    bool ok = true;
    // `ParseNumber(...) && (field = n, true)` stores only after the range check, and the `, true`
    // keeps a stored 0 from reading as a failure. A key given twice takes its last value.
    if (key == "device_id")
      ok = u32(&p.device_id);
    else if (key == "subsystem")
      ok = u32(&p.subsystem);
    else if (key == "pci_revision")
      ok = ParseNumber(value, 255, &n) && (p.pci_revision = n, true);
    else if (key == "fpga_version")
      ok = u32(&p.fpga_version);
    else if (key == "serial")
      ok = ParseNumber(value, ~0ull, &p.serial);
    else if (key == "reg108")
      ok = u32(&p.reg108);
    else if (key == "driver_version")
      ok = u32(&p.driver_version);
    else if (key == "library_version")
      ok = u32(&p.library_version);
    else if (key == "firmware_version") {
      // "fail" leaves the version number as it stands; a later line with a number clears the flag
      // again.
      p.firmware_fails = value == "fail";
      ok = p.firmware_fails || u32(&p.firmware_version);
    } else if (key == "supports_422")
      ok = ParseBool(value, &p.supports_422);
    else if (key == "config_word")
      ok = u32(&p.config_word);
    else if (key == "nvm_status")
      ok = u32(&p.nvm_status);
    else if (key == "nvm_flags")
      ok = u32(&p.nvm_flags);
    else if (key == "link_ready")
      ok = ParseBool(value, &p.link_ready);
    else if (key == "dram_fault") {
      // The upper limit keeps a real offset non-negative, so it cannot be mistaken for the -1 of
      // "none".
      if (value == "none")
        p.dram_fault = -1;
      else
        ok = ParseNumber(value, 0x0FFFFFFF, &n) && (p.dram_fault = n, true);
    } else if (key == "idle_frame") {
      ok = value == "ok" || value == "corrupt";
      p.idle_frame_ok = value == "ok";
    } else if (key == "input_buffer") {
      ok = ParseNumber(value, 64u << 20, &n) && n >= 4096 && (p.input_buffer = n, true);
    } else if (key == "decode_threads") {
      ok = ParseNumber(value, kMaxDecodeThreads, &n) && n >= 1 && (p.decode_threads = n, true);
    } else if (key == "repeat_cadence") {
      ok = value == "immediate" || value == "display";
      p.repeat_cadence = value == "display" ? BoardProfile::RepeatCadence::kDisplay
                                            : BoardProfile::RepeatCadence::kImmediate;
    } else if (key.rfind("fail.", 0) == 0) {
      std::string function = key.substr(5);
      if (!IsLibraryFunction(function)) return fail("no library function '" + function + "'");
      std::vector<int32_t> statuses;
      std::stringstream list(value);
      std::string item;
      // "0, 3, 0x10" gives {0, 3, 16}. An empty item between two commas is refused below.
      while (std::getline(list, item, ',')) {
        item = Trim(item);
        errno = 0;
        char* end = nullptr;
        long s = std::strtol(item.c_str(), &end, 0);
        // The INT32_MAX test matters where long has 64 bits; where it has 32, strtol reports the
        // overflow through errno.
        if (item.empty() || *end != '\0' || errno != 0 || s > INT32_MAX)
          return fail("bad status list for " + key);
        if (s < 0) return fail("negative status " + item + " for " + key);
        statuses.push_back(static_cast<int32_t>(s));
      }
      // An empty value runs the loop zero times and ends here.
      if (statuses.empty()) return fail("empty status list for " + key);
      p.fail_scripts[function] = statuses;
    } else {
      return fail("unknown key '" + key + "'");
    }
    if (!ok) return fail("bad value '" + value + "' for " + key);
  }
  *profile = p;
  return true;
}

uint32_t DefaultDecodeThreads() {
  unsigned cores = std::thread::hardware_concurrency();  // 0 when unknown
#if defined(__linux__)
  // The cores this process may run on (taskset, a container's share), not the machine's.
  cpu_set_t set;
  // If the call fails, the count from hardware_concurrency stands.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
#endif
  // An unknown count of 0 becomes 1, and 16 cores become 8.
  return std::clamp<uint32_t>(cores, 1, kDefaultDecodeThreadCap);
}

uint32_t ResolveDecodeThreads(const BoardProfile& profile, std::string* error) {
  if (const char* env = std::getenv("KRVN_BOARD_DECODE_THREADS")) {
    uint64_t n = 0;
    // 0 is this function's error result, so a 0 in the variable has to be refused as well. A
    // variable that is set but empty is also an error, not a fall back to the profile.
    if (!ParseNumber(env, kMaxDecodeThreads, &n) || n == 0) {
      if (error) {
        *error = std::string("KRVN_BOARD_DECODE_THREADS: bad value '") + env +
                 "' (a number of threads from 1 to " + std::to_string(kMaxDecodeThreads) + ")";
      }
      return 0;
    }
    return static_cast<uint32_t>(n);
  }
  return profile.decode_threads != 0 ? profile.decode_threads : DefaultDecodeThreads();
}

}  // namespace krvn::emu
