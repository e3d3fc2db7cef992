// The window model behind the MFC subset: how platform/mfc keeps the windows of the headless
// backend (on every target) and, on Windows, the model windows the command-line modes drive
// while the Win32 backend shows real ones.
//
// A ModelWindow is one window: class, id, text, style, enabled and visible state, position and
// size in dialog units, its children, and the items of a list view or tab control. The CWnd
// attached to it (m_hWnd points at it) handles its messages. Programs and tests reach it only
// through driver.h (templates, backends, clicks) and the MFC classes. Internal to platform/mfc.
// User-interface thread only.
#ifndef KRVN_PLATFORM_MFC_MODEL_H_
#define KRVN_PLATFORM_MFC_MODEL_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/mfc/afxwin.h"
#include "platform/mfc/driver.h"

namespace krvn::mfc {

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

}  // namespace krvn::mfc

#endif  // KRVN_PLATFORM_MFC_MODEL_H_
