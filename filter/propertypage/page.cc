/*
 * Runs the decoder's property page as a COM object whose window is a modeless child dialog.
 * Activate loads the model from the registry, creates the dialog, fills it and starts a timer;
 * from then on each tick copies a status snapshot to the screen, and control notices pass through
 * DialogProc and OnCommand into the model. Apply checks the time-out field and has the model write
 * its edits. m_hwnd is non-null only between Activate and Deactivate, and the methods that need a
 * window test it first. When the parent belongs to a property sheet, its window procedure is
 * replaced for the same span and must be put back before the page goes.
 */
#include "filter/propertypage/page.h"

#include <commctrl.h>

#include <string>

#include "filter/core/filter.h"
#include "filter/propertypage/resource.h"

namespace {

constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT kRefreshMs = 500;
const wchar_t kPageTitle[] = L"KRVN HD Decoder";
const wchar_t kFrameProperty[] = L"KrvnDecoderPage";

// The probe has a procedure of its own because no page object stands behind it: DialogProc would
// have nothing to forward to.
INT_PTR CALLBACK MeasureProc(HWND, UINT message, WPARAM, LPARAM) {
  return message == WM_INITDIALOG ? TRUE : FALSE;
}

// Looks the module up by an address inside it, so the dialog template is found even when this code
// sits in a DLL and not in the process's executable. The reference count is left alone, so no
// caller has to free the handle.
HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

// The page's size in pixels, from its template in its font at the screen's resolution: a hidden
// instance of the dialog, measured and destroyed. A child dialog needs a parent of this
// process (the desktop's will not do everywhere): a hidden window stands in for the frame.
SIZE TemplateSize() {
  SIZE size = {0, 0};
  HWND holder = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                ThisModule(), nullptr);
  // Any failure leaves the size at 0 x 0, which GetPageInfo then reports while still succeeding.
  if (holder == nullptr) return size;
  HWND probe =
      CreateDialogParamW(ThisModule(), MAKEINTRESOURCEW(IDD_DECODER_PAGE), holder, MeasureProc, 0);
  if (probe != nullptr) {
    RECT rect = {};
    GetWindowRect(probe, &rect);
    size.cx = rect.right - rect.left;
    size.cy = rect.bottom - rect.top;
    DestroyWindow(probe);
  }
  DestroyWindow(holder);
  return size;
}

// Returns at most 63 characters, the buffer's last place being the terminator; an empty or absent
// control gives an empty string.
std::wstring ControlText(HWND dialog, int control) {
  wchar_t text[64] = {};
  GetDlgItemTextW(dialog, control, text, 64);
  return text;
}

}  // namespace

// The result is written on failure only, so the caller has to set it to a success code beforehand.
CUnknown* WINAPI CKrvnDecoderPage::CreateInstance(LPUNKNOWN outer, HRESULT* result) {
  auto* page = new (std::nothrow) CKrvnDecoderPage(outer);
  if (page == nullptr && result != nullptr) *result = E_OUTOFMEMORY;
  return page;
}

CKrvnDecoderPage::CKrvnDecoderPage(LPUNKNOWN outer) : CUnknown(L"KRVN HD Decoder page", outer) {}

CKrvnDecoderPage::~CKrvnDecoderPage() {
  // The window goes first: its DWLP_USER slot and the watched frame's property both hold a raw
  // pointer to this page, and a timer tick would still use m_pStatus.
  Deactivate();
  if (m_pStatus) m_pStatus->Release();
  if (m_pSite) m_pSite->Release();
}

