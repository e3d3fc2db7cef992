// The platform's own windows: user32 and comctl32 carry out the window operations, and the
// property sheet, its pages and the list view are the system's. Our objects meet the system's
// windows as MFC does it: the sheet's and every page's window is subclassed the moment it is
// created (a creation hook armed for exactly that window), so WM_CREATE, WM_INITDIALOG,
// commands, notifications and timers go through the objects' message maps, and whatever they
// leave goes on to the window's own procedure. Controls are only attached, not subclassed.
#include <map>
#include <memory>
#include <vector>

#include "platform/commctrl.h"
#include "platform/mfc/dialog_font.h"
#include "platform/mfc/model.h"
#include "platform/mfc/window_system.h"

namespace krvn::mfc {
namespace {

// Made once and never freed, so that objects destroyed at exit can still look them up.
std::map<HWND, CWnd*>& g_attached = *new std::map<HWND, CWnd*>();  // objects given to windows
std::map<HWND, std::unique_ptr<CWnd>>& g_temporary =
    *new std::map<HWND, std::unique_ptr<CWnd>>();  // FromHandle's objects for the others
std::map<HWND, WNDPROC>& g_original =
    *new std::map<HWND, WNDPROC>();  // procedures of the subclassed windows
CWnd* g_creating = nullptr;          // the object of the next dialog window made on this thread
HHOOK g_hook = nullptr;

// Controls are not subclassed, so their end shows only when the dialog around them ends:
// then every object whose window is gone lets go of it.
void ForgetDeadWindows() {
  for (auto it = g_attached.begin(); it != g_attached.end();) {
    if (::IsWindow(it->first)) {
      ++it;
    } else {
      it->second->m_hWnd = nullptr;
      it = g_attached.erase(it);
    }
  }
  for (auto it = g_temporary.begin(); it != g_temporary.end();) {
    it = ::IsWindow(it->first) ? std::next(it) : g_temporary.erase(it);
  }
}

LRESULT CALLBACK SubclassProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto it = g_attached.find(window);
  if (it == g_attached.end()) {
    auto original = g_original.find(window);
    return original != g_original.end()
               ? ::CallWindowProcW(original->second, window, message, wparam, lparam)
               : ::DefWindowProcW(window, message, wparam, lparam);
  }
  CWnd* object = it->second;
  const LRESULT result = object->WindowProc(message, wparam, lparam);
  if (message == WM_NCDESTROY) {
    if (auto original = g_original.find(window); original != g_original.end()) {
      ::SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original->second));
      g_original.erase(original);
    }
    g_attached.erase(window);
    object->m_hWnd = nullptr;
    ForgetDeadWindows();
  }
  return result;
}

void Subclass(HWND window, CWnd* object) {
  g_attached[window] = object;
  object->m_hWnd = window;
  g_original[window] = reinterpret_cast<WNDPROC>(
      ::SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SubclassProc)));
}

bool IsDialogWindow(HWND window) {
  WCHAR name[16] = {};
  return ::GetClassNameW(window, name, 16) > 0 && std::wstring(name) == L"#32770";
}

// The object waiting in g_creating gets the next dialog window, before that window sees its
// first message.
LRESULT CALLBACK CreationHook(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HCBT_CREATEWND && g_creating != nullptr) {
    HWND window = reinterpret_cast<HWND>(wparam);
    if (IsDialogWindow(window) && g_attached.count(window) == 0) {
      Subclass(window, g_creating);
      g_creating = nullptr;
    }
  }
  return ::CallNextHookEx(g_hook, code, wparam, lparam);
}

// The page's own dialog procedure sees only what the page's object passes on.
INT_PTR CALLBACK PageDialogProc(HWND, UINT message, WPARAM, LPARAM) {
  return message == WM_INITDIALOG ? TRUE : FALSE;
}

UINT CALLBACK PageCallback(HWND, UINT message, LPPROPSHEETPAGEW page) {
  if (message == PSPCB_CREATE) g_creating = reinterpret_cast<CWnd*>(page->lParam);
  return 1;
}

