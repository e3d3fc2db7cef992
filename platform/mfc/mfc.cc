#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <set>

#include "platform/mfc/afxwin.h"
#include "platform/mfc/model.h"

namespace krvn::mfc {
namespace {

std::set<const ModelWindow*>& LiveWindows() {
  static auto* windows = new std::set<const ModelWindow*>();
  return *windows;
}

std::map<UINT, const DialogTemplate*>& Templates() {
  static auto* templates = new std::map<UINT, const DialogTemplate*>();
  return *templates;
}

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

WindowBackend* g_backend = nullptr;

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

}  // namespace

ModelWindow::ModelWindow() { LiveWindows().insert(this); }

ModelWindow::~ModelWindow() {
  LiveWindows().erase(this);
  if (temporary) temporary->m_hWnd = nullptr;
  children.clear();
  if (wnd != nullptr) wnd->m_hWnd = nullptr;
}

ModelWindow* ModelWindow::Child(int child_id) const {
  for (const auto& child : children) {
    if (child->id == child_id) return child.get();
  }
  return nullptr;
}

bool IsModelWindow(HWND window) {
  return LiveWindows().count(reinterpret_cast<const ModelWindow*>(window)) != 0;
}

void RegisterDialogTemplate(const DialogTemplate* dialog) { Templates()[dialog->id] = dialog; }

const DialogTemplate* FindDialogTemplate(UINT id) {
  auto it = Templates().find(id);
  return it == Templates().end() ? nullptr : it->second;
}

int HeadlessBackend::MessageBox(HWND, const std::wstring& text, const std::wstring& caption,
                                UINT type) {
  std::fprintf(stderr, "[%s] %s\n", Narrow(caption).c_str(), Narrow(text).c_str());
  switch (type & MB_TYPEMASK) {
    case MB_YESNO:
      return answer_ == IDYES ? IDYES : IDNO;
    case MB_OKCANCEL:
      return answer_ == IDCANCEL || answer_ == IDNO ? IDCANCEL : IDOK;
    default:
      return IDOK;
  }
}

INT_PTR HeadlessBackend::RunModal(CPropertySheet& sheet) {
  DispatchPostedMessages();
  return sheet.ModalEnded() ? sheet.ModalResult() : IDCANCEL;
}

WindowBackend& Backend() { return g_backend != nullptr ? *g_backend : Headless(); }
void SetBackend(WindowBackend* backend) { g_backend = backend; }
HeadlessBackend& Headless() {
  static HeadlessBackend backend;
  return backend;
}

int DispatchPostedMessages() {
  int count = 0;
  while (!Queue().empty()) {
    const Posted posted = Queue().front();
    Queue().pop_front();
    if (!IsModelWindow(posted.window)) continue;
    CWnd::FromHandle(posted.window)->SendMessage(posted.message, posted.wparam, posted.lparam);
    ++count;
  }
  return count;
}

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
  for (int i = 0; i < static_cast<int>(model->rows.size()); ++i) {
    list.SetItemState(i, i == item ? LVIS_SELECTED : 0, LVIS_SELECTED);
  }
  NMHDR header{list.m_hWnd, static_cast<UINT_PTR>(model->id), NM_CLICK};
  if (CWnd* parent = list.GetParent()) {
    parent->SendMessage(WM_NOTIFY, model->id, reinterpret_cast<LPARAM>(&header));
  }
  return true;
}

bool FireTimer(CWnd& window, UINT_PTR id) {
  ModelWindow* model = window.Model();
  if (model == nullptr || !model->timers.count(id)) return false;
  window.SendMessage(WM_TIMER, id, 0);
  return true;
}

}  // namespace krvn::mfc

using krvn::mfc::ModelWindow;

// ---- CCmdTarget, CWnd ------------------------------------------------------------------------

const AFX_MSGMAP* PASCAL CCmdTarget::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, AfxSig_end, nullptr}};
  static const AFX_MSGMAP map = {nullptr, &entries[0]};
  return &map;
}

CWnd::~CWnd() {
  if (m_hWnd == nullptr) return;
  if (owns_model_) {
    DestroyWindow();
  } else {
    Detach();
  }
}

CWnd* CWnd::FromHandle(HWND hwnd) {
  if (!krvn::mfc::IsModelWindow(hwnd)) return nullptr;
  auto* model = reinterpret_cast<ModelWindow*>(hwnd);
  if (model->wnd != nullptr) return model->wnd;
  if (!model->temporary) {
    model->temporary = std::make_unique<CWnd>();
    model->temporary->m_hWnd = hwnd;
  }
  return model->temporary.get();
}

