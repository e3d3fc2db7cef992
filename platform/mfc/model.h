// The window model behind the MFC subset, and the seam to whatever shows it.
//
// A ModelWindow is one window: class, id, text, style, enabled and visible state, position and
// size in dialog units, its children, and the items of a list view or tab control. The CWnd
// attached to it (m_hWnd points at it) handles its messages. Dialog templates are registered
// by the program at start, by id, as the resource compiler would have put them in the program.
//
// Tests and headless fronts drive windows through the helpers at the bottom (click a button,
// click a list row, run posted messages, fire a timer) and read the model back. User-interface
// thread only.
#ifndef KRVN_PLATFORM_MFC_MODEL_H_
#define KRVN_PLATFORM_MFC_MODEL_H_

#include <functional>
#include <map>
#include <memory>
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

struct ListColumn {
  std::wstring heading;
  int format = LVCFMT_LEFT;
  int width = 0;
};

struct ListRow {
  std::vector<std::wstring> cells;  // one per column, at least one
  bool checked = false;
  bool selected = false;
};

struct ModelWindow {
  ModelWindow();
  ~ModelWindow();
  std::wstring class_name;
  int id = 0;
  std::wstring text;
  DWORD style = 0;
  bool enabled = true;
  bool visible = true;
  RECT rect{};  // dialog units: left, top, right, bottom
  ModelWindow* parent = nullptr;
  std::vector<std::unique_ptr<ModelWindow>> children;
  CWnd* wnd = nullptr;                  // the attached object
  std::unique_ptr<CWnd> temporary;      // FromHandle's object when none is attached
  HICON icons[2] = {nullptr, nullptr};  // small, big
  std::map<UINT_PTR, UINT> timers;      // id -> period in ms
  // List view.
  DWORD ex_style = 0;
  std::vector<ListColumn> columns;
  std::vector<ListRow> rows;
  // Tab control.
  std::vector<std::wstring> tabs;

  ModelWindow* Child(int child_id) const;
  HWND Handle() { return reinterpret_cast<HWND>(this); }
};

// True while `window` is a live window of the model.
bool IsModelWindow(HWND window);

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

#endif  // KRVN_PLATFORM_MFC_MODEL_H_
