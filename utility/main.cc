#include "utility/cli.h"

#ifdef _WIN32
#include <cstdio>

#include "platform/afxdriver.h"
#include "platform/windows.h"

namespace {

bool HasStream(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// A windowed program starts without a console. Started from one, it writes what the
// command-line modes print there, unless that output already goes to a file or a pipe.
void UseParentConsole() {
  const bool out = HasStream(STD_OUTPUT_HANDLE);
  const bool err = HasStream(STD_ERROR_HANDLE);
  if ((out && err) || !AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!out && std::freopen("CONOUT$", "w", stdout) == nullptr) return;
  if (!err) std::freopen("CONOUT$", "w", stderr);
}

}  // namespace

int main(int argc, char** argv) {
  UseParentConsole();
  // The sheet is the system's; the command-line modes still drive it headless.
  static krvn::mfc::Win32Backend backend;
  krvn::mfc::SetBackend(&backend);
  return QuentorMain(argc, argv);
}
#else
int main(int argc, char** argv) { return QuentorMain(argc, argv); }
#endif