BOOL CWnd::Attach(HWND hwnd) {
  if (m_hWnd != nullptr || !krvn::mfc::IsModelWindow(hwnd)) return FALSE;
  auto* model = reinterpret_cast<ModelWindow*>(hwnd);
  if (model->wnd != nullptr) return FALSE;
  model->wnd = this;
  m_hWnd = hwnd;
  return TRUE;
}

HWND CWnd::Detach() {
  HWND hwnd = m_hWnd;
  if (ModelWindow* model = Model(); model != nullptr && model->wnd == this) model->wnd = nullptr;
  m_hWnd = nullptr;
  owns_model_ = false;
  return hwnd;
}

BOOL CWnd::DestroyWindow() {
  ModelWindow* model = Model();
  if (model == nullptr) return FALSE;
  SendMessage(WM_DESTROY);
  // Every window below goes with it; their objects are detached by the model's destructor.
  if (model->parent != nullptr) {
    auto& siblings = model->parent->children;
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                  [&](const auto& child) { return child.get() == model; }),
                   siblings.end());
  } else {
    delete model;
  }
  m_hWnd = nullptr;
  owns_model_ = false;
  return TRUE;
}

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
    for (const auto& c : dialog->controls) {
      auto child = std::make_unique<ModelWindow>();
      child->class_name = c.class_name;
      child->id = c.id;
      child->text = c.text != nullptr ? c.text : L"";
      child->style = c.style;
      child->visible = (c.style & WS_VISIBLE) != 0;
      child->enabled = (c.style & WS_DISABLED) == 0;
      child->rect = RECT{c.x, c.y, c.x + c.cx, c.y + c.cy};
      child->parent = model;
      model->children.push_back(std::move(child));
    }
  }
  if (parent != nullptr) {
    parent->children.push_back(std::move(owned));
  } else {
    owns_model_ = true;
    owned.release();
  }
  model->wnd = this;
  m_hWnd = model->Handle();
  CREATESTRUCTW create{};
  create.hwndParent = parent != nullptr ? parent->Handle() : nullptr;
  create.lpszName = model->text.c_str();
  create.lpszClass = model->class_name.c_str();
  if (SendMessage(WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
    DestroyWindow();
    return false;
  }
  return true;
}

CWnd* CWnd::GetDlgItem(int id) const {
  ModelWindow* model = Model();
  ModelWindow* child = model != nullptr ? model->Child(id) : nullptr;
  return child != nullptr ? FromHandle(child->Handle()) : nullptr;
}

int CWnd::GetDlgCtrlID() const { return Model() != nullptr ? Model()->id : 0; }

CWnd* CWnd::GetParent() const {
  ModelWindow* model = Model();
  return model != nullptr && model->parent != nullptr ? FromHandle(model->parent->Handle())
                                                      : nullptr;
}

void CWnd::SetWindowText(LPCWSTR text) {
  if (ModelWindow* model = Model()) model->text = text != nullptr ? text : L"";
}

void CWnd::GetWindowText(CString& text) const {
  text = Model() != nullptr ? CString(Model()->text) : CString();
}

int CWnd::GetWindowTextLength() const {
  return Model() != nullptr ? static_cast<int>(Model()->text.size()) : 0;
}

void CWnd::SetDlgItemText(int id, LPCWSTR text) {
  if (CWnd* item = GetDlgItem(id)) item->SetWindowText(text);
}

BOOL CWnd::EnableWindow(BOOL enable) {
  ModelWindow* model = Model();
  if (model == nullptr) return FALSE;
  const BOOL was_disabled = !model->enabled;
  model->enabled = enable != FALSE;
  return was_disabled;
}

BOOL CWnd::IsWindowEnabled() const { return Model() != nullptr && Model()->enabled; }

BOOL CWnd::ShowWindow(int command) {
  ModelWindow* model = Model();
  if (model == nullptr) return FALSE;
  const BOOL was_visible = model->visible;
  model->visible = command != SW_HIDE;
  return was_visible;
}

BOOL CWnd::IsWindowVisible() const { return Model() != nullptr && Model()->visible; }

