// The window model: windows as records in memory, made from registered templates, with the
// headless backend that shows them to nobody and the helpers that drive them in its place.
#include "platform/mfc/model.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <set>

#include "platform/mfc/afxwin.h"
#include "platform/mfc/window_system.h"

namespace krvn::mfc {
namespace {

// Keeps windows as heap records whose address doubles as their handle, and answers window
// operations from those records. A handle counts only while its record is in the live set, which
// the record's constructor and destructor maintain. Messages reach a CWnd's WindowProc at once
// through Send, or wait in a queue until DispatchPostedMessages drains it. CreateModel builds a
// record and sends WM_CREATE; the dialog and sheet code then adds WM_INITDIALOG. A parent owns its
// children, while a top-level record belongs to the CWnd that made it. The click and timer helpers
// send the messages that user input would cause.
std::set<const ModelWindow*>& LiveWindows() {
  static auto* windows = new std::set<const ModelWindow*>();
  return *windows;
}

// Holds plain pointers, so a registered template must outlive its use. The map itself is never
// freed and stays usable while static objects are destroyed at exit.
std::map<UINT, const DialogTemplate*>& Templates() {
  static auto* templates = new std::map<UINT, const DialogTemplate*>();
  return *templates;
}

// A queued message does not keep its window alive; the handle is checked again when the message is
// taken out.
struct Posted {
  HWND window;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
};
std::deque<Posted>& Queue() {
  static auto* queue = new std::deque<Posted>();
  return *queue;
}

// Not owned. Null selects the headless backend, see Backend().
WindowBackend* g_backend = nullptr;

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  // The first call only measures. Because the length is passed explicitly, n counts no terminator:
  // a lone U+00E9 gives n = 2, and the string ends up exactly two bytes long.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// The gate between handles and records: the cast result is handed out only for a handle in the
// live set, so a stale or null handle becomes nullptr instead of being dereferenced.
ModelWindow* Of(HWND window) {
  return IsModelWindow(window) ? reinterpret_cast<ModelWindow*>(window) : nullptr;
}

class ModelSystem final : public WindowSystem {
 public:
  bool IsWindow(HWND window) override { return IsModelWindow(window); }

  // An attached object wins. Otherwise one temporary CWnd is made on first request and kept in the
  // record, so repeated calls return the same pointer until the window is destroyed.
  CWnd* FromHandle(HWND window) override {
    ModelWindow* model = Of(window);
    if (model == nullptr) return nullptr;
    if (model->wnd != nullptr) return model->wnd;
    if (!model->temporary) {
      model->temporary = std::make_unique<CWnd>();
      model->temporary->m_hWnd = window;
    }
    return model->temporary.get();
  }

  // Refuses a window that already has an object, even the same one. Only the record's side is set
  // here; m_hWnd of the object is left to the caller.
  bool Attach(HWND window, CWnd* object) override {
    ModelWindow* model = Of(window);
    if (model == nullptr || model->wnd != nullptr) return false;
    model->wnd = object;
    return true;
  }

  void Detach(HWND window, CWnd* object) override {
    // Only the object that is attached can detach itself; a call from any other leaves the link
    // alone.
    if (ModelWindow* model = Of(window); model != nullptr && model->wnd == object) {
      model->wnd = nullptr;
    }
  }

  BOOL Destroy(HWND window) override {
    ModelWindow* model = Of(window);
    if (model == nullptr) return FALSE;
    // Sent while the record is still live, so the handler can still read the window's text and
    // reach its controls. Destroy sends it to this window only, not to the children.
    Send(window, WM_DESTROY, 0, 0);
    // Every window below goes with it; their objects are detached by the model's destructor.
    if (model->parent != nullptr) {
      // The parent's vector holds the owning pointer, so erasing the entry is what frees the
      // window.
      auto& siblings = model->parent->children;
      siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                    [&](const auto& child) { return child.get() == model; }),
                     siblings.end());
    } else {
      delete model;  // a top-level window belongs to the object that made it
    }
    return TRUE;
  }

