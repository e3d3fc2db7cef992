// winprobe: looks at and works the windows of another program through the platform, for the
// tests that run our Windows builds under Wine. It finds windows by title (FindWindow,
// EnumChildWindows), controls by id (GetDlgCtrlID), reads texts (WM_GETTEXT), list views
// (LVM_GETITEMTEXT and LVM_GETITEMSTATE) and tab controls (TCM_GETITEM) through memory lent in
// the other process, and clicks buttons and sends messages as a person's input would arrive.
// Every wait has a time-out, and every answer is a line on standard output (UTF-8).
//
//   winprobe wait TITLE [SECONDS]            a visible top-level window titled TITLE exists
//   winprobe gone TITLE [SECONDS]            no window titled TITLE is left
//   winprobe rect TITLE                      "x y width height" of the window, frame included
//   winprobe controls TITLE                  every control: id, class, visible, enabled, text
//   winprobe text TITLE ID                   the text of control ID
//   winprobe tabs TITLE                      the texts of the window's tab control, one a line
//   winprobe list TITLE ID                   the rows of list view ID: "[x] col0 | col1 | ..."
//   winprobe wait-list TITLE ID COLUMN [SECONDS]
//                                            every row of list view ID has text in COLUMN
//   winprobe click TITLE ID                  a click on button ID (BM_CLICK, posted)
//   winprobe page TITLE INDEX                the property sheet shows page INDEX
//   winprobe post TITLE MESSAGE [WPARAM [LPARAM]]
//                                            posts a message to the window (numbers: 0x.. too)
//   winprobe layout TITLE FACE POINTS        every control of the property sheet's shown page
//                                            lies inside the page, the page inside the sheet,
//                                            and no text is cut off in the font FACE of POINTS
//                                            at the screen's DPI (the font the sheet gives its
//                                            pages; a list view's cells in the list's own):
//                                            a line per fault, exit status 1 when any
//   winprobe hung TITLE SECONDS              watches the window for SECONDS: prints how often
//                                            the platform found it not responding
//                                            (IsHungAppWindow)
//   winprobe msgbox CAPTION [SECONDS] [BUTTON]
//                                            waits for a message box, prints its text and
//                                            presses BUTTON (default 1, OK; 0: none)
// Exit status: 0 done, 1 not found or timed out, 2 bad arguments.
#include <windows.h>
// After windows.h, whose types it uses.
#include <commctrl.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr UINT kSendTimeoutMs = 10000;

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

void Print(const std::wstring& line) {
  std::printf("%s\n", Utf8(line).c_str());
  std::fflush(stdout);
}

bool Send(HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(window, message, wparam, lparam, SMTO_ABORTIFHUNG, kSendTimeoutMs,
                           &answer)) {
    return false;
  }
  if (result != nullptr) *result = static_cast<LRESULT>(answer);
  return true;
}

std::wstring Text(HWND window) {
  LRESULT length = 0;
  if (!Send(window, WM_GETTEXTLENGTH, 0, 0, &length)) return {};
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  LRESULT copied = 0;
  if (!Send(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), &copied)) {
    return {};
  }
  text.resize(static_cast<size_t>(copied));
  return text;
}