// A dialog resource of `module` as its bytes, or null.
const uint8_t* DialogResource(HMODULE module, UINT id, size_t* size) {
  HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(5));  // RT_DIALOG
  HGLOBAL loaded = found != nullptr ? ::LoadResource(module, found) : nullptr;
  if (loaded == nullptr) return nullptr;
  *size = ::SizeofResource(module, found);
  return static_cast<const uint8_t*>(::LockResource(loaded));
}

// The font the system's property sheet measures its frame in: the one its own dialog template
// names, as MFC reads it, else the shell's dialog font.
DialogFont SheetFont() {
  constexpr UINT kPropertySheetTemplate = 1006;  // comctl32's property sheet dialog
  DialogFont font{u"MS Shell Dlg", 8};
  size_t size = 0;
  HMODULE comctl = ::GetModuleHandleW(L"comctl32.dll");
  const uint8_t* bytes =
      comctl != nullptr ? DialogResource(comctl, kPropertySheetTemplate, &size) : nullptr;
  DialogFont found;
  if (bytes != nullptr && TemplateFont(bytes, size, &found)) font = found;
  return font;
}

// Gives the page the sheet's font as MFC does: a copy of its template in `storage`, made only
// when the template's own font differs. Otherwise the page keeps its resource.
void UseSheetFont(PROPSHEETPAGEW* data, HMODULE module, UINT id, const DialogFont& font,
                  std::vector<uint8_t>* storage) {
  size_t size = 0;
  const uint8_t* bytes = DialogResource(module, id, &size);
  DialogFont own;
  if (bytes == nullptr ||
      (TemplateFont(bytes, size, &own) && own.face == font.face && own.points == font.points)) {
    return;
  }
  *storage = WithFont(bytes, size, font);
  if (storage->empty()) return;
  data->dwFlags |= PSP_DLGINDIRECT;
  data->pResource = reinterpret_cast<LPCDLGTEMPLATEW>(storage->data());
}

LRESULT Message(HWND window, UINT message, WPARAM wparam = 0, LPARAM lparam = 0) {
  return ::SendMessageW(window, message, wparam, lparam);
}

class NativeSystem final : public WindowSystem {
 public:
  bool IsWindow(HWND window) override { return ::IsWindow(window) != FALSE; }

  CWnd* FromHandle(HWND window) override {
    if (auto it = g_attached.find(window); it != g_attached.end()) return it->second;
    if (!::IsWindow(window)) return nullptr;
    auto& temporary = g_temporary[window];
    if (!temporary) {
      temporary = std::make_unique<CWnd>();
      temporary->m_hWnd = window;
    }
    return temporary.get();
  }

  bool Attach(HWND window, CWnd* object) override {
    if (!::IsWindow(window) || g_attached.count(window) != 0) return false;
    g_attached[window] = object;
    return true;
  }

  void Detach(HWND window, CWnd* object) override {
    if (auto it = g_attached.find(window); it != g_attached.end() && it->second == object) {
      g_attached.erase(it);
    }
  }

  BOOL Destroy(HWND window) override { return ::DestroyWindow(window); }

