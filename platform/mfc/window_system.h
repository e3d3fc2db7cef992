// The window operations the MFC classes wrap, and the two systems that carry them out: the
// window model (model.cc: the headless backend's windows, on every target) and the platform's
// own windows (native_win32.cc: user32 and comctl32, on Windows). A handle belongs to exactly
// one of them, so every CWnd call goes to the system of its handle: a model window stays a
// model window even while the Win32 backend shows real ones, which is how the command-line
// modes keep driving the pages headless on Windows.
//
// Internal to platform/mfc. User-interface thread only.
#ifndef KRVN_PLATFORM_MFC_WINDOW_SYSTEM_H_
#define KRVN_PLATFORM_MFC_WINDOW_SYSTEM_H_

#include <string>

#include "platform/mfc/afxwin.h"

namespace krvn::mfc {

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // Objects and handles.
  virtual bool IsWindow(HWND window) = 0;
  // The object attached to `window`, else a temporary one that lives as long as the window.
  virtual CWnd* FromHandle(HWND window) = 0;
  virtual bool Attach(HWND window, CWnd* object) = 0;
  virtual void Detach(HWND window, CWnd* object) = 0;
  virtual BOOL Destroy(HWND window) = 0;

  // Messages. Default is what the window does with a message its object did not handle.
  virtual LRESULT Send(HWND window, UINT message, WPARAM wparam, LPARAM lparam) = 0;
  virtual BOOL Post(HWND window, UINT message, WPARAM wparam, LPARAM lparam) = 0;
  virtual LRESULT Default(HWND window, UINT message, WPARAM wparam, LPARAM lparam) = 0;
  virtual UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse) = 0;
  virtual BOOL KillTimer(HWND window, UINT_PTR id) = 0;

  // Window state.
  virtual HWND GetDlgItem(HWND window, int id) = 0;
  virtual int GetDlgCtrlID(HWND window) = 0;
  virtual HWND GetParent(HWND window) = 0;
  virtual void SetText(HWND window, LPCWSTR text) = 0;
  virtual std::wstring GetText(HWND window) = 0;
  virtual BOOL Enable(HWND window, BOOL enable) = 0;
  virtual BOOL IsEnabled(HWND window) = 0;
  virtual BOOL Show(HWND window, int command) = 0;
  virtual BOOL IsVisible(HWND window) = 0;
  virtual HICON SetIcon(HWND window, HICON icon, BOOL big) = 0;
  virtual HICON GetIcon(HWND window, BOOL big) = 0;
  virtual HICON LoadIcon(UINT id) = 0;

  // Tab control.
  virtual int TabCount(HWND tab) = 0;
  virtual BOOL SetTab(HWND tab, int item, TCITEMW* data) = 0;
  virtual BOOL GetTab(HWND tab, int item, TCITEMW* data) = 0;

  // List view in report style.
  virtual int InsertColumn(HWND list, int column, LPCWSTR heading, int format, int width,
                           int sub_item) = 0;
  virtual int ColumnCount(HWND list) = 0;
  virtual int InsertItem(HWND list, int item, LPCWSTR text) = 0;
  virtual BOOL SetItemText(HWND list, int item, int sub_item, LPCWSTR text) = 0;
  virtual std::wstring GetItemText(HWND list, int item, int sub_item) = 0;
  virtual int ItemCount(HWND list) = 0;
  virtual BOOL DeleteAllItems(HWND list) = 0;
  virtual DWORD GetExtendedStyle(HWND list) = 0;
  virtual DWORD SetExtendedStyle(HWND list, DWORD ex_style) = 0;
  // Ticks or unticks a row; the parent hears of it with LVN_ITEMCHANGED.
  virtual BOOL SetCheck(HWND list, int item, BOOL check) = 0;
  virtual BOOL SetItemState(HWND list, int item, UINT state, UINT mask) = 0;
  virtual UINT GetItemState(HWND list, int item, UINT mask) = 0;
  // The first selected row after `after` (-1: from the top), or -1.
  virtual int NextSelected(HWND list, int after) = 0;

  // Dialog units of `dialog` to pixels, as the dialog's font and the screen's DPI make them.
  virtual BOOL MapDialogRect(HWND dialog, RECT* rect) = 0;

  // Property sheet windows.
  virtual BOOL SelectPage(HWND sheet, int index) = 0;
  virtual void SetSheetTitle(HWND sheet, LPCWSTR title) = 0;
  virtual HWND SheetTabControl(HWND sheet) = 0;
};

// The model's windows.
WindowSystem& ModelWindows();
// The platform's windows; on a target without them, the model's.
WindowSystem& NativeWindows();
// The system that `window` belongs to (the native one for a null handle).
WindowSystem& WindowsOf(HWND window);

}  // namespace krvn::mfc

#endif  // KRVN_PLATFORM_MFC_WINDOW_SYSTEM_H_
