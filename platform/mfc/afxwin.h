// The MFC subset the utility is written against: application object, windows with message
// maps, dialogs with data exchange, property sheets and pages, and the standard and common
// controls (button, edit, static, list view in report style with check boxes, tab control).
//
// A window is either a record of the window model (krvn::mfc::ModelWindow: text, state,
// children and control items, named by m_hWnd) or, on Windows, a real window of the platform.
// The classes wrap the operations of both alike (window_system.h); which kind a modal sheet
// gets is the business of the krvn::mfc::WindowBackend in use (driver.h): the headless one
// makes model windows, the Win32 one shows the platform's property sheet.
// Everything runs on the thread that made the windows (the user-interface thread); nothing
// here locks. Built for both targets; on Windows the types and constants are the SDK's.
#ifndef KRVN_PLATFORM_MFC_AFXWIN_H_
#define KRVN_PLATFORM_MFC_AFXWIN_H_

#include <cstring>
#include <string>
#include <vector>

#include "platform/commctrl.h"
#include "platform/windows.h"

#ifndef PASCAL
#define PASCAL
#endif
#define AFXAPI
#define AFX_IDC_TAB_CONTROL 0x3020
#define ID_APPLY_NOW 0x3021

namespace krvn::mfc {
struct ModelWindow;
struct DialogTemplate;
}  // namespace krvn::mfc

class CWnd;
class CPropertySheet;

// A wide string, as much of MFC's CString as the product uses.
class CString {
 public:
  CString() = default;
  CString(LPCWSTR text) : text_(text != nullptr ? text : L"") {}  // NOLINT: implicit as in MFC
  CString(const std::wstring& text) : text_(text) {}              // NOLINT
  operator LPCWSTR() const { return text_.c_str(); }
  LPCWSTR GetString() const { return text_.c_str(); }
  int GetLength() const { return static_cast<int>(text_.size()); }
  bool IsEmpty() const { return text_.empty(); }
  bool operator==(const CString& other) const { return text_ == other.text_; }
  bool operator==(LPCWSTR other) const { return text_ == (other != nullptr ? other : L""); }
  const std::wstring& str() const { return text_; }

 private:
  std::wstring text_;
};

struct __POSITION {};
typedef __POSITION* POSITION;

class CObject {
 public:
  virtual ~CObject() = default;
};

class CCmdTarget;
typedef void (CCmdTarget::*AFX_PMSG)();

enum AfxSig : UINT_PTR {
  AfxSig_end = 0,
  AfxSig_cmd,      // void ()
  AfxSig_create,   // int (LPCREATESTRUCT)
  AfxSig_timer,    // void (UINT_PTR)
  AfxSig_notify,   // void (NMHDR*, LRESULT*)
  AfxSig_message,  // LRESULT (WPARAM, LPARAM)
};

struct AFX_MSGMAP_ENTRY {
  UINT nMessage;
  UINT nCode;
  UINT nID;
  UINT nLastID;
  UINT_PTR nSig;
  AFX_PMSG pfn;
};

struct AFX_MSGMAP {
  const AFX_MSGMAP* (*pfnGetBaseMap)();
  const AFX_MSGMAP_ENTRY* lpEntries;
};

class CCmdTarget : public CObject {
 public:
  virtual const AFX_MSGMAP* GetMessageMap() const { return GetThisMessageMap(); }

 protected:
  static const AFX_MSGMAP* PASCAL GetThisMessageMap();
};

#define DECLARE_MESSAGE_MAP()                          \
 protected:                                            \
  static const AFX_MSGMAP* PASCAL GetThisMessageMap(); \
  const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                      \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
  const AFX_MSGMAP* PASCAL theClass::GetThisMessageMap() {                          \
    typedef theClass ThisClass;                                                     \
    typedef baseClass TheBaseClass;                                                 \
    static const AFX_MSGMAP_ENTRY _messageEntries[] = {
#define END_MESSAGE_MAP()                                                                       \
  { 0, 0, 0, 0, AfxSig_end, (AFX_PMSG)0 }                                                       \
  }                                                                                             \
  ;                                                                                             \
  static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]}; \
  return &messageMap;                                                                           \
  }

// Handlers of every signature sit in one table; these move a handler in and out of the
// table's common member-pointer type without changing its bits.
template <typename T>
AFX_PMSG AfxToPmsg(T pfn) {
  static_assert(sizeof(T) == sizeof(AFX_PMSG), "single-inheritance member pointers only");
  AFX_PMSG out;
  std::memcpy(&out, &pfn, sizeof out);
  return out;
}
template <typename T>
T AfxFromPmsg(AFX_PMSG pfn) {
  static_assert(sizeof(T) == sizeof(AFX_PMSG), "single-inheritance member pointers only");
  T out;
  std::memcpy(&out, &pfn, sizeof out);
  return out;
}