HICON CWnd::SetIcon(HICON icon, BOOL big) {
  ModelWindow* model = Model();
  if (model == nullptr) return nullptr;
  HICON previous = model->icons[big ? 1 : 0];
  model->icons[big ? 1 : 0] = icon;
  return previous;
}

HICON CWnd::GetIcon(BOOL big) const {
  return Model() != nullptr ? Model()->icons[big ? 1 : 0] : nullptr;
}

int CWnd::MessageBox(LPCWSTR text, LPCWSTR caption, UINT type) {
  return krvn::mfc::Backend().MessageBox(m_hWnd, text != nullptr ? text : L"",
                                         caption != nullptr ? caption : AfxGetAppName(), type);
}

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse, void(CALLBACK*)(HWND, UINT, UINT_PTR, DWORD)) {
  ModelWindow* model = Model();
  if (model == nullptr || id == 0) return 0;
  model->timers[id] = elapse;
  return id;
}

BOOL CWnd::KillTimer(UINT_PTR id) {
  ModelWindow* model = Model();
  return model != nullptr && model->timers.erase(id) != 0;
}

BOOL CWnd::PostMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  if (Model() == nullptr) return FALSE;
  krvn::mfc::Queue().push_back({m_hWnd, message, wparam, lparam});
  return TRUE;
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  if (Model() == nullptr) return 0;
  return WindowProc(message, wparam, lparam);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  LRESULT result = 0;
  if (!OnWndMsg(message, wparam, lparam, &result)) result = DefWindowProc(message, wparam, lparam);
  return result;
}

LRESULT CWnd::DefWindowProc(UINT, WPARAM, LPARAM) { return 0; }

const AFX_MSGMAP_ENTRY* CWnd::FindEntry(UINT message, UINT code, UINT id) const {
  for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr;
       map = map->pfnGetBaseMap != nullptr ? map->pfnGetBaseMap() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->nSig != AfxSig_end; ++e) {
      if (e->nMessage != message) continue;
      if (message == WM_COMMAND || message == WM_NOTIFY) {
        if (e->nCode == code && id >= e->nID && id <= e->nLastID) return e;
      } else {
        return e;
      }
    }
  }
  return nullptr;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  if (message == WM_COMMAND) return OnCommand(wparam, lparam);
  if (message == WM_NOTIFY) return OnNotify(wparam, lparam, result);
  const AFX_MSGMAP_ENTRY* e = FindEntry(message, 0, 0);
  if (e == nullptr) return FALSE;
  switch (e->nSig) {
    case AfxSig_create:
      *result = (this->*AfxFromPmsg<int (CWnd::*)(LPCREATESTRUCT)>(e->pfn))(
          reinterpret_cast<LPCREATESTRUCT>(lparam));
      return TRUE;
    case AfxSig_timer:
      (this->*AfxFromPmsg<void (CWnd::*)(UINT_PTR)>(e->pfn))(static_cast<UINT_PTR>(wparam));
      return TRUE;
    case AfxSig_message:
      *result = (this->*AfxFromPmsg<LRESULT (CWnd::*)(WPARAM, LPARAM)>(e->pfn))(wparam, lparam);
      return TRUE;
    default:
      return FALSE;
  }
}

BOOL CWnd::OnCommand(WPARAM wparam, LPARAM) {
  const AFX_MSGMAP_ENTRY* e = FindEntry(WM_COMMAND, HIWORD(wparam), LOWORD(wparam));
  if (e == nullptr || e->nSig != AfxSig_cmd) return FALSE;
  (this->*(e->pfn))();
  return TRUE;
}

BOOL CWnd::OnNotify(WPARAM, LPARAM lparam, LRESULT* result) {
  const auto* header = reinterpret_cast<const NMHDR*>(lparam);
  if (header == nullptr) return FALSE;
  const AFX_MSGMAP_ENTRY* e = FindEntry(WM_NOTIFY, header->code, static_cast<UINT>(header->idFrom));
  if (e == nullptr || e->nSig != AfxSig_notify) return FALSE;
  (this->*AfxFromPmsg<void (CCmdTarget::*)(NMHDR*, LRESULT*)>(e->pfn))(const_cast<NMHDR*>(header),
                                                                       result);
  return TRUE;
}

int CWnd::OnCreate(LPCREATESTRUCT) { return 0; }
void CWnd::OnTimer(UINT_PTR) {}

// ---- Controls --------------------------------------------------------------------------------

