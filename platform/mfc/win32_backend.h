// The backend that shows windows to a person through the platform itself: a modal sheet is the
// system's property sheet (PropertySheetW) with its pages made from the program's dialog
// resources, and message boxes are the system's. The sheet's and pages' windows are handed to
// their objects as they are created, so their messages reach the message maps. Windows only;
// model windows made while this backend is in use are run as the headless backend runs them.
#ifndef KRVN_PLATFORM_MFC_WIN32_BACKEND_H_
#define KRVN_PLATFORM_MFC_WIN32_BACKEND_H_

#include "platform/mfc/model.h"

namespace krvn::mfc {

class Win32Backend final : public WindowBackend {
 public:
  bool Interactive() const override { return true; }
  int MessageBox(HWND owner, const std::wstring& text, const std::wstring& caption,
                 UINT type) override;
  INT_PTR RunModal(CPropertySheet& sheet) override;
  INT_PTR DoModal(CPropertySheet& sheet) override;
};

}  // namespace krvn::mfc

#endif  // KRVN_PLATFORM_MFC_WIN32_BACKEND_H_
