// Targets without windows of their own: every window is the model's.
#include "platform/mfc/window_system.h"

namespace krvn::mfc {

WindowSystem& NativeWindows() { return ModelWindows(); }

}  // namespace krvn::mfc

BOOL WINAPI PeekMessageW(LPMSG, HWND, UINT, UINT, UINT) { return FALSE; }
BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }
LRESULT WINAPI DispatchMessageW(const MSG*) { return 0; }