STDMETHODIMP CKrvnDecoderPage::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsEqualGUID(riid, IID_IPropertyPage))
    return GetInterface(static_cast<IPropertyPage*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// The page holds one counted reference to its site. Replacing a site takes two calls, null first;
// a second site on top of a live one is refused and the first stays.
STDMETHODIMP CKrvnDecoderPage::SetPageSite(IPropertyPageSite* site) {
  if (site == nullptr) {
    if (m_pSite) m_pSite->Release();
    m_pSite = nullptr;
    return S_OK;
  }
  if (m_pSite != nullptr) return E_UNEXPECTED;
  m_pSite = site;
  m_pSite->AddRef();
  return S_OK;
}

STDMETHODIMP CKrvnDecoderPage::SetObjects(ULONG count, IUnknown** objects) {
  // The old object is released before the arguments are looked at, so a failed call leaves the
  // page without a status source instead of with a stale one.
  if (m_pStatus) m_pStatus->Release();
  m_pStatus = nullptr;
  if (count == 0) return S_OK;
  if (objects == nullptr) return E_POINTER;
  // Takes the first object that offers the status interface and ignores the rest. With a null
  // first entry and a decoder second, the second is used. The reference from QueryInterface is the
  // one released later.
  for (ULONG i = 0; i < count && m_pStatus == nullptr; ++i) {
    if (objects[i] == nullptr) continue;
    objects[i]->QueryInterface(IID_IKrvnDecoderStatus, reinterpret_cast<void**>(&m_pStatus));
  }
  return m_pStatus != nullptr ? S_OK : E_NOINTERFACE;
}

STDMETHODIMP CKrvnDecoderPage::GetPageInfo(PROPPAGEINFO* info) {
  if (info == nullptr) return E_POINTER;
  // sizeof counts the whole array with its terminator: 15 characters and the zero make 32 bytes.
  // It works only while kPageTitle is an array and not a pointer.
  const size_t bytes = sizeof(kPageTitle);
  // The caller frees the title with CoTaskMemFree, so it has to come from the matching allocator.
  auto* title = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
  if (title == nullptr) return E_OUTOFMEMORY;
  memcpy(title, kPageTitle, bytes);
  info->cb = sizeof(PROPPAGEINFO);
  info->pszTitle = title;
  info->size = TemplateSize();
  info->pszDocString = nullptr;
  info->pszHelpFile = nullptr;
  info->dwHelpContext = 0;
  return S_OK;
}

STDMETHODIMP CKrvnDecoderPage::Activate(HWND parent, LPCRECT rect, BOOL) {
  if (m_hwnd != nullptr) return E_UNEXPECTED;
  if (rect == nullptr) return E_POINTER;
  // Each activation reads the registry afresh, so edits left unapplied by an earlier one are
  // dropped.
  m_model.Load();
  // The dialog can send notices while it is being created, when m_hwnd is still null; OnCommand
  // ignores them as long as this is set.
  m_bFilling = true;  // until ShowSettings has filled the controls
  HWND window = CreateDialogParamW(ThisModule(), MAKEINTRESOURCEW(IDD_DECODER_PAGE), parent,
                                   DialogProc, reinterpret_cast<LPARAM>(this));
  if (window == nullptr) {
    m_bFilling = false;
    return E_FAIL;
  }
  m_hwnd = window;
  // The list must have its entries before ShowSettings selects one by index, and their order is
  // what Choice and SetChoice count by.
  for (const wchar_t* choice : krvn::page::kInterlaceChoices)
    SendDlgItemMessageW(m_hwnd, IDC_SET_INTERLACED, CB_ADDSTRING, 0,
                        reinterpret_cast<LPARAM>(choice));
  // Ten characters hold the largest value, 4294967295, and match the length SetText accepts.
  SendDlgItemMessageW(m_hwnd, IDC_SET_TIMEOUT, EM_LIMITTEXT, 10, 0);
  ShowSettings();
  // Filled once by hand, since the first timer tick comes only after 500 ms.
  ShowStatus();
  Move(rect);
  SetTimer(m_hwnd, kRefreshTimer, kRefreshMs, nullptr);
  WatchFrame(parent);
  return S_OK;
}

STDMETHODIMP CKrvnDecoderPage::Deactivate() {
  // A page without a window counts as success, so the destructor can call this whether or not the
  // frame already did.
  if (m_hwnd == nullptr) return S_OK;
  // Undone in reverse order of Activate, with the frame's own procedure back in place before the
  // window is destroyed.
  UnwatchFrame();
  KillTimer(m_hwnd, kRefreshTimer);
  DestroyWindow(m_hwnd);
  m_hwnd = nullptr;
  return S_OK;
}

STDMETHODIMP CKrvnDecoderPage::Show(UINT command) {
  if (m_hwnd == nullptr) return E_UNEXPECTED;
  if (command != SW_SHOW && command != SW_SHOWNORMAL && command != SW_HIDE) return E_INVALIDARG;
  ShowWindow(m_hwnd, static_cast<int>(command));
  if (command != SW_HIDE) InvalidateRect(m_hwnd, nullptr, TRUE);
  return S_OK;
}

STDMETHODIMP CKrvnDecoderPage::Move(LPCRECT rect) {
  if (m_hwnd == nullptr) return E_UNEXPECTED;
  if (rect == nullptr) return E_POINTER;
  // The rectangle gives edges, MoveWindow wants a size: left 10 and right 310 make a width of 300.
  MoveWindow(m_hwnd, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top,
             TRUE);
  return S_OK;
}

// S_FALSE is a success code too, so a caller has to compare with S_OK and not use SUCCEEDED.
STDMETHODIMP CKrvnDecoderPage::IsPageDirty() { return m_model.IsDirty() ? S_OK : S_FALSE; }

// Works without a window as well, since edits stay in the model after Deactivate; only the field
// check, the messages and the redisplay are left out then.
STDMETHODIMP CKrvnDecoderPage::Apply() {
  if (m_hwnd != nullptr) {
    // Finds the time-out's index by its kind, so the row may move within the settings table.
    const size_t timeout = [] {
      for (size_t i = 0; i < krvn::page::Settings().size(); ++i)
        if (krvn::page::Settings()[i].kind == krvn::page::SettingKind::kMilliseconds) return i;
      return size_t{0};
    }();
    // Read again from the screen because OnCommand drops text the model refuses: after "250" and
    // then "250a" the model still holds 250. The check comes before any write, so bad text stops
    // the other settings too.
    if (!m_model.SetText(timeout, ControlText(m_hwnd, IDC_SET_TIMEOUT))) {
      MessageBoxW(m_hwnd,
                  L"\"ProcOutTimeOut\" takes a whole number of milliseconds from 0 to "
                  L"4294967295 (0 stands for 15000).",
                  kPageTitle, MB_OK | MB_ICONWARNING);
      return E_INVALIDARG;
    }
  }
  // Leaves before the registry is opened for writing, so OK on an unchanged page needs no special
  // rights.
  if (!m_model.IsDirty()) return S_OK;
  const HRESULT hr = m_model.Apply();
  if (FAILED(hr)) {
    wchar_t text[256];
    wsprintfW(text,
              L"The settings could not be written to HKEY_LOCAL_MACHINE\\%s (error 0x%08X). "
              L"Changing them needs an administrator's rights.",
              kFilterSettingsKey, static_cast<unsigned>(hr));
    if (m_hwnd != nullptr) MessageBoxW(m_hwnd, text, kPageTitle, MB_OK | MB_ICONERROR);
    return hr;
  }
  // Shows the values as the filter takes them: a time-out changed from 250 to 0 is written as 0
  // and then reads 15000.
  if (m_hwnd != nullptr) ShowSettings();
  return S_OK;
}

STDMETHODIMP CKrvnDecoderPage::Help(LPCOLESTR) { return E_NOTIMPL; }

STDMETHODIMP CKrvnDecoderPage::TranslateAccelerator(MSG* msg) {
  if (msg == nullptr) return E_POINTER;
  if (m_hwnd == nullptr) return S_FALSE;
  // IsDialogMessageW handles keys such as Tab within the page. S_FALSE tells the frame that the
  // message is still its own to process.
  return IsDialogMessageW(m_hwnd, msg) ? S_OK : S_FALSE;
}

INT_PTR CALLBACK CKrvnDecoderPage::DialogProc(HWND window, UINT message, WPARAM wParam,
                                              LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    // lParam is the page pointer Activate passed. Messages that arrive before this one find the
    // slot null and get the default handling.
    SetWindowLongPtrW(window, DWLP_USER, lParam);
    return TRUE;
  }
  auto* page = reinterpret_cast<CKrvnDecoderPage*>(GetWindowLongPtrW(window, DWLP_USER));
  if (page == nullptr) return FALSE;
  switch (message) {
    case WM_TIMER:
      if (wParam == kRefreshTimer) page->ShowStatus();
      return TRUE;
    case WM_COMMAND:
      page->OnCommand(LOWORD(wParam), HIWORD(wParam));
      return TRUE;
    default:
      return FALSE;
  }
}