  // Runs the handler before returning. A control without an attached object gets its temporary
  // CWnd here, so its messages still pass through a WindowProc.
  LRESULT Send(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override {
    CWnd* object = FromHandle(window);
    return object != nullptr ? object->WindowProc(message, wparam, lparam) : 0;
  }

  BOOL Post(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override {
    if (Of(window) == nullptr) return FALSE;
    // Nothing is delivered yet; the message waits for DispatchPostedMessages.
    Queue().push_back({window, message, wparam, lparam});
    return TRUE;
  }

  // A model window has no window procedure beneath its object, so messages that the object leaves
  // end here with 0.
  LRESULT Default(HWND, UINT, WPARAM, LPARAM) override { return 0; }

  // Only records the period; no clock runs. Setting the same id again replaces the period, and
  // FireTimer delivers the tick.
  UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse) override {
    ModelWindow* model = Of(window);
    if (model == nullptr) return 0;
    model->timers[id] = elapse;
    return id;
  }

  BOOL KillTimer(HWND window, UINT_PTR id) override {
    ModelWindow* model = Of(window);
    return model != nullptr && model->timers.erase(id) != 0;
  }

  HWND GetDlgItem(HWND window, int id) override {
    ModelWindow* model = Of(window);
    ModelWindow* child = model != nullptr ? model->Child(id) : nullptr;
    return child != nullptr ? child->Handle() : nullptr;
  }

  int GetDlgCtrlID(HWND window) override { return Of(window) != nullptr ? Of(window)->id : 0; }

  HWND GetParent(HWND window) override {
    ModelWindow* model = Of(window);
    return model != nullptr && model->parent != nullptr ? model->parent->Handle() : nullptr;
  }

  void SetText(HWND window, LPCWSTR text) override {
    if (ModelWindow* model = Of(window)) model->text = text;
  }

  std::wstring GetText(HWND window) override {
    return Of(window) != nullptr ? Of(window)->text : std::wstring();
  }

  BOOL Enable(HWND window, BOOL enable) override {
    ModelWindow* model = Of(window);
    if (model == nullptr) return FALSE;
    // The answer follows EnableWindow: nonzero if the window was disabled before the call, not
    // whether the call succeeded.
    const BOOL was_disabled = !model->enabled;
    model->enabled = enable != FALSE;
    return was_disabled;
  }

  BOOL IsEnabled(HWND window) override { return Of(window) != nullptr && Of(window)->enabled; }

  BOOL Show(HWND window, int command) override {
    ModelWindow* model = Of(window);
    if (model == nullptr) return FALSE;
    const BOOL was_visible = model->visible;
    // Any command except SW_HIDE counts as showing. The result is the earlier visibility.
    model->visible = command != SW_HIDE;
    return was_visible;
  }

  BOOL IsVisible(HWND window) override { return Of(window) != nullptr && Of(window)->visible; }

  HICON SetIcon(HWND window, HICON icon, BOOL big) override {
    ModelWindow* model = Of(window);
    if (model == nullptr) return nullptr;
    HICON previous = model->icons[big ? 1 : 0];
    model->icons[big ? 1 : 0] = icon;
    return previous;
  }

  HICON GetIcon(HWND window, BOOL big) override {
    return Of(window) != nullptr ? Of(window)->icons[big ? 1 : 0] : nullptr;
  }

  // Icons are resources of the platform's windows; a model window only needs a distinct handle.
  HICON LoadIcon(UINT id) override { return reinterpret_cast<HICON>(static_cast<uintptr_t>(id)); }

  int TabCount(HWND tab) override {
    return Of(tab) != nullptr ? static_cast<int>(Of(tab)->tabs.size()) : 0;
  }

  BOOL SetTab(HWND tab, int item, TCITEMW* data) override {
    ModelWindow* model = Of(tab);
    if (model == nullptr || item < 0 || item >= TabCount(tab)) return FALSE;
    if ((data->mask & TCIF_TEXT) && data->pszText != nullptr) model->tabs[item] = data->pszText;
    return TRUE;
  }

  BOOL GetTab(HWND tab, int item, TCITEMW* data) override {
    ModelWindow* model = Of(tab);
    if (model == nullptr || item < 0 || item >= TabCount(tab)) return FALSE;
    if ((data->mask & TCIF_TEXT) && data->pszText != nullptr && data->cchTextMax > 0) {
      const std::wstring& text = model->tabs[item];
      // One place of the buffer is kept for the terminator: with cchTextMax 4, "General" is copied
      // as "Gen" plus the null.
      const size_t n = std::min(text.size(), static_cast<size_t>(data->cchTextMax - 1));
      text.copy(data->pszText, n);
      data->pszText[n] = L'\0';
    }
    return TRUE;
  }

  int InsertColumn(HWND list, int column, LPCWSTR heading, int format, int width, int) override {
    ModelWindow* model = Of(list);
    if (model == nullptr) return -1;
    // A position past the end appends: with 2 columns, asking for 9 inserts at 2, and 2 is
    // returned.
    column = std::min(column, static_cast<int>(model->columns.size()));
    model->columns.insert(model->columns.begin() + column, ListColumn{heading, format, width});
    for (auto& row : model->rows) {
      // Rows that reach this column get an empty cell so their later texts move along with their
      // headings. Shorter rows stay short; GetItemText reads their absent cells as empty and
      // SetItemText grows them on demand.
      if (static_cast<int>(row.cells.size()) > column) {
        row.cells.insert(row.cells.begin() + column, L"");
      }
    }
    return column;
  }

  int ColumnCount(HWND list) override {
    return Of(list) != nullptr ? static_cast<int>(Of(list)->columns.size()) : 0;
  }

  int InsertItem(HWND list, int item, LPCWSTR text) override {
    ModelWindow* model = Of(list);
    if (model == nullptr) return -1;
    item = std::min(item, static_cast<int>(model->rows.size()));
    ListRow row;
    // At least one cell even when no column exists yet, because the item's own text always goes
    // into cell 0.
    row.cells.assign(std::max<size_t>(1, model->columns.size()), L"");
    row.cells[0] = text;
    model->rows.insert(model->rows.begin() + item, std::move(row));
    return item;
  }

  BOOL SetItemText(HWND list, int item, int sub_item, LPCWSTR text) override {
    ModelWindow* model = Of(list);
    if (model == nullptr) return FALSE;
    // The row index is used as given, so item must name an existing row; only the upper bound of
    // sub_item is tested below.
    auto& cells = model->rows[item].cells;
    if (sub_item >= static_cast<int>(cells.size())) {
      // A row may be shorter than the column list when columns were added after it. With 3 columns
      // and 1 cell, sub-item 2 grows the row to 3 cells, while sub-item 3 is refused.
      if (sub_item >= std::max(1, ColumnCount(list))) return FALSE;
      cells.resize(sub_item + 1);
    }
    cells[sub_item] = text;
    return TRUE;
  }

  std::wstring GetItemText(HWND list, int item, int sub_item) override {
    ModelWindow* model = Of(list);
    if (model == nullptr || sub_item >= static_cast<int>(model->rows[item].cells.size())) {
      return {};
    }
    return model->rows[item].cells[sub_item];
  }

  int ItemCount(HWND list) override {
    return Of(list) != nullptr ? static_cast<int>(Of(list)->rows.size()) : 0;
  }

  BOOL DeleteAllItems(HWND list) override {
    if (Of(list) == nullptr) return FALSE;
    Of(list)->rows.clear();
    return TRUE;
  }

  DWORD GetExtendedStyle(HWND list) override {
    return Of(list) != nullptr ? Of(list)->ex_style : 0;
  }

  DWORD SetExtendedStyle(HWND list, DWORD ex_style) override {
    ModelWindow* model = Of(list);
    if (model == nullptr) return 0;
    const DWORD previous = model->ex_style;
    model->ex_style = ex_style;
    return previous;
  }

  // Sets the box and then tells the parent with LVN_ITEMCHANGED, as a real list view would. The
  // notification goes out even if the value did not change.
  BOOL SetCheck(HWND list, int item, BOOL check) override {
    ModelWindow* model = Of(list);
    if (model == nullptr) return FALSE;
    auto& row = model->rows[item];
    // State image 1 is the empty box and 2 the ticked one, stored from bit 12 up: ticking an empty
    // box reports 0x1000 as the old state and 0x2000 as the new. The old state must be read before
    // the flag is overwritten.
    const UINT old_state = INDEXTOSTATEIMAGEMASK(row.checked ? 2 : 1);
    row.checked = check != FALSE;
    NMLISTVIEW change{};
    change.hdr = NMHDR{list, static_cast<UINT_PTR>(model->id), LVN_ITEMCHANGED};
    change.iItem = item;
    change.uChanged = LVIF_STATE;
    change.uOldState = old_state;
    change.uNewState = INDEXTOSTATEIMAGEMASK(row.checked ? 2 : 1);
    if (model->parent != nullptr) {
      Send(model->parent->Handle(), WM_NOTIFY, model->id, reinterpret_cast<LPARAM>(&change));
    }
    return TRUE;
  }

  // Touches only the bits named in mask, and unlike SetCheck sends the parent no notification. Any
  // state image other than 2 clears the check.
  BOOL SetItemState(HWND list, int item, UINT state, UINT mask) override {
    ModelWindow* model = Of(list);
    if (model == nullptr) return FALSE;
    auto& row = model->rows[item];
    if (mask & LVIS_SELECTED) row.selected = (state & LVIS_SELECTED) != 0;
    if (mask & LVIS_STATEIMAGEMASK) {
      row.checked = (state & LVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2);
    }
    return TRUE;
  }

  UINT GetItemState(HWND list, int item, UINT mask) override {
    ModelWindow* model = Of(list);
    if (model == nullptr) return 0;
    const auto& row = model->rows[item];
    // Builds the full state first and filters afterwards: a selected, checked row is 0x2002, and a
    // mask of LVIS_SELECTED leaves 0x2.
    const UINT state =
        (row.selected ? LVIS_SELECTED : 0) | INDEXTOSTATEIMAGEMASK(row.checked ? 2 : 1);
    return state & mask;
  }

  int NextSelected(HWND list, int after) override {
    ModelWindow* model = Of(list);
    if (model == nullptr) return -1;
    // The search starts behind `after`, so -1 begins at row 0 and passing the last result back
    // walks through the selection until -1 comes back.
    for (int i = std::max(after + 1, 0); i < static_cast<int>(model->rows.size()); ++i) {
      if (model->rows[i].selected) return i;
    }
    return -1;
  }

  // The base units of the shell's dialog font at 96 DPI: 6 pixels across, 13 down.
  BOOL MapDialogRect(HWND dialog, RECT* rect) override {
    if (Of(dialog) == nullptr || rect == nullptr) return FALSE;
    // A horizontal dialog unit is a quarter of the base width, a vertical one an eighth of the
    // base height: 100 across becomes 150 pixels, 40 down becomes 65. Integer division drops
    // fractions, so 5 across becomes 7.
    rect->left = rect->left * 6 / 4;
    rect->right = rect->right * 6 / 4;
    rect->top = rect->top * 13 / 8;
    rect->bottom = rect->bottom * 13 / 8;
    return TRUE;
  }

  // Model sheets switch their pages in CPropertySheet itself.
  BOOL SelectPage(HWND, int) override { return FALSE; }

  void SetSheetTitle(HWND sheet, LPCWSTR title) override { SetText(sheet, title); }

  HWND SheetTabControl(HWND sheet) override { return GetDlgItem(sheet, AFX_IDC_TAB_CONTROL); }
};

}  // namespace

