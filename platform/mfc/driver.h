// What a program needs to drive the MFC subset's windows itself: the dialog templates it
// registers at start (the Linux build has no resource compiler to put them in the program), the
// backend that decides how a modal sheet and message boxes are shown, and the input a person
// would give (a click on a button or list row, a timer firing, the posted messages run). The
// command-line modes drive the pages headless with them; tests drive the pages the same way.
//
// How the windows are kept (the window model, model.h) stays inside platform/mfc. User-interface
// thread only.
#ifndef KRVN_PLATFORM_MFC_DRIVER_H_
#define KRVN_PLATFORM_MFC_DRIVER_H_

#include <string>
#include <vector>

#include "platform/mfc/afxwin.h"

namespace krvn::mfc {

struct ControlTemplate {
  int id;
  const wchar_t* class_name;  // L"Button", L"Edit", L"Static", WC_LISTVIEWW
  const wchar_t* text;
  DWORD style;
  int x, y, cx, cy;  // dialog units
};

struct DialogTemplate {
  UINT id;
  int cx, cy;  // dialog units
  const wchar_t* caption;
  const wchar_t* font;
  int point_size;
  std::vector<ControlTemplate> controls;
};

// `dialog` must outlive every window made from it.
void RegisterDialogTemplate(const DialogTemplate* dialog);
const DialogTemplate* FindDialogTemplate(UINT id);

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  // Whether windows are shown to a person who can work with them.
  virtual bool Interactive() const = 0;
  // Returns the button pressed: IDOK, IDCANCEL, IDYES or IDNO.
  virtual int MessageBox(HWND owner, const std::wstring& text, const std::wstring& caption,
                         UINT type) = 0;
  // Runs a modal sheet whose windows exist until it ends; returns its result.
  virtual INT_PTR RunModal(CPropertySheet& sheet) = 0;
  // Shows `sheet` modally and returns IDOK, IDCANCEL or -1 when it could not be shown. By
  // default its windows are the model's: made, run by RunModal, destroyed again.
  virtual INT_PTR DoModal(CPropertySheet& sheet);
};

// Shows nothing. Message boxes go to standard error as "[caption] text" and are answered with
// the configured answer where the box offers it (else its first button); a modal sheet runs
// its posted messages and ends with IDCANCEL.
class HeadlessBackend final : public WindowBackend {
 public:
  bool Interactive() const override { return false; }
  int MessageBox(HWND owner, const std::wstring& text, const std::wstring& caption,
                 UINT type) override;
  INT_PTR RunModal(CPropertySheet& sheet) override;
  void SetAnswer(int answer) { answer_ = answer; }

 private:
  int answer_ = IDNO;
};

#ifdef _WIN32
// Shows windows to a person through the platform itself: a modal sheet is the system's property
// sheet (PropertySheetW) with its pages made from the program's dialog resources, and message
// boxes are the system's. The sheet's and pages' windows are handed to their objects as they
// are created, so their messages reach the message maps. Model windows made while this backend
// is in use are run as the headless backend runs them.
class Win32Backend final : public WindowBackend {
 public:
  bool Interactive() const override { return true; }
  int MessageBox(HWND owner, const std::wstring& text, const std::wstring& caption,
                 UINT type) override;
  INT_PTR RunModal(CPropertySheet& sheet) override;
  INT_PTR DoModal(CPropertySheet& sheet) override;
};
#endif

// The backend in use; the headless one until another is set. Not owned.
WindowBackend& Backend();
void SetBackend(WindowBackend* backend);
HeadlessBackend& Headless();

// Runs the posted messages of every window, oldest first, also those posted meanwhile;
// returns how many ran. Messages to windows that are gone are dropped.
int DispatchPostedMessages();
// A click on a push button: BN_CLICKED to its parent, if the button is enabled.
bool ClickButton(CWnd* parent, int id);
// A click on row `item` of a list view: selects only that row, then NM_CLICK to the parent.
bool ClickListItem(CListCtrl& list, int item);
// A timer firing: WM_TIMER to `window` if it has timer `id`.
bool FireTimer(CWnd& window, UINT_PTR id);

}  // namespace krvn::mfc

#endif  // KRVN_PLATFORM_MFC_DRIVER_H_