int CTabCtrl::GetItemCount() const {
  return Model() != nullptr ? static_cast<int>(Model()->tabs.size()) : 0;
}

BOOL CTabCtrl::SetItem(int item, TCITEMW* tab) {
  ModelWindow* model = Model();
  if (model == nullptr || tab == nullptr || item < 0 || item >= GetItemCount()) return FALSE;
  if ((tab->mask & TCIF_TEXT) && tab->pszText != nullptr) model->tabs[item] = tab->pszText;
  return TRUE;
}

BOOL CTabCtrl::GetItem(int item, TCITEMW* tab) const {
  ModelWindow* model = Model();
  if (model == nullptr || tab == nullptr || item < 0 || item >= GetItemCount()) return FALSE;
  if ((tab->mask & TCIF_TEXT) && tab->pszText != nullptr && tab->cchTextMax > 0) {
    const std::wstring& text = model->tabs[item];
    const size_t n = std::min(text.size(), static_cast<size_t>(tab->cchTextMax - 1));
    text.copy(tab->pszText, n);
    tab->pszText[n] = L'\0';
  }
  return TRUE;
}

int CListCtrl::InsertColumn(int column, LPCWSTR heading, int format, int width, int) {
  ModelWindow* model = Model();
  if (model == nullptr || column < 0) return -1;
  column = std::min(column, static_cast<int>(model->columns.size()));
  model->columns.insert(model->columns.begin() + column,
                        krvn::mfc::ListColumn{heading != nullptr ? heading : L"", format, width});
  for (auto& row : model->rows) {
    if (static_cast<int>(row.cells.size()) > column) {
      row.cells.insert(row.cells.begin() + column, L"");
    }
  }
  return column;
}

int CListCtrl::GetColumnCount() const {
  return Model() != nullptr ? static_cast<int>(Model()->columns.size()) : 0;
}

int CListCtrl::InsertItem(int item, LPCWSTR text) {
  ModelWindow* model = Model();
  if (model == nullptr || item < 0) return -1;
  item = std::min(item, static_cast<int>(model->rows.size()));
  krvn::mfc::ListRow row;
  row.cells.assign(std::max<size_t>(1, model->columns.size()), L"");
  row.cells[0] = text != nullptr ? text : L"";
  model->rows.insert(model->rows.begin() + item, std::move(row));
  return item;
}

BOOL CListCtrl::SetItemText(int item, int sub_item, LPCWSTR text) {
  ModelWindow* model = Model();
  if (model == nullptr || item < 0 || item >= GetItemCount() || sub_item < 0) return FALSE;
  auto& cells = model->rows[item].cells;
  if (sub_item >= static_cast<int>(cells.size())) {
    if (sub_item >= std::max(1, GetColumnCount())) return FALSE;
    cells.resize(sub_item + 1);
  }
  cells[sub_item] = text != nullptr ? text : L"";
  return TRUE;
}

CString CListCtrl::GetItemText(int item, int sub_item) const {
  ModelWindow* model = Model();
  if (model == nullptr || item < 0 || item >= GetItemCount() || sub_item < 0 ||
      sub_item >= static_cast<int>(model->rows[item].cells.size())) {
    return CString();
  }
  return CString(model->rows[item].cells[sub_item]);
}

int CListCtrl::GetItemCount() const {
  return Model() != nullptr ? static_cast<int>(Model()->rows.size()) : 0;
}

BOOL CListCtrl::DeleteAllItems() {
  if (Model() == nullptr) return FALSE;
  Model()->rows.clear();
  return TRUE;
}

DWORD CListCtrl::GetExtendedStyle() const { return Model() != nullptr ? Model()->ex_style : 0; }

DWORD CListCtrl::SetExtendedStyle(DWORD ex_style) {
  if (Model() == nullptr) return 0;
  const DWORD previous = Model()->ex_style;
  Model()->ex_style = ex_style;
  return previous;
}

BOOL CListCtrl::SetCheck(int item, BOOL check) {
  ModelWindow* model = Model();
  if (model == nullptr || item < 0 || item >= GetItemCount()) return FALSE;
  auto& row = model->rows[item];
  const UINT old_state = INDEXTOSTATEIMAGEMASK(row.checked ? 2 : 1);
  row.checked = check != FALSE;
  NMLISTVIEW change{};
  change.hdr = NMHDR{m_hWnd, static_cast<UINT_PTR>(model->id), LVN_ITEMCHANGED};
  change.iItem = item;
  change.uChanged = LVIF_STATE;
  change.uOldState = old_state;
  change.uNewState = INDEXTOSTATEIMAGEMASK(row.checked ? 2 : 1);
  if (CWnd* parent = GetParent()) {
    parent->SendMessage(WM_NOTIFY, model->id, reinterpret_cast<LPARAM>(&change));
  }
  return TRUE;
}