void CKrvnDecoderPage::OnCommand(int control, int code) {
  // Without this test, the page's own filling of the controls would come back as user edits.
  if (m_bFilling) return;
  const auto& settings = krvn::page::Settings();
  for (size_t i = 0; i < settings.size(); ++i) {
    if (settings[i].control != control) continue;
    // Taken before the edit, so that SetDirty can tell a change of state from one more edit.
    const bool wasDirty = m_model.IsDirty();
    switch (settings[i].kind) {
      case krvn::page::SettingKind::kFlag:
        // Controls send other notices as well, focus changes among them; each kind reacts only to
        // the one that means a new value.
        if (code != BN_CLICKED) return;
        m_model.SetChecked(i, IsDlgButtonChecked(m_hwnd, control) == BST_CHECKED);
        break;
      case krvn::page::SettingKind::kMilliseconds:
        if (code != EN_CHANGE) return;
        // Text that is no count yet stays on screen; Apply says what it takes.
        m_model.SetText(i, ControlText(m_hwnd, control));
        break;
      case krvn::page::SettingKind::kInterlace:
        if (code != CBN_SELCHANGE) return;
        // CB_GETCURSEL gives -1 when nothing is selected, which SetChoice ignores.
        m_model.SetChoice(
            i, static_cast<int>(SendDlgItemMessageW(m_hwnd, control, CB_GETCURSEL, 0, 0)));
        break;
    }
    SetDirty(wasDirty);
    return;
  }
}

