// The registry, kept in one file in the text format of registry export files. Its path comes
// from KRVN_REGISTRY, else "registry.reg" under the user's data directory (XDG_DATA_HOME or
// ~/.local/share, folder "krvn").
//
// Every call reads the file under a shared lock and every change rewrites it whole under an
// exclusive lock (a temporary file renamed over it), so several processes may use it at once;
// a RegistryTransaction (below) makes several calls one read or one change of the file, and
// the next writer clears away what a writer that died before its rename left beside the file.
// Reading needs no write access: a reader that cannot open the lock file reads without it (the
// rename makes every version whole). A file that cannot be used is never replaced and the
// calls fail: ERROR_BADDB for a file that does not parse, ERROR_CANTREAD for one that does not
// read (a directory), ERROR_ACCESS_DENIED for a change to a read-only file or one the user may
// not write. RegistryProblem() below tells which file and why.
#ifndef KRVN_PLATFORM_WIN32_REGISTRY_H_
#define KRVN_PLATFORM_WIN32_REGISTRY_H_

#include <memory>
#include <string>

#include "platform/win32/windef.h"
#include "platform/win32/winerror.h"

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_EXECUTE 0x20019
#define KEY_ALL_ACCESS 0xF003F

#define REG_OPTION_NON_VOLATILE 0x00000000
#define REG_OPTION_VOLATILE 0x00000001
#define REG_CREATED_NEW_KEY 0x00000001
#define REG_OPENED_EXISTING_KEY 0x00000002

LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM sam, PHKEY result);
LSTATUS WINAPI RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR key_class,
                               DWORD options, REGSAM sam, const LPSECURITY_ATTRIBUTES sa,
                               PHKEY result, LPDWORD disposition);
LSTATUS WINAPI RegCloseKey(HKEY key);
LSTATUS WINAPI RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD reserved, LPDWORD type,
                                LPBYTE data, LPDWORD data_size);
LSTATUS WINAPI RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD reserved, DWORD type,
                              const BYTE* data, DWORD data_size);
LSTATUS WINAPI RegDeleteValueW(HKEY key, LPCWSTR value_name);
LSTATUS WINAPI RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars,
                             LPDWORD reserved, LPWSTR key_class, LPDWORD class_chars,
                             PFILETIME last_write);
LSTATUS WINAPI RegEnumValueW(HKEY key, DWORD index, LPWSTR value_name, LPDWORD name_chars,
                             LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD data_size);
// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED otherwise, as on the platform).
LSTATUS WINAPI RegDeleteKeyW(HKEY key, LPCWSTR sub_key);
// Deletes a key with all its subkeys and values; with no sub_key, empties the key itself.
LSTATUS WINAPI RegDeleteTreeW(HKEY key, LPCWSTR sub_key);

namespace krvn::win32 {

// Not a platform call: why the last registry call of this process failed because of the
// registry file, naming the file and, for a damaged one, the line, e.g. "registry file
// /home/u/.local/share/krvn/registry.reg: line 3: bad value data 'dword:zz'; the file is
// damaged and is left as it is: repair or remove it". Empty when that call could use the file.
// The Reg* calls return only their error codes, as on the platform; tools show this beside the
// code so that the user knows what to repair.
std::string RegistryProblem();

// Not a platform call: makes the registry calls of the thread that opens it one operation on the
// registry file, as the platform's transacted registry does for a setup program. While it lives,
// the thread's calls read one version of the file, which no other writer can change; a write
// transaction keeps their changes and writes them as one change of the file at Commit (none
// without it), so that another process sees the file as it was before or after, never between.
// Other threads of the process wait for it. A transaction opened while one is open on the thread
// joins it: its Commit does nothing and the outer one decides. Write calls in a read transaction
// fail with ERROR_CANTWRITE.
class RegistryTransaction {
 public:
  enum class Kind { kRead, kWrite };
  explicit RegistryTransaction(Kind kind);
  ~RegistryTransaction();
  RegistryTransaction(const RegistryTransaction&) = delete;
  RegistryTransaction& operator=(const RegistryTransaction&) = delete;

  // Whether the registry file could be used (its error code, RegistryProblem() says why).
  LSTATUS status() const;
  // Writes the changes made since the transaction began; the error of the write, if any.
  LSTATUS Commit();

 private:
  struct State;
  std::unique_ptr<State> state_;  // null for a transaction that joined an open one
  bool committed_ = false;
};

// For tests: called with the number of the file change (1 for the first after it was set) when
// that change has written half of the new version and not yet put it in place, so that a test
// can kill a writer mid-write. Null removes it.
void SetRegistryWriteHookForTesting(void (*hook)(int change));

}  // namespace krvn::win32

#endif  // KRVN_PLATFORM_WIN32_REGISTRY_H_