BOOL CListCtrl::GetCheck(int item) const {
  return item >= 0 && item < GetItemCount() && Model()->rows[item].checked;
}

BOOL CListCtrl::SetItemState(int item, UINT state, UINT mask) {
  if (item < 0 || item >= GetItemCount()) return FALSE;
  auto& row = Model()->rows[item];
  if (mask & LVIS_SELECTED) row.selected = (state & LVIS_SELECTED) != 0;
  if (mask & LVIS_STATEIMAGEMASK)
    row.checked = (state & LVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2);
  return TRUE;
}

UINT CListCtrl::GetItemState(int item, UINT mask) const {
  if (item < 0 || item >= GetItemCount()) return 0;
  const auto& row = Model()->rows[item];
  UINT state = (row.selected ? LVIS_SELECTED : 0) | INDEXTOSTATEIMAGEMASK(row.checked ? 2 : 1);
  return state & mask;
}

// A position is the selected row's index plus one, so that null means "none".
POSITION CListCtrl::GetFirstSelectedItemPosition() const {
  for (int i = 0; i < GetItemCount(); ++i) {
    if (Model()->rows[i].selected) return reinterpret_cast<POSITION>(static_cast<uintptr_t>(i + 1));
  }
  return nullptr;
}

int CListCtrl::GetNextSelectedItem(POSITION& position) const {
  const int item = static_cast<int>(reinterpret_cast<uintptr_t>(position)) - 1;
  position = nullptr;
  for (int i = item + 1; i < GetItemCount(); ++i) {
    if (Model()->rows[i].selected) {
      position = reinterpret_cast<POSITION>(static_cast<uintptr_t>(i + 1));
      break;
    }
  }
  return item;
}

void AFXAPI DDX_Control(CDataExchange* dx, int id, CWnd& control) {
  if (control.m_hWnd != nullptr || dx == nullptr || dx->m_pDlgWnd == nullptr) return;
  ModelWindow* dialog = dx->m_pDlgWnd->Model();
  ModelWindow* child = dialog != nullptr ? dialog->Child(id) : nullptr;
  if (child == nullptr) return;
  child->temporary.reset();
  control.Attach(child->Handle());
}

// ---- Dialogs ---------------------------------------------------------------------------------

CDialog::CDialog(UINT template_id, CWnd* parent)
    : m_nIDTemplate(template_id), m_pParentWnd(parent) {}

BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}

BOOL CDialog::UpdateData(BOOL save) {
  CDataExchange dx(this, save);
  DoDataExchange(&dx);
  return TRUE;
}

void CDialog::EndDialog(int) {}

BOOL CDialog::OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  if (message == WM_INITDIALOG) {
    *result = OnInitDialog();
    return TRUE;
  }
  return CWnd::OnWndMsg(message, wparam, lparam, result);
}

bool CDialog::CreateDialogModel(ModelWindow* parent) {
  const krvn::mfc::DialogTemplate* dialog = krvn::mfc::FindDialogTemplate(m_nIDTemplate);
  if (!CreateModel(parent, dialog, L"#32770", dialog != nullptr ? dialog->caption : nullptr, 0)) {
    return false;
  }
  SendMessage(WM_INITDIALOG);
  return m_hWnd != nullptr;
}

CPropertyPage::CPropertyPage(UINT template_id, UINT) : CDialog(template_id), m_psp{} {
  m_psp.dwSize = sizeof(m_psp);
  m_psp.pszTemplate = MAKEINTRESOURCEW(template_id);
}

CPropertySheet::CPropertySheet(LPCWSTR caption, CWnd* parent, UINT select_page)
    : m_psh{}, caption_(caption != nullptr ? caption : L"") {
  m_psh.dwSize = sizeof(m_psh);
  m_psh.hwndParent = parent != nullptr ? parent->m_hWnd : nullptr;
  m_psh.pszCaption = caption_.c_str();
  m_psh.nStartPage = select_page;
  active_ = static_cast<int>(select_page);
}