WindowSystem& ModelWindows() {
  static ModelSystem system;
  return system;
}

ModelWindow::ModelWindow() { LiveWindows().insert(this); }

// Leaves the live set first, so lookups of this handle fail during the rest of the teardown. The
// temporary loses its handle before it is deleted, the children go next, and the attached object
// survives with a null m_hWnd.
ModelWindow::~ModelWindow() {
  LiveWindows().erase(this);
  if (temporary) temporary->m_hWnd = nullptr;
  children.clear();
  if (wnd != nullptr) wnd->m_hWnd = nullptr;
}

// Searches direct children only; with duplicate ids the one added first wins.
ModelWindow* ModelWindow::Child(int child_id) const {
  for (const auto& child : children) {
    if (child->id == child_id) return child.get();
  }
  return nullptr;
}

// Compares the pointer value without reading through it, so any handle may be asked about,
// including one of a destroyed window or of a real system window.
bool IsModelWindow(HWND window) {
  return window != nullptr && LiveWindows().count(reinterpret_cast<const ModelWindow*>(window));
}

// Registering an id again replaces the earlier template.
void RegisterDialogTemplate(const DialogTemplate* dialog) { Templates()[dialog->id] = dialog; }

const DialogTemplate* FindDialogTemplate(UINT id) {
  auto it = Templates().find(id);
  return it == Templates().end() ? nullptr : it->second;
}

