// Files and directories with the platform's names and semantics, over POSIX.
//
// Paths: '\' and '/' both separate; "\\.\NAME" names a device and maps to $KRVN_DEVICE_ROOT/NAME
// (default /dev); a drive-letter path ("C:\...") names nothing on this host and fails with
// ERROR_PATH_NOT_FOUND. Share modes are accepted and not enforced. FILE_FLAG_OPEN_REPARSE_POINT
// opens a symbolic link itself instead of its target, so a file opened with it is never
// reached through a link. File handles are closed with CloseHandle. Any thread may call.
#ifndef KRVN_PLATFORM_WIN32_FILE_H_
#define KRVN_PLATFORM_WIN32_FILE_H_

#include <string>

#include "platform/win32/windef.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu

typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

HANDLE WINAPI CreateFileW(LPCWSTR file_name, DWORD access, DWORD share_mode,
                          LPSECURITY_ATTRIBUTES security, DWORD creation, DWORD flags,
                          HANDLE template_file);
// Overlapped I/O is not supported: `overlapped` must be null.
BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read,
                     LPOVERLAPPED overlapped);
BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written,
                      LPOVERLAPPED overlapped);
DWORD WINAPI GetFileSize(HANDLE file, LPDWORD size_high);
DWORD WINAPI SetFilePointer(HANDLE file, LONG distance, PLONG distance_high, DWORD method);
BOOL WINAPI CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security);
BOOL WINAPI DeleteFileW(LPCWSTR file_name);
// Fails with ERROR_ALREADY_EXISTS when the new name exists, as on the platform.
BOOL WINAPI MoveFileW(LPCWSTR existing, LPCWSTR new_name);
DWORD WINAPI GetFileAttributesW(LPCWSTR file_name);
BOOL WINAPI SetCurrentDirectoryW(LPCWSTR path);
DWORD WINAPI GetCurrentDirectoryW(DWORD size, LPWSTR buffer);
// A directory private to the user: $TMPDIR (else /tmp) + "/krvn-<uid>/", created with mode
// 0700 and refused when it is a link or belongs to someone else. Ends with a separator.
DWORD WINAPI GetTempPathW(DWORD size, LPWSTR buffer);

namespace krvn::win32 {
// The host path that a platform path names ("" when it names nothing here).
std::string HostPath(LPCWSTR path);
// Closes a file handle of this module; false when `handle` is not one. Used by CloseHandle.
bool CloseFileHandle(HANDLE handle);
}  // namespace krvn::win32

#endif  // KRVN_PLATFORM_WIN32_FILE_H_