std::wstring ClassOf(HWND window) {
  WCHAR name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

std::vector<HWND> Descendants(HWND window) {
  std::vector<HWND> out;
  EnumChildWindows(
      window,
      [](HWND child, LPARAM list) {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

// The control with `id` below `window`; a visible one wins over a hidden one of the same id
// (the pages of a sheet may share ids).
HWND Control(HWND window, int id) {
  HWND found = nullptr;
  for (HWND child : Descendants(window)) {
    if (GetDlgCtrlID(child) != id) continue;
    if (IsWindowVisible(child)) return child;
    if (found == nullptr) found = child;
  }
  return found;
}

HWND Window(const std::wstring& title) { return FindWindowW(nullptr, title.c_str()); }

template <typename Check>
bool WaitFor(double seconds, Check check) {
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
  for (;;) {
    if (check()) return true;
    if (GetTickCount64() >= end) return false;
    Sleep(100);
  }
}

// Memory lent in the window's process, for the messages whose records hold pointers.
class RemoteBuffer {
 public:
  RemoteBuffer(HWND window, size_t size) : size_(size) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    process_ = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (process_ != nullptr) {
      base_ = static_cast<char*>(
          VirtualAllocEx(process_, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    }
  }
  ~RemoteBuffer() {
    if (base_ != nullptr) VirtualFreeEx(process_, base_, 0, MEM_RELEASE);
    if (process_ != nullptr) CloseHandle(process_);
  }
  RemoteBuffer(const RemoteBuffer&) = delete;
  RemoteBuffer& operator=(const RemoteBuffer&) = delete;

  bool ok() const { return base_ != nullptr; }
  char* at(size_t offset) const { return base_ + offset; }
  bool Write(size_t offset, const void* data, size_t size) const {
    return offset + size <= size_ &&
           WriteProcessMemory(process_, base_ + offset, data, size, nullptr);
  }
  bool Read(size_t offset, void* data, size_t size) const {
    return offset + size <= size_ &&
           ReadProcessMemory(process_, base_ + offset, data, size, nullptr);
  }

 private:
  HANDLE process_ = nullptr;
  char* base_ = nullptr;
  size_t size_;
};

constexpr int kTextChars = 512;

std::wstring ItemText(HWND list, int row, int column) {
  RemoteBuffer remote(list, sizeof(LVITEMW) + kTextChars * sizeof(WCHAR));
  if (!remote.ok()) return {};
  LVITEMW item{};
  item.iSubItem = column;
  item.cchTextMax = kTextChars;
  item.pszText = reinterpret_cast<LPWSTR>(remote.at(sizeof item));
  LRESULT length = 0;
  if (!remote.Write(0, &item, sizeof item) ||
      !Send(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(remote.at(0)), &length)) {
    return {};
  }
  std::wstring text(static_cast<size_t>(length), L'\0');
  if (length > 0) remote.Read(sizeof item, text.data(), text.size() * sizeof(WCHAR));
  return text;
}

int Count(HWND window, UINT message) {
  LRESULT n = 0;
  return Send(window, message, 0, 0, &n) ? static_cast<int>(n) : 0;
}

int ColumnCount(HWND list) {
  LRESULT header = 0;
  if (!Send(list, LVM_GETHEADER, 0, 0, &header) || header == 0) return 0;
  return Count(reinterpret_cast<HWND>(header), HDM_GETITEMCOUNT);
}

bool Checked(HWND list, int row) {
  LRESULT state = 0;
  Send(list, LVM_GETITEMSTATE, row, LVIS_STATEIMAGEMASK, &state);
  return ((static_cast<UINT>(state) & LVIS_STATEIMAGEMASK) >> 12) == 2;
}

std::wstring TabText(HWND tab, int index) {
  RemoteBuffer remote(tab, sizeof(TCITEMW) + kTextChars * sizeof(WCHAR));
  if (!remote.ok()) return {};
  TCITEMW item{};
  item.mask = TCIF_TEXT;
  item.cchTextMax = kTextChars;
  item.pszText = reinterpret_cast<LPWSTR>(remote.at(sizeof item));
  const WCHAR empty = 0;
  LRESULT ok = 0;
  if (!remote.Write(0, &item, sizeof item) || !remote.Write(sizeof item, &empty, sizeof empty) ||
      !Send(tab, TCM_GETITEMW, index, reinterpret_cast<LPARAM>(remote.at(0)), &ok) || !ok) {
    return {};
  }
  // The control may answer with its own buffer instead of filling ours.
  remote.Read(0, &item, sizeof item);
  std::wstring text(kTextChars, L'\0');
  if (item.pszText != reinterpret_cast<LPWSTR>(remote.at(sizeof item))) return L"?";
  remote.Read(sizeof item, text.data(), text.size() * sizeof(WCHAR));
  text.resize(wcsnlen(text.c_str(), text.size()));
  return text;
}

RECT WindowRect(HWND window) {
  RECT r{};
  GetWindowRect(window, &r);
  return r;
}

bool Inside(const RECT& inner, const RECT& outer) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

std::wstring Describe(const RECT& r) {
  return L"(" + std::to_wstring(r.left) + L"," + std::to_wstring(r.top) + L")-(" +
         std::to_wstring(r.right) + L"," + std::to_wstring(r.bottom) + L")";
}

// A font handle belongs to the process that made it, so the text is measured in the font the
// sheet gives its pages, made here at the screen's DPI.
struct Font {
  std::wstring face;
  int points;
};

// Why the text of `control` does not fit it, or nothing. Push buttons and group boxes keep
// their text on one line, with room for the frame; static texts wrap at the control's width
// and must not need more lines than its height holds. Edits scroll; list views are measured
// cell by cell (ListFaults).
std::wstring Clipped(HWND control, const Font& font_name) {
  const std::wstring cls = ClassOf(control);
  const LONG style = GetWindowLongW(control, GWL_STYLE);
  const bool button = cls == L"Button";
  const bool text_static = cls == L"Static" && (style & SS_TYPEMASK) <= SS_RIGHT;
  const std::wstring text = Text(control);
  if ((!button && !text_static) || text.empty()) return {};
  RECT client{};
  GetClientRect(control, &client);
  HDC dc = GetDC(nullptr);
  HFONT font =
      CreateFontW(-MulDiv(font_name.points, GetDeviceCaps(dc, LOGPIXELSY), 72), 0, 0, 0, FW_NORMAL,
                  FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                  DEFAULT_QUALITY, DEFAULT_PITCH, font_name.face.c_str());
  HGDIOBJ old = SelectObject(dc, font);
  RECT need = client;
  UINT format = DT_CALCRECT | DT_NOPREFIX;
  format |= button ? DT_SINGLELINE : DT_WORDBREAK;
  DrawTextW(dc, text.c_str(), -1, &need, format);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  DeleteObject(font);
  // A button's frame and focus rectangle take about a character's width on the two sides.
  const LONG margin = button ? metrics.tmAveCharWidth : 0;
  const LONG width = need.right - need.left + margin, height = need.bottom - need.top;
  if (width <= client.right && height <= client.bottom) return {};
  return L"text needs " + std::to_wstring(width) + L"x" + std::to_wstring(height) + L", has " +
         std::to_wstring(client.right) + L"x" + std::to_wstring(client.bottom);
}

// The rows of a list view whose text does not fit its cell: measured by the list itself in its
// own font (LVM_GETSTRINGWIDTH) against the cell's label rectangle (after a check box or icon).
void ListFaults(HWND list, const std::wstring& name, std::vector<std::wstring>* faults) {
  const int rows = Count(list, LVM_GETITEMCOUNT);
  const int columns = ColumnCount(list);
  RemoteBuffer remote(list, sizeof(RECT) + kTextChars * sizeof(WCHAR));
  if (!remote.ok()) return faults->push_back(name + L"its rows cannot be read");
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      const std::wstring text = ItemText(list, row, column);
      if (text.empty()) continue;
      RECT cell{LVIR_LABEL, column, 0, 0};
      LRESULT width = 0, ok = 0;
      const auto at = reinterpret_cast<LPARAM>(remote.at(sizeof(RECT)));
      if (!remote.Write(0, &cell, sizeof cell) ||
          !remote.Write(sizeof(RECT), text.c_str(), (text.size() + 1) * sizeof(WCHAR)) ||
          !Send(list, LVM_GETSTRINGWIDTHW, 0, at, &width) ||
          !Send(list, column == 0 ? LVM_GETITEMRECT : LVM_GETSUBITEMRECT, row,
                reinterpret_cast<LPARAM>(remote.at(0)), &ok) ||
          !ok || !remote.Read(0, &cell, sizeof cell)) {
        faults->push_back(name + L"row " + std::to_wstring(row) + L" cannot be measured");
        continue;
      }
      // The list leaves a few pixels on each side of a label.
      const LONG room = cell.right - cell.left - 4;
      if (width > room) {
        faults->push_back(name + L"row " + std::to_wstring(row) + L" \"" + text + L"\" needs " +
                          std::to_wstring(width) + L", has " + std::to_wstring(room));
      }
    }
  }
}

// The faults of the sheet's shown page, one a line.
std::vector<std::wstring> LayoutFaults(HWND sheet, const Font& font) {
  std::vector<std::wstring> faults;
  RECT sheet_client{};
  GetClientRect(sheet, &sheet_client);
  MapWindowPoints(sheet, nullptr, reinterpret_cast<POINT*>(&sheet_client), 2);
  HWND page = nullptr;
  for (HWND child : Descendants(sheet)) {
    if (GetParent(child) == sheet && ClassOf(child) == L"#32770" && IsWindowVisible(child)) {
      page = child;
    }
  }
  if (page == nullptr) return {L"no page is shown"};
  const RECT page_rect = WindowRect(page);
  if (!Inside(page_rect, sheet_client)) {
    faults.push_back(L"the page " + Describe(page_rect) + L" is not inside the sheet " +
                     Describe(sheet_client));
  }
  for (HWND control : Descendants(page)) {
    if (GetParent(control) != page || !IsWindowVisible(control)) continue;
    const std::wstring name = std::to_wstring(GetDlgCtrlID(control)) + L" " + ClassOf(control) +
                              L" \"" + Text(control) + L"\": ";
    const RECT r = WindowRect(control);
    if (!Inside(r, page_rect)) {
      faults.push_back(name + Describe(r) + L" is not inside the page " + Describe(page_rect));
    }
    if (const std::wstring why = Clipped(control, font); !why.empty()) faults.push_back(name + why);
    if (ClassOf(control) == WC_LISTVIEWW) ListFaults(control, name, &faults);
  }
  return faults;
}

unsigned long Number(const std::wstring& text) { return std::wcstoul(text.c_str(), nullptr, 0); }

int Fail(const std::wstring& what) {
  std::fprintf(stderr, "winprobe: %s\n", Utf8(what).c_str());
  return 1;
}

// What Run's commands return when the command is not theirs.
constexpr int kNotMine = -1;

// The commands that wait for a window (or its end) to come: wait, gone, msgbox.
int WaitingCommand(const std::vector<std::wstring>& args, double seconds) {
  const size_t n = args.size();
  const std::wstring& command = args[0];
  const std::wstring& title = args[1];
  if (command == L"wait") {
    if (!WaitFor(seconds,
                 [&] { return Window(title) != nullptr && IsWindowVisible(Window(title)); })) {
      return Fail(L"no window \"" + title + L"\"");
    }
    return 0;
  }
  if (command == L"gone") {
    return WaitFor(seconds, [&] { return Window(title) == nullptr; })
               ? 0
               : Fail(L"still there: " + title);
  }
  if (command == L"msgbox") {
    HWND box = nullptr;
    if (!WaitFor(seconds,
                 [&] { return (box = FindWindowW(L"#32770", title.c_str())) != nullptr; })) {
      return Fail(L"no message box \"" + title + L"\"");
    }
    for (HWND child : Descendants(box)) {
      const std::wstring text = Text(child);
      if (ClassOf(child) == L"Static" && !text.empty()) Print(text);
    }
    const int button = n > 3 ? static_cast<int>(Number(args[3])) : IDOK;
    if (button == 0) return 0;
    HWND control = GetDlgItem(box, button);
    if (control == nullptr) return Fail(L"the message box has no button " + args[3]);
    PostMessageW(control, BM_CLICK, 0, 0);
    return 0;
  }
  return kNotMine;
}

// The commands on a top-level window: rect, layout, hung, controls, tabs, page, post.
int WindowCommand(HWND window, const std::vector<std::wstring>& args, double seconds) {
  const size_t n = args.size();
  const std::wstring& command = args[0];
  if (command == L"rect") {
    RECT r{};
    GetWindowRect(window, &r);
    std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
    return 0;
  }
  if (command == L"layout" && n > 3) {
    const auto faults = LayoutFaults(window, {args[2], static_cast<int>(Number(args[3]))});
    for (const auto& fault : faults) Print(fault);
    return faults.empty() ? 0 : 1;
  }
  if (command == L"hung" && n > 2) {
    int hung = 0, looks = 0;
    WaitFor(seconds, [&] {
      ++looks;
      if (IsHungAppWindow(window)) ++hung;
      return false;
    });
    std::printf("%d of %d\n", hung, looks);
    return 0;
  }
  if (command == L"controls") {
    for (HWND child : Descendants(window)) {
      Print(std::to_wstring(GetDlgCtrlID(child)) + L" " + ClassOf(child) + L" " +
            (IsWindowVisible(child) ? L"visible" : L"hidden") + L" " +
            (IsWindowEnabled(child) ? L"enabled" : L"disabled") + L" \"" + Text(child) + L"\"");
    }
    return 0;
  }
  if (command == L"tabs") {
    for (HWND child : Descendants(window)) {
      if (ClassOf(child) != WC_TABCONTROLW) continue;
      const int count = Count(child, TCM_GETITEMCOUNT);
      for (int i = 0; i < count; ++i) Print(TabText(child, i));
      return 0;
    }
    return Fail(L"no tab control");
  }
  if (command == L"page" && n > 2) {
    LRESULT ok = 0;
    return Send(window, PSM_SETCURSEL, Number(args[2]), 0, &ok) && ok ? 0 : Fail(L"no page");
  }
  if (command == L"post" && n > 2) {
    const WPARAM wparam = n > 3 ? Number(args[3]) : 0;
    const LPARAM lparam = n > 4 ? static_cast<LPARAM>(Number(args[4])) : 0;
    return PostMessageW(window, static_cast<UINT>(Number(args[2])), wparam, lparam) ? 0 : 1;
  }
  return kNotMine;
}

// The commands on one control of a window: text, click, list, wait-list.
int ControlCommand(HWND control, const std::vector<std::wstring>& args) {
  const size_t n = args.size();
  const std::wstring& command = args[0];
  if (command == L"text") {
    Print(Text(control));
    return 0;
  }
  if (command == L"click") {
    return PostMessageW(control, BM_CLICK, 0, 0) ? 0 : 1;
  }
  if (command == L"list") {
    const int rows = Count(control, LVM_GETITEMCOUNT);
    const int columns = ColumnCount(control);
    for (int row = 0; row < rows; ++row) {
      std::wstring line = Checked(control, row) ? L"[x]" : L"[ ]";
      for (int column = 0; column < columns; ++column) {
        line += (column == 0 ? L" " : L" | ") + ItemText(control, row, column);
      }
      Print(line);
    }
    return 0;
  }
  if (command == L"wait-list" && n > 3) {
    const int column = static_cast<int>(Number(args[3]));
    const double limit = n > 4 ? std::wcstod(args[4].c_str(), nullptr) : 10.0;
    const bool filled = WaitFor(limit, [&] {
      const int rows = Count(control, LVM_GETITEMCOUNT);
      for (int row = 0; row < rows; ++row) {
        if (ItemText(control, row, column).empty()) return false;
      }
      return rows > 0;
    });
    return filled ? 0 : Fail(L"list " + args[2] + L" has empty cells in column " + args[3]);
  }
  return kNotMine;
}

int Run(const std::vector<std::wstring>& args) {
  const size_t n = args.size();
  if (n < 2) return 2;
  const double seconds = n > 2 ? std::wcstod(args[2].c_str(), nullptr) : 10.0;
  if (const int rc = WaitingCommand(args, seconds); rc != kNotMine) return rc;
  HWND window = Window(args[1]);
  if (window == nullptr) return Fail(L"no window \"" + args[1] + L"\"");
  if (const int rc = WindowCommand(window, args, seconds); rc != kNotMine) return rc;
  if (n < 3) return 2;
  HWND control = Control(window, static_cast<int>(Number(args[2])));
  if (control == nullptr) return Fail(L"no control " + args[2]);
  const int rc = ControlCommand(control, args);
  return rc == kNotMine ? 2 : rc;
}

}  // namespace

int main() {
  // Rectangles in the screen's own pixels, as the program under test lays itself out at any
  // DPI.
  SetProcessDPIAware();
  _setmode(_fileno(stdout), _O_BINARY);  // lines end in \n, as the shell reads them
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> args(argv + 1, argv + argc);
  LocalFree(argv);
  const int status = Run(args);
  if (status == 2) std::fprintf(stderr, "winprobe: bad arguments (see the head of winprobe.cc)\n");
  return status;
}