CPropertySheet::~CPropertySheet() {
  if (m_hWnd != nullptr) DestroyWindow();
  delete tab_;
}

void CPropertySheet::AddPage(CPropertyPage* page) {
  pages_.push_back(page);
  m_psh.nPages = static_cast<UINT>(pages_.size());
  if (tab_ != nullptr) tab_->Model()->tabs.push_back(L"");
}

CPropertyPage* CPropertySheet::GetPage(int index) const {
  return index >= 0 && index < GetPageCount() ? pages_[index] : nullptr;
}

BOOL CPropertySheet::SetActivePage(int index) {
  if (index < 0 || index >= GetPageCount()) return FALSE;
  if (m_hWnd != nullptr) {
    if (CPropertyPage* old = GetPage(active_); old != nullptr && old->m_hWnd != nullptr) {
      old->ShowWindow(SW_HIDE);
    }
    CPropertyPage* page = pages_[index];
    if (page->m_hWnd == nullptr && !page->CreateDialogModel(Model())) return FALSE;
    page->ShowWindow(SW_SHOW);
  }
  active_ = index;
  return TRUE;
}

void CPropertySheet::SetTitle(LPCWSTR title) {
  caption_ = title != nullptr ? title : L"";
  SetWindowText(caption_.c_str());
}

CTabCtrl* CPropertySheet::GetTabControl() const { return tab_; }

BOOL CPropertySheet::Create(CWnd*) {
  if (m_hWnd != nullptr) return FALSE;
  modal_ended_ = false;
  if (!CreateModel(nullptr, nullptr, L"#32770", caption_.c_str(), 0)) return FALSE;
  ModelWindow* sheet = Model();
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
    tab->tabs.push_back(dialog != nullptr && dialog->caption != nullptr ? dialog->caption : L"");
  }
  delete tab_;
  tab_ = new CTabCtrl();
  tab_->Attach(tab->Handle());
  add_child(L"Button", IDOK, L"OK");
  add_child(L"Button", IDCANCEL, L"Cancel");
  if (!(m_psh.dwFlags & PSH_NOAPPLYNOW)) add_child(L"Button", ID_APPLY_NOW, L"&Apply");
  if (m_psh.dwFlags & PSH_HASHELP) add_child(L"Button", IDHELP, L"Help");
  SendMessage(WM_INITDIALOG);
  return m_hWnd != nullptr;
}

INT_PTR CPropertySheet::DoModal() {
  if (!Create()) return -1;
  const INT_PTR result = krvn::mfc::Backend().RunModal(*this);
  DestroyWindow();
  delete tab_;
  tab_ = nullptr;
  return result;
}

// The platform's sheet creates the active page while it initialises, before the derived
// sheet's own OnInitDialog goes on.
BOOL CPropertySheet::OnInitDialog() {
  const int start = active_;
  active_ = -1;
  if (!SetActivePage(start)) active_ = start;
  return TRUE;
}

BOOL CPropertySheet::OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  if (message == WM_INITDIALOG) {
    *result = OnInitDialog();
    return TRUE;
  }
  return CWnd::OnWndMsg(message, wparam, lparam, result);
}

LRESULT CPropertySheet::DefWindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COMMAND && HIWORD(wparam) == BN_CLICKED &&
      (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL)) {
    modal_result_ = LOWORD(wparam);
    modal_ended_ = true;
    return 0;
  }
  return CWnd::DefWindowProc(message, wparam, lparam);
}

// ---- Application -----------------------------------------------------------------------------

namespace {
CWinApp* g_app = nullptr;
}

CWinApp::CWinApp(LPCWSTR app_name) : m_pszAppName(app_name) { g_app = this; }
CWinApp::~CWinApp() {
  if (g_app == this) g_app = nullptr;
}
BOOL CWinApp::InitInstance() { return TRUE; }
int CWinApp::ExitInstance() { return 0; }
HICON CWinApp::LoadIcon(UINT id) const {
  // Icons are resources of the real windowing backend; the model only needs a distinct handle.
  return reinterpret_cast<HICON>(static_cast<uintptr_t>(id));
}

CWinApp* AFXAPI AfxGetApp() { return g_app; }
LPCWSTR AFXAPI AfxGetAppName() {
  return g_app != nullptr && g_app->m_pszAppName != nullptr ? g_app->m_pszAppName : L"";
}
void AFXAPI AfxEnableControlContainer() {}