// The result is fetched before the window is destroyed. If the sheet cannot be created, -1 is
// returned and RunModal is not called.
INT_PTR WindowBackend::DoModal(CPropertySheet& sheet) {
  if (!sheet.Create()) return -1;
  const INT_PTR result = RunModal(sheet);
  sheet.DestroyWindow();
  return result;
}

int HeadlessBackend::MessageBox(HWND, const std::wstring& text, const std::wstring& caption,
                                UINT type) {
  std::fprintf(stderr, "[%s] %s\n", Narrow(caption).c_str(), Narrow(text).c_str());
  // The mask strips icon and default-button bits. One preset answer serves both kinds of question:
  // IDNO also means Cancel in an OK/Cancel box, and anything but IDYES means No in a Yes/No box.
  switch (type & MB_TYPEMASK) {
    case MB_YESNO:
      return answer_ == IDYES ? IDYES : IDNO;
    case MB_OKCANCEL:
      return answer_ == IDCANCEL || answer_ == IDNO ? IDCANCEL : IDOK;
    default:
      return IDOK;
  }
}

// There is no waiting loop. Whatever is queued runs once, and a sheet that has not been ended by
// then counts as cancelled.
INT_PTR HeadlessBackend::RunModal(CPropertySheet& sheet) {
  DispatchPostedMessages();
  return sheet.ModalEnded() ? sheet.ModalResult() : IDCANCEL;
}

