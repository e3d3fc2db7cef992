// The MFC classes over the window operations of window_system.h: message maps and routing,
// data exchange, dialogs, property sheets, controls and the application object. What is
// particular to model windows (how they are made from templates) lives in model.cc, what is
// particular to the platform's windows in native_win32.cc.
#include <algorithm>

#include "platform/mfc/afxwin.h"
#include "platform/mfc/model.h"
#include "platform/mfc/window_system.h"

namespace krvn::mfc {

// The side is chosen for each call by what the handle is, so model windows and platform windows
// can be in use together. Whatever is not a model window goes to the platform's side, so the CWnd
// methods test for a null handle before they come here.
WindowSystem& WindowsOf(HWND window) {
  return IsModelWindow(window) ? ModelWindows() : NativeWindows();
}

}  // namespace krvn::mfc

using krvn::mfc::ModelWindow;
using krvn::mfc::WindowsOf;

namespace {

// The message being handled, for CWnd::Default.
struct CurrentMessage {
  UINT message = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
};
// One copy per thread. CWnd::WindowProc fills it for the time of one message and then puts the
// outer message back.
thread_local CurrentMessage g_current;

}  // namespace

// ---- CCmdTarget, CWnd ------------------------------------------------------------------------

const AFX_MSGMAP* PASCAL CCmdTarget::GetThisMessageMap() {
  // The root of the map chain: a lone terminator entry and no function for a base map, so the walk
  // in FindEntry ends here.
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, AfxSig_end, nullptr}};
  static const AFX_MSGMAP map = {nullptr, &entries[0]};
  return &map;
}

// With owns_model_ set the window goes down with its object; an object that was merely attached,
// as DDX_Control does it, lets go and leaves the window alive. The derived parts are already gone
// at this point, so their overrides no longer take part.
CWnd::~CWnd() {
  if (m_hWnd == nullptr) return;
  if (owns_model_) {
    DestroyWindow();
  } else {
    Detach();
  }
}

// The handle of a model window is the address of its ModelWindow, so a cast is enough. A null
// result means "no window" or "a platform window", which callers such as SetActivePage have to
// tell apart by m_hWnd.
ModelWindow* CWnd::Model() const {
  return krvn::mfc::IsModelWindow(m_hWnd) ? reinterpret_cast<ModelWindow*>(m_hWnd) : nullptr;
}

CWnd* CWnd::FromHandle(HWND hwnd) {
  return hwnd != nullptr ? WindowsOf(hwnd).FromHandle(hwnd) : nullptr;
}

// The window system must accept the pairing before m_hWnd is set, so a refused attach leaves the
// object unchanged. An object that already has a window has to be detached before it can take
// another.
BOOL CWnd::Attach(HWND hwnd) {
  if (m_hWnd != nullptr || hwnd == nullptr || !WindowsOf(hwnd).Attach(hwnd, this)) return FALSE;
  m_hWnd = hwnd;
  return TRUE;
}

// Only the link is cut; the window lives on. With owns_model_ cleared, destroying the window is up
// to whoever takes the returned handle.
HWND CWnd::Detach() {
  HWND hwnd = m_hWnd;
  if (hwnd != nullptr) WindowsOf(hwnd).Detach(hwnd, this);
  m_hWnd = nullptr;
  owns_model_ = false;
  return hwnd;
}

BOOL CWnd::DestroyWindow() {
  if (m_hWnd == nullptr) return FALSE;
  const BOOL destroyed = WindowsOf(m_hWnd).Destroy(m_hWnd);
  // A destroyed window detaches its object; one that could not be destroyed keeps it.
  if (destroyed) {
    m_hWnd = nullptr;
    owns_model_ = false;
  }
  return destroyed;
}

CWnd* CWnd::GetDlgItem(int id) const {
  return m_hWnd != nullptr ? FromHandle(WindowsOf(m_hWnd).GetDlgItem(m_hWnd, id)) : nullptr;
}

int CWnd::GetDlgCtrlID() const {
  return m_hWnd != nullptr ? WindowsOf(m_hWnd).GetDlgCtrlID(m_hWnd) : 0;
}

