/*
 * Formats one diagnostics run as a block of text and puts it ahead of the older runs in the log.
 * WriteLogFile builds the new log under a work name: first the block from FormatLogBlock, then the
 * old log's bytes up to a limit; it then deletes the old log and gives the work file its name.
 * FormatLogBlock touches no file and is given the time, so equal input gives equal text. Test
 * results are indexed by row throughout, in the order of the label table.
 */
#include "utility/log_file.h"

#include <stdarg.h>
#include <stdio.h>

#include "utility/messages.h"

namespace {

// The index is the row in the results array, so the order must match the caller's. Outcome also
// names rows 2 and 7 by number.
constexpr const char* kLogLabels[kTestCount] = {
    "Version Compatibility Test:",
    "Control Registers Test:",
    "Non-Volatile Memory Test:",
    "DDR Memory Test:",
    "FW Download Test:",
    "Input DMA Test:",
    "Output DMA Test:",
    "Output DMA CRC Test:",
};

// The snapshot texts are ASCII; anything else would not survive the 8-bit log anyway.
std::string Narrow(const WCHAR* text, size_t max) {
  std::string out;
  for (size_t i = 0; i < max && text[i] != L'\0'; ++i) {
    // The cast to unsigned turns a negative character, where WCHAR is signed, into a large number,
    // so it becomes '?' as well.
    out += static_cast<unsigned>(text[i]) < 0x80 ? static_cast<char>(text[i]) : '?';
  }
  return out;
}

// The special texts belong to one row each: ML_NOT_SUPPORT_D in a row other than 2 reads "Not
// Selected.", as does any unknown code.
const char* Outcome(int row, int32_t code) {
  if (code == ML_FAIL) return "Fail.";
  if (code == ML_PASS) return "Pass.";
  if (row == 2 && code == ML_NOT_SUPPORT_D) return "Not support on Grallo.";
  if (row == 7 && code == ML_NOT_SEL_ODMA) return "Output DMA test not selected.";
  return "Not Selected.";
}

// Every line goes through a 256-byte buffer, as the log has always been written.
void Line(std::string* out, LPCSTR format, ...) {
  char buffer[256 + 1024];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buffer, 256, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text needed, not what it stored. A 300-character line
  // gives 300 but leaves 255 in the buffer, so the count is clipped and the line loses its end,
  // line break included. An error, below zero, appends nothing.
  out->append(buffer, n < 0 ? 0 : (n > 255 ? 255 : n));
}

// With FILE_FLAG_OPEN_REPARSE_POINT a link found under the name is opened itself instead of being
// followed to its target.
HANDLE OpenNoFollow(const std::wstring& path, DWORD access, DWORD share, DWORD creation) {
  return CreateFileW(path.c_str(), access, share, nullptr, creation,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

void LogDirectory(WCHAR* directory) {
  // GetTempPathW ends its path with a separator, and so does the fallback; callers append a file
  // name directly and rely on it.
  if (GetTempPathW(MAX_PATH, directory) == 0) lstrcpyW(directory, L"C:\\Log\\");
}

std::wstring LogFilePath() {
  WCHAR directory[MAX_PATH];
  LogDirectory(directory);
  return std::wstring(directory) + L"Diagnostic_Log.txt";
}

std::string FormatLogBlock(const DeviceInfo& info, const int32_t results[kTestCount],
                           const SYSTEMTIME& now) {
  std::string out;
  Line(&out, "\r\n\r\n");
  // WriteLogFile takes the first '=' it meets past the limit as the start of a run. Another '=' in
  // the fixed text of a block would move that cut.
  Line(&out, "%s\r\n", std::string(87, '=').c_str());
  Line(&out, "\t\t\t\t\tKorvane High Definition Video Decoder Utility.\r\n");
  Line(&out, "%s%04d-%02d-%02d %02d:%02d:%02d\r\n", std::string(34, ' ').c_str(), now.wYear,
       now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
  Line(&out, "\r\n");
  const std::string rule(46, '-');
  const struct {
    const char* label;
    const WCHAR* value;
  } software[] = {{"Product Version:", info.szProductVersion},
                  {"Driver Version:", info.szDriverVersion},
                  {"API Library Version:", info.szLibraryVersion},
                  {"Firmware Version:", info.szFirmwareVersion}},
    hardware[] = {{"Decoder Name:", info.szDecoderName},
                  {"Board Type:", info.szBoardType},
                  {"Revision ID:", info.szRevisionId},
                  {"Serial Number:", info.szSerialNumber}};
  Line(&out, "%s\r\n", rule.c_str());
  Line(&out, "Software Details.\r\n");
  for (const auto& v : software) Line(&out, "\t%s %s\r\n", v.label, Narrow(v.value, 19).c_str());
  Line(&out, "\r\n");
  Line(&out, "%s\r\n", rule.c_str());
  Line(&out, "Hardware Details.\r\n");
  for (const auto& v : hardware) Line(&out, "\t%s %s\r\n", v.label, Narrow(v.value, 39).c_str());
  Line(&out, "\r\n");
  Line(&out, "%s\r\n", rule.c_str());
  Line(&out, "Test Results.\r\n");
  for (int row = 0; row < kTestCount; ++row) {
    // Padding the label to 31 characters lines the outcomes up in one column.
    Line(&out, "\t%-31s%s\r\n", kLogLabels[row], Outcome(row, results[row]));
  }
  return out;
}

namespace {

// "FILE: why", for the error of an open or write of FILE.
std::wstring Problem(const std::wstring& file, DWORD error) {
  const wchar_t* why = error == ERROR_ACCESS_DENIED
                           ? L"it is not a regular file, or the user may not write it"
                       : error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND
                           ? L"its directory does not exist"
                           : nullptr;
  return file + L": " + (why != nullptr ? std::wstring(why) : L"error " + std::to_wstring(error));
}

}  // namespace

std::wstring WriteLogFile(const DeviceInfo& info, const int32_t results[kTestCount],
                          std::wstring* problem) {
  WCHAR directory[MAX_PATH];
  LogDirectory(directory);
  // The result is not needed: the directory normally exists already, and if it cannot be made the
  // open below reports it.
  CreateDirectoryW(directory, nullptr);
  const std::wstring work = std::wstring(directory) + L"Temp_Log.txt";
  const std::wstring log = std::wstring(directory) + L"Diagnostic_Log.txt";

  HANDLE w = OpenNoFollow(work, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          OPEN_ALWAYS);
  if (w == INVALID_HANDLE_VALUE) {
    if (problem != nullptr) *problem = Problem(work, GetLastError());
    return {};
  }
  char chunk[256];
  DWORD n = 0;
  // Reading to the end moves the file position there. OPEN_ALWAYS keeps what an earlier work file
  // holds, so the new block goes after it instead of over it.
  while (ReadFile(w, chunk, sizeof chunk, &n, nullptr) && n != 0) {
  }
  SYSTEMTIME now;
  GetLocalTime(&now);
  const std::string block = FormatLogBlock(info, results, now);
  DWORD written_block = 0;
  // A short write counts as a failure, even when the call itself succeeds.
  const bool wrote =
      WriteFile(w, block.data(), static_cast<DWORD>(block.size()), &written_block, nullptr) &&
      written_block == block.size();
  if (!wrote && problem != nullptr) *problem = Problem(work, GetLastError());

  HANDLE l = OpenNoFollow(log, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  // Having no old log is normal on a first run; the new file then holds the block alone.
  if (l != INVALID_HANDLE_VALUE) {
    DWORD copied = 0;
    while (ReadFile(l, chunk, sizeof chunk, &n, nullptr) && n != 0) {
      // Tested before the chunk is added. With full 256-byte chunks, 400 of them make exactly
      // 102400, which is not past the limit; the 401st is copied whole and the search starts in
      // the 402nd. A chunk without '=' is copied whole too, and the search goes on in the next.
      if (copied > kLogHistoryLimit) {
        // Past the limit the copy ends right before the next older run's "=" rule.
        DWORD keep = 0;
        while (keep < n && chunk[keep] != '=') ++keep;
        if (keep < n) {
          DWORD written = 0;
          WriteFile(w, chunk, keep, &written, nullptr);
          break;
        }
      }
      DWORD written = 0;
      WriteFile(w, chunk, n, &written, nullptr);
      copied += n;
    }
    CloseHandle(l);
  }
  // The work file was opened without delete sharing, so it has to be closed before it can be
  // renamed.
  CloseHandle(w);
  // MoveFileW does not replace an existing file, so the old log must be gone first.
  DeleteFileW(log.c_str());
  if (MoveFileW(work.c_str(), log.c_str())) return wrote ? log : std::wstring();
  // The rename failed, so the new log stays under the work name, and that is the path the caller
  // gets.
  return wrote ? work : std::wstring();
}
