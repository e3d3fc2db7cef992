/*
 * Checks a common controls request by its size field and reports a mismatch through SetLastError.
 */
#include "platform/win32/commctrl.h"

#include "platform/win32/kernel.h"

BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* init) {
  if (init == nullptr || init->dwSize != sizeof(INITCOMMONCONTROLSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}