CWnd* CWnd::GetParent() const {
  return m_hWnd != nullptr ? FromHandle(WindowsOf(m_hWnd).GetParent(m_hWnd)) : nullptr;
}

void CWnd::SetWindowText(LPCWSTR text) {
  if (m_hWnd != nullptr) WindowsOf(m_hWnd).SetText(m_hWnd, text != nullptr ? text : L"");
}

void CWnd::GetWindowText(CString& text) const {
  text = m_hWnd != nullptr ? CString(WindowsOf(m_hWnd).GetText(m_hWnd)) : CString();
}

int CWnd::GetWindowTextLength() const {
  return m_hWnd != nullptr ? static_cast<int>(WindowsOf(m_hWnd).GetText(m_hWnd).size()) : 0;
}

void CWnd::SetDlgItemText(int id, LPCWSTR text) {
  if (CWnd* item = GetDlgItem(id)) item->SetWindowText(text);
}

BOOL CWnd::EnableWindow(BOOL enable) {
  return m_hWnd != nullptr ? WindowsOf(m_hWnd).Enable(m_hWnd, enable) : FALSE;
}

BOOL CWnd::IsWindowEnabled() const {
  return m_hWnd != nullptr && WindowsOf(m_hWnd).IsEnabled(m_hWnd);
}

BOOL CWnd::ShowWindow(int command) {
  return m_hWnd != nullptr ? WindowsOf(m_hWnd).Show(m_hWnd, command) : FALSE;
}

BOOL CWnd::IsWindowVisible() const {
  return m_hWnd != nullptr && WindowsOf(m_hWnd).IsVisible(m_hWnd);
}

HICON CWnd::SetIcon(HICON icon, BOOL big) {
  return m_hWnd != nullptr ? WindowsOf(m_hWnd).SetIcon(m_hWnd, icon, big) : nullptr;
}

HICON CWnd::GetIcon(BOOL big) const {
  return m_hWnd != nullptr ? WindowsOf(m_hWnd).GetIcon(m_hWnd, big) : nullptr;
}

// This asks the backend and not the window system, so it works without a window too: the owner is
// then null. A null caption becomes the application's name, which is empty when there is no
// application object.
int CWnd::MessageBox(LPCWSTR text, LPCWSTR caption, UINT type) {
  return krvn::mfc::Backend().MessageBox(m_hWnd, text != nullptr ? text : L"",
                                         caption != nullptr ? caption : AfxGetAppName(), type);
}

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse, void(CALLBACK*)(HWND, UINT, UINT_PTR, DWORD)) {
  // Without a window the platform would make a thread timer instead; a CWnd never asks that.
  if (m_hWnd == nullptr || id == 0) return 0;
  return WindowsOf(m_hWnd).SetTimer(m_hWnd, id, elapse);
}

BOOL CWnd::KillTimer(UINT_PTR id) {
  return m_hWnd != nullptr && WindowsOf(m_hWnd).KillTimer(m_hWnd, id);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  // A null window would post to the thread instead.
  return m_hWnd != nullptr && WindowsOf(m_hWnd).Post(m_hWnd, message, wparam, lparam);
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  return m_hWnd != nullptr ? WindowsOf(m_hWnd).Send(m_hWnd, message, wparam, lparam) : 0;
}

// Handlers may cause further messages before they return: a timer handler that switches pages sets
// off the new page's WM_INITDIALOG. The outer message is therefore saved and restored, so that
// Default() called after such a nested message still repeats the timer's. A handler that sets no
// result leaves 0.
LRESULT CWnd::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  const CurrentMessage outer = g_current;
  g_current = CurrentMessage{message, wparam, lparam};
  LRESULT result = 0;
  if (!OnWndMsg(message, wparam, lparam, &result)) result = DefWindowProc(message, wparam, lparam);
  g_current = outer;
  return result;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  return m_hWnd != nullptr ? WindowsOf(m_hWnd).Default(m_hWnd, message, wparam, lparam) : 0;
}