  LRESULT Send(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override {
    return ::SendMessageW(window, message, wparam, lparam);
  }

  BOOL Post(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override {
    return ::PostMessageW(window, message, wparam, lparam);
  }

  LRESULT Default(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override {
    auto original = g_original.find(window);
    return original != g_original.end()
               ? ::CallWindowProcW(original->second, window, message, wparam, lparam)
               : ::DefWindowProcW(window, message, wparam, lparam);
  }

  UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse) override {
    return ::SetTimer(window, id, elapse, nullptr);
  }

  BOOL KillTimer(HWND window, UINT_PTR id) override { return ::KillTimer(window, id); }

  HWND GetDlgItem(HWND window, int id) override { return ::GetDlgItem(window, id); }
  int GetDlgCtrlID(HWND window) override { return ::GetDlgCtrlID(window); }
  HWND GetParent(HWND window) override { return ::GetParent(window); }
  void SetText(HWND window, LPCWSTR text) override { ::SetWindowTextW(window, text); }

  std::wstring GetText(HWND window) override {
    std::wstring text(static_cast<size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(
        static_cast<size_t>(::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
  }

  BOOL Enable(HWND window, BOOL enable) override { return ::EnableWindow(window, enable); }
  BOOL IsEnabled(HWND window) override { return ::IsWindowEnabled(window); }
  BOOL Show(HWND window, int command) override { return ::ShowWindow(window, command); }
  BOOL IsVisible(HWND window) override { return ::IsWindowVisible(window); }

  HICON SetIcon(HWND window, HICON icon, BOOL big) override {
    return reinterpret_cast<HICON>(
        Message(window, WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
  }

  HICON GetIcon(HWND window, BOOL big) override {
    return reinterpret_cast<HICON>(Message(window, WM_GETICON, big ? ICON_BIG : ICON_SMALL));
  }

  HICON LoadIcon(UINT id) override {
    return ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id));
  }

  int TabCount(HWND tab) override { return static_cast<int>(Message(tab, TCM_GETITEMCOUNT)); }

  BOOL SetTab(HWND tab, int item, TCITEMW* data) override {
    return static_cast<BOOL>(Message(tab, TCM_SETITEMW, item, reinterpret_cast<LPARAM>(data)));
  }

  BOOL GetTab(HWND tab, int item, TCITEMW* data) override {
    return static_cast<BOOL>(Message(tab, TCM_GETITEMW, item, reinterpret_cast<LPARAM>(data)));
  }

  int InsertColumn(HWND list, int column, LPCWSTR heading, int format, int width,
                   int sub_item) override {
    LVCOLUMNW data{};
    data.mask = LVCF_FMT | LVCF_TEXT;
    data.fmt = format;
    data.pszText = const_cast<LPWSTR>(heading);
    if (width != -1) {
      data.mask |= LVCF_WIDTH;
      data.cx = width;
    }
    if (sub_item != -1) {
      data.mask |= LVCF_SUBITEM;
      data.iSubItem = sub_item;
    }
    return static_cast<int>(
        Message(list, LVM_INSERTCOLUMNW, column, reinterpret_cast<LPARAM>(&data)));
  }

  int ColumnCount(HWND list) override {
    HWND header = reinterpret_cast<HWND>(Message(list, LVM_GETHEADER));
    return header != nullptr ? static_cast<int>(Message(header, HDM_GETITEMCOUNT)) : 0;
  }

  int InsertItem(HWND list, int item, LPCWSTR text) override {
    LVITEMW data{};
    data.mask = LVIF_TEXT;
    data.iItem = item;
    data.pszText = const_cast<LPWSTR>(text);
    return static_cast<int>(Message(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&data)));
  }

  BOOL SetItemText(HWND list, int item, int sub_item, LPCWSTR text) override {
    LVITEMW data{};
    data.iSubItem = sub_item;
    data.pszText = const_cast<LPWSTR>(text);
    return static_cast<BOOL>(
        Message(list, LVM_SETITEMTEXTW, item, reinterpret_cast<LPARAM>(&data)));
  }

  std::wstring GetItemText(HWND list, int item, int sub_item) override {
    // The control answers with the length it copied; a full buffer may have cut the text.
    for (size_t size = 64;; size *= 2) {
      std::wstring text(size, L'\0');
      LVITEMW data{};
      data.iSubItem = sub_item;
      data.pszText = text.data();
      data.cchTextMax = static_cast<int>(size);
      const auto n = static_cast<size_t>(
          Message(list, LVM_GETITEMTEXTW, item, reinterpret_cast<LPARAM>(&data)));
      if (n + 1 < size) {
        text.resize(n);
        return text;
      }
    }
  }

  int ItemCount(HWND list) override { return static_cast<int>(Message(list, LVM_GETITEMCOUNT)); }

  BOOL DeleteAllItems(HWND list) override {
    return static_cast<BOOL>(Message(list, LVM_DELETEALLITEMS));
  }

  DWORD GetExtendedStyle(HWND list) override {
    return static_cast<DWORD>(Message(list, LVM_GETEXTENDEDLISTVIEWSTYLE));
  }

  DWORD SetExtendedStyle(HWND list, DWORD ex_style) override {
    return static_cast<DWORD>(Message(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, ex_style));
  }

  // The control tells the parent of the change itself.
  BOOL SetCheck(HWND list, int item, BOOL check) override {
    return SetItemState(list, item, INDEXTOSTATEIMAGEMASK(check ? 2 : 1), LVIS_STATEIMAGEMASK);
  }

  BOOL SetItemState(HWND list, int item, UINT state, UINT mask) override {
    LVITEMW data{};
    data.stateMask = mask;
    data.state = state;
    return static_cast<BOOL>(
        Message(list, LVM_SETITEMSTATE, item, reinterpret_cast<LPARAM>(&data)));
  }

  UINT GetItemState(HWND list, int item, UINT mask) override {
    return static_cast<UINT>(Message(list, LVM_GETITEMSTATE, item, mask));
  }

  int NextSelected(HWND list, int after) override {
    return static_cast<int>(
        Message(list, LVM_GETNEXTITEM, static_cast<WPARAM>(after), MAKELPARAM(LVNI_SELECTED, 0)));
  }

  BOOL MapDialogRect(HWND dialog, RECT* rect) override { return ::MapDialogRect(dialog, rect); }

  BOOL SelectPage(HWND sheet, int index) override {
    return static_cast<BOOL>(Message(sheet, PSM_SETCURSEL, index, 0));
  }

  void SetSheetTitle(HWND sheet, LPCWSTR title) override {
    Message(sheet, PSM_SETTITLEW, 0, reinterpret_cast<LPARAM>(title));
  }

  HWND SheetTabControl(HWND sheet) override {
    return reinterpret_cast<HWND>(Message(sheet, PSM_GETTABCONTROL));
  }
};

}  // namespace

WindowSystem& NativeWindows() {
  static NativeSystem system;
  return system;
}

int Win32Backend::MessageBox(HWND owner, const std::wstring& text, const std::wstring& caption,
                             UINT type) {
  return ::MessageBoxW(IsModelWindow(owner) ? nullptr : owner, text.c_str(), caption.c_str(), type);
}

INT_PTR Win32Backend::RunModal(CPropertySheet& sheet) { return Headless().RunModal(sheet); }

INT_PTR Win32Backend::DoModal(CPropertySheet& sheet) {
  HINSTANCE module = ::GetModuleHandleW(nullptr);
  std::vector<PROPSHEETPAGEW> pages(static_cast<size_t>(sheet.GetPageCount()));
  std::vector<std::vector<uint8_t>> templates(pages.size());  // live as long as the sheet
  const DialogFont font = SheetFont();
  for (int i = 0; i < sheet.GetPageCount(); ++i) {
    CPropertyPage* page = sheet.GetPage(i);
    PROPSHEETPAGEW& data = pages[static_cast<size_t>(i)];
    data = page->m_psp;
    data.dwSize = sizeof data;
    data.dwFlags = (data.dwFlags & ~PSP_DLGINDIRECT) | PSP_USECALLBACK;
    data.hInstance = module;
    data.pszTemplate = MAKEINTRESOURCEW(page->GetTemplateId());
    data.pfnDlgProc = PageDialogProc;
    data.lParam = reinterpret_cast<LPARAM>(page);
    data.pfnCallback = PageCallback;
    UseSheetFont(&data, module, page->GetTemplateId(), font, &templates[static_cast<size_t>(i)]);
  }
  PROPSHEETHEADERW header = sheet.m_psh;
  header.dwSize = sizeof header;
  header.dwFlags = (header.dwFlags & ~(PSH_MODELESS | PSH_PROPSHEETPAGE)) | PSH_PROPSHEETPAGE;
  header.hInstance = module;
  header.nPages = static_cast<UINT>(pages.size());
  header.nStartPage = static_cast<UINT>(sheet.GetActiveIndex());
  header.ppsp = pages.data();

  g_hook = ::SetWindowsHookExW(WH_CBT, CreationHook, nullptr, ::GetCurrentThreadId());
  if (g_hook == nullptr) return -1;
  g_creating = &sheet;
  const INT_PTR result = ::PropertySheetW(&header);
  g_creating = nullptr;
  ::UnhookWindowsHookEx(g_hook);
  g_hook = nullptr;
  ForgetDeadWindows();
  // The system answers with whether anything was applied; MFC's callers expect the button.
  if (result < 0) return -1;
  return result > 0 ? IDOK : IDCANCEL;
}

}  // namespace krvn::mfc