// Handlers are named as in current MFC: ON_BN_CLICKED(IDC_X, &CMyPage::OnX).
#define ON_COMMAND(id, memberFxn)    \
  {WM_COMMAND, 0,          (WORD)id, \
   (WORD)id,   AfxSig_cmd, AfxToPmsg(static_cast<void (CCmdTarget::*)()>(memberFxn))},
#define ON_BN_CLICKED(id, memberFxn)       \
  {WM_COMMAND, (WORD)BN_CLICKED, (WORD)id, \
   (WORD)id,   AfxSig_cmd,       AfxToPmsg(static_cast<void (CCmdTarget::*)()>(memberFxn))},
#define ON_WM_CREATE() \
  {WM_CREATE,          \
   0,                  \
   0,                  \
   0,                  \
   AfxSig_create,      \
   AfxToPmsg(static_cast<int (CWnd::*)(LPCREATESTRUCT)>(&ThisClass::OnCreate))},
#define ON_WM_TIMER() \
  {WM_TIMER,          \
   0,                 \
   0,                 \
   0,                 \
   AfxSig_timer,      \
   AfxToPmsg(static_cast<void (CWnd::*)(UINT_PTR)>(&ThisClass::OnTimer))},
#define ON_NOTIFY(wNotifyCode, id, memberFxn) \
  {WM_NOTIFY,     (UINT)wNotifyCode,          \
   (WORD)id,      (WORD)id,                   \
   AfxSig_notify, AfxToPmsg(static_cast<void (CCmdTarget::*)(NMHDR*, LRESULT*)>(memberFxn))},
#define ON_MESSAGE(message, memberFxn) \
  {message,                            \
   0,                                  \
   0,                                  \
   0,                                  \
   AfxSig_message,                     \
   AfxToPmsg(static_cast<LRESULT (CWnd::*)(WPARAM, LPARAM)>(memberFxn))},

class CWnd : public CCmdTarget {
 public:
  CWnd() = default;
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;
  ~CWnd() override;

  HWND m_hWnd = nullptr;
  HWND GetSafeHwnd() const { return m_hWnd; }
  // The window object of a handle: the one attached to it, else a temporary one that lives as
  // long as the window.
  static CWnd* FromHandle(HWND hwnd);

  CWnd* GetDlgItem(int id) const;
  int GetDlgCtrlID() const;
  CWnd* GetParent() const;
  void SetWindowText(LPCWSTR text);
  void GetWindowText(CString& text) const;
  int GetWindowTextLength() const;
  void SetDlgItemText(int id, LPCWSTR text);
  BOOL EnableWindow(BOOL enable = TRUE);
  BOOL IsWindowEnabled() const;
  BOOL ShowWindow(int command);
  BOOL IsWindowVisible() const;
  HICON SetIcon(HICON icon, BOOL big);
  HICON GetIcon(BOOL big) const;
  // Null caption: the application's name.
  int MessageBox(LPCWSTR text, LPCWSTR caption = nullptr, UINT type = MB_OK);
  UINT_PTR SetTimer(UINT_PTR id, UINT elapse,
                    void(CALLBACK* timer_proc)(HWND, UINT, UINT_PTR, DWORD));
  BOOL KillTimer(UINT_PTR id);
  BOOL PostMessage(UINT message, WPARAM wparam = 0, LPARAM lparam = 0);
  LRESULT SendMessage(UINT message, WPARAM wparam = 0, LPARAM lparam = 0);
  BOOL DestroyWindow();
  BOOL Attach(HWND hwnd);
  HWND Detach();
  // The model record of this window; null when it has none or is a window of the platform.
  krvn::mfc::ModelWindow* Model() const;

  virtual LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam);
  virtual LRESULT DefWindowProc(UINT message, WPARAM wparam, LPARAM lparam);
  virtual BOOL OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);
  virtual BOOL OnCommand(WPARAM wparam, LPARAM lparam);
  virtual BOOL OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result);

  int OnCreate(LPCREATESTRUCT create);
  void OnTimer(UINT_PTR id);

 protected:
  // The window's own handling of the message being handled now.
  LRESULT Default();

  // Makes the model of a window built from `dialog` (or a bare one with `class_name`) under
  // `parent`, attaches it and sends WM_CREATE; false (and no window) when that answers -1.
  bool CreateModel(krvn::mfc::ModelWindow* parent, const krvn::mfc::DialogTemplate* dialog,
                   LPCWSTR class_name, LPCWSTR text, int id);

 private:
  const AFX_MSGMAP_ENTRY* FindEntry(UINT message, UINT code, UINT id) const;
  bool owns_model_ = false;
};

class CButton : public CWnd {};
class CEdit : public CWnd {};
class CStatic : public CWnd {};

class CTabCtrl : public CWnd {
 public:
  int GetItemCount() const;
  BOOL SetItem(int item, TCITEMW* tab);
  BOOL GetItem(int item, TCITEMW* tab) const;
};