// Repeats the message with the parameters it arrived with; a handler that changed its own copies
// does not affect this. It calls DefWindowProc and not the window system, so an override such as
// the property sheet's has its say.
LRESULT CWnd::Default() {
  return DefWindowProc(g_current.message, g_current.wparam, g_current.lparam);
}

// Searches the most derived map first and then its bases, and within a map the first match wins,
// so a derived entry hides a base one. Commands and notifications must also match the code and lie
// in the id range, both ends included: 10 to 12 takes 11 but not 13. Other messages match by
// number alone.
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

// TRUE means that a handler ran and the default must not. The entry's signature tells which type
// the stored member pointer is cast back to, so it has to agree with the handler's real type; a
// signature not listed here counts as unhandled.
BOOL CWnd::OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  if (message == WM_COMMAND) return OnCommand(wparam, lparam);
  if (message == WM_NOTIFY) return OnNotify(wparam, lparam, result);
  const AFX_MSGMAP_ENTRY* e = FindEntry(message, 0, 0);
  if (e == nullptr) return FALSE;
  switch (e->nSig) {
    // The handler's int becomes the message's result; -1 makes the creation fail.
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

// The high word carries the notification code and the low word the control's id: a click
// (BN_CLICKED is 0) on button 11 arrives as 11. TRUE without a result leaves WindowProc's 0 as the
// answer.
BOOL CWnd::OnCommand(WPARAM wparam, LPARAM) {
  const AFX_MSGMAP_ENTRY* e = FindEntry(WM_COMMAND, HIWORD(wparam), LOWORD(wparam));
  if (e == nullptr || e->nSig != AfxSig_cmd) return FALSE;
  (this->*(e->pfn))();
  return TRUE;
}

// The sender's id and code are read from the header, not from wparam. The handler gets the result
// pointer and may leave it alone, which keeps the 0 set by WindowProc.
BOOL CWnd::OnNotify(WPARAM, LPARAM lparam, LRESULT* result) {
  const auto* header = reinterpret_cast<const NMHDR*>(lparam);
  if (header == nullptr) return FALSE;
  const AFX_MSGMAP_ENTRY* e = FindEntry(WM_NOTIFY, header->code, static_cast<UINT>(header->idFrom));
  if (e == nullptr || e->nSig != AfxSig_notify) return FALSE;
  (this->*AfxFromPmsg<void (CCmdTarget::*)(NMHDR*, LRESULT*)>(e->pfn))(const_cast<NMHDR*>(header),
                                                                       result);
  return TRUE;
}

// Both rely on the message being handled at the moment, so a derived handler may call them from
// inside its own WM_CREATE or WM_TIMER, but a call from elsewhere would repeat some other message.
int CWnd::OnCreate(LPCREATESTRUCT) { return static_cast<int>(Default()); }
void CWnd::OnTimer(UINT_PTR) { Default(); }

// ---- Controls --------------------------------------------------------------------------------

int CTabCtrl::GetItemCount() const {
  return m_hWnd != nullptr ? WindowsOf(m_hWnd).TabCount(m_hWnd) : 0;
}

BOOL CTabCtrl::SetItem(int item, TCITEMW* tab) {
  if (m_hWnd == nullptr || tab == nullptr) return FALSE;
  return WindowsOf(m_hWnd).SetTab(m_hWnd, item, tab);
}

BOOL CTabCtrl::GetItem(int item, TCITEMW* tab) const {
  if (m_hWnd == nullptr || tab == nullptr) return FALSE;
  return WindowsOf(m_hWnd).GetTab(m_hWnd, item, tab);
}

int CListCtrl::InsertColumn(int column, LPCWSTR heading, int format, int width, int sub_item) {
  if (m_hWnd == nullptr || column < 0) return -1;
  return WindowsOf(m_hWnd).InsertColumn(m_hWnd, column, heading != nullptr ? heading : L"", format,
                                        width, sub_item);
}

int CListCtrl::GetColumnCount() const {
  return m_hWnd != nullptr ? WindowsOf(m_hWnd).ColumnCount(m_hWnd) : 0;
}

// Only a negative index is stopped here; one past the last row is left to the window system. The
// result is the window system's, or -1.
int CListCtrl::InsertItem(int item, LPCWSTR text) {
  if (m_hWnd == nullptr || item < 0) return -1;
  return WindowsOf(m_hWnd).InsertItem(m_hWnd, item, text != nullptr ? text : L"");
}

// The row must exist already, so InsertItem comes first. The upper bound of sub_item is not
// checked here.
BOOL CListCtrl::SetItemText(int item, int sub_item, LPCWSTR text) {
  if (m_hWnd == nullptr || item < 0 || item >= GetItemCount() || sub_item < 0) return FALSE;
  return WindowsOf(m_hWnd).SetItemText(m_hWnd, item, sub_item, text != nullptr ? text : L"");
}

CString CListCtrl::GetItemText(int item, int sub_item) const {
  if (m_hWnd == nullptr || item < 0 || item >= GetItemCount() || sub_item < 0) return CString();
  return CString(WindowsOf(m_hWnd).GetItemText(m_hWnd, item, sub_item));
}

int CListCtrl::GetItemCount() const {
  return m_hWnd != nullptr ? WindowsOf(m_hWnd).ItemCount(m_hWnd) : 0;
}

BOOL CListCtrl::DeleteAllItems() {
  return m_hWnd != nullptr && WindowsOf(m_hWnd).DeleteAllItems(m_hWnd);
}

DWORD CListCtrl::GetExtendedStyle() const {
  return m_hWnd != nullptr ? WindowsOf(m_hWnd).GetExtendedStyle(m_hWnd) : 0;
}

DWORD CListCtrl::SetExtendedStyle(DWORD ex_style) {
  return m_hWnd != nullptr ? WindowsOf(m_hWnd).SetExtendedStyle(m_hWnd, ex_style) : 0;
}

BOOL CListCtrl::SetCheck(int item, BOOL check) {
  if (m_hWnd == nullptr || item < 0 || item >= GetItemCount()) return FALSE;
  return WindowsOf(m_hWnd).SetCheck(m_hWnd, item, check);
}

BOOL CListCtrl::GetCheck(int item) const {
  if (m_hWnd == nullptr || item < 0 || item >= GetItemCount()) return FALSE;
  // A check box is kept as a state image index in bits 12 to 15 of the item state: 1 is unchecked,
  // 2 checked, so a checked row reads 0x2000. A row with no check box reads 0 and counts as
  // unchecked.
  return WindowsOf(m_hWnd).GetItemState(m_hWnd, item, LVIS_STATEIMAGEMASK) ==
         INDEXTOSTATEIMAGEMASK(2);
}

BOOL CListCtrl::SetItemState(int item, UINT state, UINT mask) {
  if (m_hWnd == nullptr || item < 0 || item >= GetItemCount()) return FALSE;
  return WindowsOf(m_hWnd).SetItemState(m_hWnd, item, state, mask);
}

UINT CListCtrl::GetItemState(int item, UINT mask) const {
  if (m_hWnd == nullptr || item < 0 || item >= GetItemCount()) return 0;
  return WindowsOf(m_hWnd).GetItemState(m_hWnd, item, mask);
}

// A position is the selected row's index plus one, so that null means "none".
POSITION CListCtrl::GetFirstSelectedItemPosition() const {
  // Starting from -1 lets the search include row 0.
  const int item = m_hWnd != nullptr ? WindowsOf(m_hWnd).NextSelected(m_hWnd, -1) : -1;
  return item < 0 ? nullptr : reinterpret_cast<POSITION>(static_cast<uintptr_t>(item + 1));
}

// Returns the row held in `position` and moves it on. With rows 0 and 3 selected the first
// position is 1; the first call returns 0 and leaves 4, the second returns 3 and leaves null. Test
// for null before each call: a null position yields -1, which is no row.
int CListCtrl::GetNextSelectedItem(POSITION& position) const {
  const int item = static_cast<int>(reinterpret_cast<uintptr_t>(position)) - 1;
  const int next = m_hWnd != nullptr ? WindowsOf(m_hWnd).NextSelected(m_hWnd, item) : -1;
  position = next < 0 ? nullptr : reinterpret_cast<POSITION>(static_cast<uintptr_t>(next + 1));
  return item;
}

// Runs on each data exchange, but binds just once: a control that has a window is left alone, so
// UpdateData can be repeated. An id that the dialog does not have leaves the member unbound
// without an error.
void AFXAPI DDX_Control(CDataExchange* dx, int id, CWnd& control) {
  if (control.m_hWnd != nullptr || dx == nullptr || dx->m_pDlgWnd == nullptr) return;
  HWND dialog = dx->m_pDlgWnd->m_hWnd;
  if (dialog == nullptr) return;
  if (HWND child = WindowsOf(dialog).GetDlgItem(dialog, id)) control.Attach(child);
}

// ---- Dialogs ---------------------------------------------------------------------------------

CDialog::CDialog(UINT template_id, CWnd* parent)
    : m_nIDTemplate(template_id), m_pParentWnd(parent) {}

// The first exchange is what binds the control members, so an override must call this before it
// touches them.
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

void CDialog::MapDialogRect(LPRECT rect) const {
  if (m_hWnd != nullptr) WindowsOf(m_hWnd).MapDialogRect(m_hWnd, rect);
}

// WM_INITDIALOG goes straight to the virtual method, ahead of the message map, so an entry for it
// in a map is not looked at.
BOOL CDialog::OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  if (message == WM_INITDIALOG) {
    *result = OnInitDialog();
    return TRUE;
  }
  return CWnd::OnWndMsg(message, wparam, lparam, result);
}