WindowBackend& Backend() { return g_backend != nullptr ? *g_backend : Headless(); }
// The backend is not owned and must stay alive while set; passing null returns to the headless
// one.
void SetBackend(WindowBackend* backend) { g_backend = backend; }
HeadlessBackend& Headless() {
  static HeadlessBackend backend;
  return backend;
}

int DispatchPostedMessages() {
  int count = 0;
  while (!Queue().empty()) {
    // Copied and removed before sending, because the handler may post more messages or dispatch
    // the queue itself. Messages posted by handlers are delivered in this same call.
    const Posted posted = Queue().front();
    Queue().pop_front();
    // Messages whose window is gone are dropped and not counted.
    if (!IsModelWindow(posted.window)) continue;
    CWnd::FromHandle(posted.window)->SendMessage(posted.message, posted.wparam, posted.lparam);
    ++count;
  }
  return count;
}

// Refuses what a user could not click: a missing, disabled or hidden button. True means that the
// command was sent to the parent, not that a handler acted on it.
bool ClickButton(CWnd* parent, int id) {
  CWnd* button = parent != nullptr ? parent->GetDlgItem(id) : nullptr;
  if (button == nullptr || !button->IsWindowEnabled() || !button->IsWindowVisible()) return false;
  parent->SendMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                      reinterpret_cast<LPARAM>(button->m_hWnd));
  return true;
}

bool ClickListItem(CListCtrl& list, int item) {
  ModelWindow* model = list.Model();
  if (model == nullptr || item < 0 || item >= static_cast<int>(model->rows.size())) return false;
  // Clicking selects this row and deselects the others. This happens before NM_CLICK goes out, so
  // a handler that asks for the selected row finds the clicked one.
  for (int i = 0; i < static_cast<int>(model->rows.size()); ++i) {
    list.SetItemState(i, i == item ? LVIS_SELECTED : 0, LVIS_SELECTED);
  }
  NMHDR header{list.m_hWnd, static_cast<UINT_PTR>(model->id), NM_CLICK};
  if (CWnd* parent = list.GetParent()) {
    parent->SendMessage(WM_NOTIFY, model->id, reinterpret_cast<LPARAM>(&header));
  }
  return true;
}

// Ticks only a timer that SetTimer has registered. The entry stays, so the timer can be fired
// again until KillTimer removes it.
bool FireTimer(CWnd& window, UINT_PTR id) {
  ModelWindow* model = window.Model();
  if (model == nullptr || !model->timers.count(id)) return false;
  window.SendMessage(WM_TIMER, id, 0);
  return true;
}

}  // namespace krvn::mfc

using krvn::mfc::ModelWindow;

// ---- Making model windows --------------------------------------------------------------------