class CListCtrl : public CWnd {
 public:
  int InsertColumn(int column, LPCWSTR heading, int format = LVCFMT_LEFT, int width = -1,
                   int sub_item = -1);
  int GetColumnCount() const;
  int InsertItem(int item, LPCWSTR text);
  BOOL SetItemText(int item, int sub_item, LPCWSTR text);
  CString GetItemText(int item, int sub_item) const;
  int GetItemCount() const;
  BOOL DeleteAllItems();
  DWORD GetExtendedStyle() const;
  DWORD SetExtendedStyle(DWORD ex_style);
  // Ticking or unticking a row tells the parent with LVN_ITEMCHANGED, as a click does.
  BOOL SetCheck(int item, BOOL check = TRUE);
  BOOL GetCheck(int item) const;
  BOOL SetItemState(int item, UINT state, UINT mask);
  UINT GetItemState(int item, UINT mask) const;
  POSITION GetFirstSelectedItemPosition() const;
  int GetNextSelectedItem(POSITION& position) const;
};

class CDataExchange {
 public:
  CDataExchange(CWnd* dialog, BOOL save) : m_bSaveAndValidate(save), m_pDlgWnd(dialog) {}
  BOOL m_bSaveAndValidate;
  CWnd* m_pDlgWnd;
};

// Binds `control` to the dialog's child `id` the first time; later exchanges leave it bound.
void AFXAPI DDX_Control(CDataExchange* dx, int id, CWnd& control);

class CDialog : public CWnd {
 public:
  explicit CDialog(UINT template_id, CWnd* parent = nullptr);
  virtual BOOL OnInitDialog();
  virtual void DoDataExchange(CDataExchange* dx);
  BOOL UpdateData(BOOL save = TRUE);
  void EndDialog(int result);
  // Dialog units to pixels in the dialog's own font at the screen's DPI.
  void MapDialogRect(LPRECT rect) const;
  UINT GetTemplateId() const { return m_nIDTemplate; }
  BOOL OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) override;

 protected:
  // Creates the window from the template under `parent` and runs WM_CREATE and WM_INITDIALOG.
  bool CreateDialogModel(krvn::mfc::ModelWindow* parent);
  UINT m_nIDTemplate;
  CWnd* m_pParentWnd;
};

class CPropertyPage : public CDialog {
 public:
  explicit CPropertyPage(UINT template_id, UINT caption_id = 0);
  PROPSHEETPAGEW m_psp;

 private:
  friend class CPropertySheet;
};

class CPropertySheet : public CWnd {
 public:
  explicit CPropertySheet(LPCWSTR caption, CWnd* parent = nullptr, UINT select_page = 0);
  ~CPropertySheet() override;

  PROPSHEETHEADERW m_psh;

  void AddPage(CPropertyPage* page);
  int GetPageCount() const { return static_cast<int>(pages_.size()); }
  CPropertyPage* GetPage(int index) const;
  int GetActiveIndex() const { return active_; }
  CPropertyPage* GetActivePage() const { return GetPage(active_); }
  // Selecting a page creates its window the first time.
  BOOL SetActivePage(int index);
  void SetTitle(LPCWSTR title);
  CTabCtrl* GetTabControl() const;
  // Shows the sheet modally through the backend; its windows are gone again on return.
  virtual INT_PTR DoModal();
  // Modeless: makes the sheet's windows (and the active page's) and returns at once.
  BOOL Create(CWnd* parent = nullptr);
  virtual BOOL OnInitDialog();
  BOOL OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) override;
  LRESULT DefWindowProc(UINT message, WPARAM wparam, LPARAM lparam) override;
  INT_PTR ModalResult() const { return modal_result_; }
  bool ModalEnded() const { return modal_ended_; }

 private:
  std::wstring caption_;
  std::vector<CPropertyPage*> pages_;
  int active_ = 0;
  mutable CTabCtrl* tab_ = nullptr;  // wraps the sheet's tab control once asked for
  INT_PTR modal_result_ = 0;
  bool modal_ended_ = false;
};

class CWinThread : public CCmdTarget {
 public:
  CWnd* m_pMainWnd = nullptr;
};

// The one application object. Its constructor makes it the one AfxGetApp returns.
class CWinApp : public CWinThread {
 public:
  explicit CWinApp(LPCWSTR app_name = nullptr);
  ~CWinApp() override;
  virtual BOOL InitInstance();
  virtual int ExitInstance();
  HICON LoadIcon(UINT id) const;
  LPCWSTR m_pszAppName;
};

CWinApp* AFXAPI AfxGetApp();
LPCWSTR AFXAPI AfxGetAppName();
void AFXAPI AfxEnableControlContainer();

#endif  // KRVN_PLATFORM_MFC_AFXWIN_H_