CPropertyPage::CPropertyPage(UINT template_id, UINT) : CDialog(template_id), m_psp{} {
  m_psp.dwSize = sizeof(m_psp);
  // This is the id packed into a pointer, not the address of a string, and must not be read
  // through.
  m_psp.pszTemplate = MAKEINTRESOURCEW(template_id);
}

CPropertySheet::CPropertySheet(LPCWSTR caption, CWnd* parent, UINT select_page)
    : m_psh{}, caption_(caption != nullptr ? caption : L"") {
  m_psh.dwSize = sizeof(m_psh);
  m_psh.hwndParent = parent != nullptr ? parent->m_hWnd : nullptr;
  // Points into caption_ itself, so each change of caption_ has to set it again, as SetTitle does.
  m_psh.pszCaption = caption_.c_str();
  m_psh.nStartPage = select_page;
  // No page exists yet, so the index is unchecked; SetActivePage tests it when the sheet
  // initialises.
  active_ = static_cast<int>(select_page);
}

// The window is destroyed here and not left to ~CWnd, while the sheet's own overrides and members
// are still there. The tab wrapper goes last; it does not own the tab's window.
CPropertySheet::~CPropertySheet() {
  if (m_hWnd != nullptr) DestroyWindow();
  delete tab_;
}

// The sheet keeps the pointer and does not delete the page, so the page must outlive its use by
// the sheet. No window is made here; a model page gets one when it is first shown.
void CPropertySheet::AddPage(CPropertyPage* page) {
  pages_.push_back(page);
  m_psh.nPages = static_cast<UINT>(pages_.size());
  if (ModelWindow* sheet = Model()) {
    if (ModelWindow* tab = sheet->Child(AFX_IDC_TAB_CONTROL)) tab->tabs.push_back(L"");
  }
}

