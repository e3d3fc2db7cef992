// The diagnostics log: one block per test run, newest first, in "Diagnostic_Log.txt" of the
// user's temporary directory, with about 100 KiB of older runs kept behind it.
//
// Called by the Diagnostics page on the user-interface thread after every run.
#ifndef KRVN_UTILITY_LOG_FILE_H_
#define KRVN_UTILITY_LOG_FILE_H_

#include <cstdint>
#include <string>

#include "platform/windows.h"
#include "utility/device_info.h"

inline constexpr int kTestCount = 8;
inline constexpr uint32_t kLogHistoryLimit = 102400;

// The log directory: the temporary-files directory, else "C:\Log\". `directory` holds
// MAX_PATH characters.
void LogDirectory(WCHAR* directory);
std::wstring LogFilePath();
// The block of one run, byte for byte.
std::string FormatLogBlock(const DeviceInfo& info, const int32_t results[kTestCount],
                           const SYSTEMTIME& now);
// Writes a new block for this run ahead of the previous log. Failures are silent to the user of
// the page: the log is then left as it was. Returns the path of the file that holds the new log
// (the log file, or the work file when it could not take the log's name), empty when nothing was
// written; then `problem`, when given, names the file that could not be used and why. Only
// files are used: a name that is something else (a pipe) is refused, never waited on.
std::wstring WriteLogFile(const DeviceInfo& info, const int32_t results[kTestCount],
                          std::wstring* problem = nullptr);

#endif  // KRVN_UTILITY_LOG_FILE_H_