bool CWnd::CreateModel(ModelWindow* parent, const krvn::mfc::DialogTemplate* dialog,
                       LPCWSTR class_name, LPCWSTR text, int id) {
  auto owned = std::make_unique<ModelWindow>();
  ModelWindow* model = owned.get();
  model->class_name = class_name != nullptr ? class_name : L"#32770";
  model->text = text != nullptr ? text : L"";
  model->id = id;
  model->parent = parent;
  if (dialog != nullptr) {
    model->rect = RECT{0, 0, dialog->cx, dialog->cy};
    // Controls exist before WM_CREATE is sent, so its handler can already find them. Without a
    // template the window simply has none.
    for (const auto& c : dialog->controls) {
      auto child = std::make_unique<ModelWindow>();
      child->class_name = c.class_name;
      child->id = c.id;
      child->text = c.text != nullptr ? c.text : L"";
      child->style = c.style;
      child->visible = (c.style & WS_VISIBLE) != 0;
      child->enabled = (c.style & WS_DISABLED) == 0;
      // Templates give position and size, the record keeps edges: x 10 with cx 50 is stored as
      // left 10, right 60.
      child->rect = RECT{c.x, c.y, c.x + c.cx, c.y + c.cy};
      child->parent = model;
      model->children.push_back(std::move(child));
    }
  }
  if (parent != nullptr) {
    parent->children.push_back(std::move(owned));
  } else {
    // No parent holds this record, so ownership passes to the CWnd and the flag must be set
    // together with the release.
    owns_model_ = true;
    owned.release();
  }
  // Both directions of the link must stand before WM_CREATE, since SendMessage finds the object
  // through the handle.
  model->wnd = this;
  m_hWnd = model->Handle();
  CREATESTRUCTW create{};
  create.hwndParent = parent != nullptr ? parent->Handle() : nullptr;
  // These pointers borrow the record's strings and are meant for use during the message only.
  create.lpszName = model->text.c_str();
  create.lpszClass = model->class_name.c_str();
  // A handler vetoes the creation by returning -1; the half-made window is then destroyed again.
  if (SendMessage(WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
    DestroyWindow();
    return false;
  }
  return true;
}

// An unregistered template id still yields a window, with empty text and no controls.
bool CDialog::CreateDialogModel(ModelWindow* parent) {
  const krvn::mfc::DialogTemplate* dialog = krvn::mfc::FindDialogTemplate(m_nIDTemplate);
  if (!CreateModel(parent, dialog, L"#32770", dialog != nullptr ? dialog->caption : nullptr, 0)) {
    return false;
  }
  SendMessage(WM_INITDIALOG);
  // The WM_INITDIALOG handler may have destroyed the window, so success is judged by the handle
  // that is left.
  return m_hWnd != nullptr;
}

BOOL CPropertySheet::Create(CWnd*) {
  // A sheet has at most one window at a time; a second call leaves the existing one untouched.
  if (m_hWnd != nullptr) return FALSE;
  modal_ended_ = false;
  if (!CreateModel(nullptr, nullptr, L"#32770", caption_.c_str(), 0)) return FALSE;
  ModelWindow* sheet = Model();
  // Returns a raw pointer that stays valid as more children are added: the vector may move its
  // owning pointers, but not the windows they point to.
  auto add_child = [&](const wchar_t* cls, int id, const wchar_t* text) {
    auto child = std::make_unique<ModelWindow>();
    child->class_name = cls;
    child->id = id;
    child->text = text;
    child->style = WS_CHILD | WS_VISIBLE;
    child->parent = sheet;
    ModelWindow* raw = child.get();
    sheet->children.push_back(std::move(child));
    return raw;
  };
  ModelWindow* tab = add_child(WC_TABCONTROLW, AFX_IDC_TAB_CONTROL, L"");
  for (CPropertyPage* page : pages_) {
    const krvn::mfc::DialogTemplate* dialog = krvn::mfc::FindDialogTemplate(page->GetTemplateId());
    // One tab per page in page order, with an empty label if no caption is found, so that tab
    // indexes and page indexes stay equal.
    tab->tabs.push_back(dialog != nullptr && dialog->caption != nullptr ? dialog->caption : L"");
  }
  add_child(L"Button", IDOK, L"OK");
  add_child(L"Button", IDCANCEL, L"Cancel");
  if (!(m_psh.dwFlags & PSH_NOAPPLYNOW)) add_child(L"Button", ID_APPLY_NOW, L"&Apply");
  if (m_psh.dwFlags & PSH_HASHELP) add_child(L"Button", IDHELP, L"Help");
  // The tab control and buttons are added after CreateModel has sent WM_CREATE, so this is the
  // first of the two messages at which a handler can find them.
  SendMessage(WM_INITDIALOG);
  return m_hWnd != nullptr;
}