CPropertyPage* CPropertySheet::GetPage(int index) const {
  return index >= 0 && index < GetPageCount() ? pages_[index] : nullptr;
}

// Without a window this merely records where the sheet will start. In each case active_ changes
// only after the switch has worked.
BOOL CPropertySheet::SetActivePage(int index) {
  if (index < 0 || index >= GetPageCount()) return FALSE;
  if (m_hWnd != nullptr && Model() == nullptr) {
    // The platform's sheet creates and switches its pages itself.
    if (!WindowsOf(m_hWnd).SelectPage(m_hWnd, index)) return FALSE;
  } else if (m_hWnd != nullptr) {
    if (CPropertyPage* old = GetPage(active_); old != nullptr && old->m_hWnd != nullptr) {
      old->ShowWindow(SW_HIDE);
    }
    CPropertyPage* page = pages_[index];
    // A page's window is made on its first showing and afterwards only hidden and shown, so its
    // controls keep their contents.
    if (page->m_hWnd == nullptr && !page->CreateDialogModel(Model())) return FALSE;
    page->ShowWindow(SW_SHOW);
  }
  active_ = index;
  return TRUE;
}

// Assigning caption_ may move its buffer, so the header's pointer is renewed before the window is
// told.
void CPropertySheet::SetTitle(LPCWSTR title) {
  caption_ = title != nullptr ? title : L"";
  m_psh.pszCaption = caption_.c_str();
  if (m_hWnd != nullptr) WindowsOf(m_hWnd).SetSheetTitle(m_hWnd, caption_.c_str());
}

