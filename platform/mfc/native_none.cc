// Targets without windows of their own: every window is the model's.
#include "platform/mfc/window_system.h"

namespace krvn::mfc {

WindowSystem& NativeWindows() { return ModelWindows(); }

}  // namespace krvn::mfc

BOOL WINAPI PeekMessageW(LPMSG, HWND, UINT, UINT, UINT) { return FALSE; }
DWORD WINAPI MsgWaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL wait_all,
                                       DWORD milliseconds, DWORD) {
  return WaitForMultipleObjects(count, objects, wait_all, milliseconds);
}
BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }
LRESULT WINAPI DispatchMessageW(const MSG*) { return 0; }