void CKrvnDecoderPage::SetDirty(bool wasDirty) {
  const bool dirty = m_model.IsDirty();
  // Only a crossing between clean and dirty is reported: the first edit tells the frame, a second
  // stays quiet, and undoing both tells it again.
  if (dirty == wasDirty) return;
  if (m_pSite) m_pSite->OnStatusChange(PROPPAGESTATUS_DIRTY | PROPPAGESTATUS_VALIDATE);
  if (m_hwndFrame != nullptr) {
    HWND sheet = GetParent(m_hwndFrame);
    SendMessageW(sheet, dirty ? PSM_CHANGED : PSM_UNCHANGED, reinterpret_cast<WPARAM>(m_hwndFrame),
                 0);
  }
}

void CKrvnDecoderPage::ShowStatus() {
  if (m_pStatus == nullptr) return;
  KrvnDecoderStatus status = {};
  // GetStatus refuses a record whose size field is too small, so it must be set before the call.
  status.cbSize = sizeof(status);
  // After a failure the last texts stay on screen.
  if (FAILED(m_pStatus->GetStatus(&status))) return;
  for (const auto& t : krvn::page::StatusTexts(status)) {
    // Only a changed text is set again, so the refresh does not flicker.
    if (ControlText(m_hwnd, t.control) != t.text)
      SetDlgItemTextW(m_hwnd, t.control, t.text.c_str());
  }
}

void CKrvnDecoderPage::ShowSettings() {
  // Setting the edit box's text sends EN_CHANGE before the call returns, so the flag has to cover
  // the whole loop.
  m_bFilling = true;
  const auto& settings = krvn::page::Settings();
  for (size_t i = 0; i < settings.size(); ++i) {
    const int control = settings[i].control;
    switch (settings[i].kind) {
      case krvn::page::SettingKind::kFlag:
        CheckDlgButton(m_hwnd, control, m_model.Checked(i) ? BST_CHECKED : BST_UNCHECKED);
        break;
      case krvn::page::SettingKind::kMilliseconds:
        SetDlgItemTextW(m_hwnd, control, m_model.Text(i).c_str());
        break;
      case krvn::page::SettingKind::kInterlace:
        SendDlgItemMessageW(m_hwnd, control, CB_SETCURSEL, m_model.Choice(i), 0);
        break;
    }
  }
  m_bFilling = false;
}

// A frame built on the platform's property sheet (as Wine's is) may pass its Apply button to
// the sheet's page window only, as PSN_APPLY, and enable the button only on PSM_CHANGED: the
// page takes PSN_APPLY from its parent and tells the sheet when it changes. Any other frame
// calls IPropertyPage::Apply itself, and a second Apply finds nothing left to write.
void CKrvnDecoderPage::WatchFrame(HWND parent) {
  HWND sheet = GetParent(parent);
  // A property sheet answers with its tab control's handle; a window that doesn't know the message
  // normally answers 0 and is left alone.
  if (sheet == nullptr || SendMessageW(sheet, PSM_GETTABCONTROL, 0, 0) == 0) return;
  // The property goes on before the procedure is replaced, so FrameProc can find the page from its
  // first message.
  if (!SetPropW(parent, kFrameProperty, this)) return;
  m_hwndFrame = parent;
  m_frameProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(parent, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&FrameProc)));
}

void CKrvnDecoderPage::UnwatchFrame() {
  if (m_hwndFrame == nullptr) return;
  // The procedure is restored before the property is removed; the other way round, FrameProc could
  // run without a page and bypass the frame's own handling.
  SetWindowLongPtrW(m_hwndFrame, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_frameProc));
  RemovePropW(m_hwndFrame, kFrameProperty);
  m_hwndFrame = nullptr;
}

LRESULT CALLBACK CKrvnDecoderPage::FrameProc(HWND window, UINT message, WPARAM wParam,
                                             LPARAM lParam) {
  auto* page = static_cast<CKrvnDecoderPage*>(GetPropW(window, kFrameProperty));
  if (page == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  // Copied before Apply, which may show a message box and so let other messages run.
  const WNDPROC next = page->m_frameProc;
  // Apply runs for PSN_APPLY alone. When it succeeds the notice still goes on to the frame's own
  // procedure; when it fails the notice ends here.
  if (message == WM_NOTIFY && reinterpret_cast<NMHDR*>(lParam)->code == PSN_APPLY &&
      FAILED(page->Apply())) {
    SetWindowLongPtrW(window, DWLP_MSGRESULT, PSNRET_INVALID_NOCHANGEPAGE);
    return TRUE;
  }
  return CallWindowProcW(next, window, message, wParam, lParam);
}