// The wrapper is made on demand and replaced when the sheet's tab window is no longer the one it
// holds, as after the sheet was destroyed and made again. It belongs to the sheet: callers must
// not delete it or keep it beyond that.
CTabCtrl* CPropertySheet::GetTabControl() const {
  HWND tab = m_hWnd != nullptr ? WindowsOf(m_hWnd).SheetTabControl(m_hWnd) : nullptr;
  if (tab == nullptr) return nullptr;
  if (tab_ == nullptr || tab_->m_hWnd != tab) {
    delete tab_;
    tab_ = new CTabCtrl();
    tab_->Attach(tab);
  }
  return tab_;
}

INT_PTR CPropertySheet::DoModal() { return krvn::mfc::Backend().DoModal(*this); }

BOOL CPropertySheet::OnInitDialog() {
  // The platform's sheet lays out its tabs and creates the active page as it initialises.
  if (Model() == nullptr) return static_cast<BOOL>(Default());
  // The model does the same here, before the derived sheet's own OnInitDialog goes on.
  const int start = active_;
  // With -1 there is no old page for SetActivePage to hide. If the start page cannot be made, the
  // index asked for is put back and the sheet still comes up, without a page window.
  active_ = -1;
  if (!SetActivePage(start)) active_ = start;
  return TRUE;
}

// The sheet passes messages on to CWnd, not CDialog, so it has to turn WM_INITDIALOG into
// OnInitDialog itself.
BOOL CPropertySheet::OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  if (message == WM_INITDIALOG) {
    *result = OnInitDialog();
    return TRUE;
  }
  return CWnd::OnWndMsg(message, wparam, lparam, result);
}

// Reached when no map entry took the click, or when a handler passed it on with Default(); a
// handler for IDOK that does neither keeps the sheet open. Only the result and the end flag are
// set here; the window is not destroyed.
LRESULT CPropertySheet::DefWindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  if (Model() != nullptr && message == WM_COMMAND && HIWORD(wparam) == BN_CLICKED &&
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

// The latest application object becomes the current one. The name's pointer is kept, so the string
// must outlive the object.
CWinApp::CWinApp(LPCWSTR app_name) : m_pszAppName(app_name) { g_app = this; }
CWinApp::~CWinApp() {
  // If a later object has taken over, it stays the current one.
  if (g_app == this) g_app = nullptr;
}
BOOL CWinApp::InitInstance() { return TRUE; }
int CWinApp::ExitInstance() { return 0; }
// There is no window here to choose a side by, so the platform's side is asked directly.
HICON CWinApp::LoadIcon(UINT id) const { return krvn::mfc::NativeWindows().LoadIcon(id); }

CWinApp* AFXAPI AfxGetApp() { return g_app; }
// Gives an empty string and not null when there is no application or no name, so MessageBox can
// use it as it is.
LPCWSTR AFXAPI AfxGetAppName() {
  return g_app != nullptr && g_app->m_pszAppName != nullptr ? g_app->m_pszAppName : L"";
}
void AFXAPI AfxEnableControlContainer() {}
