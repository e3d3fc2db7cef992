// pageprobe: shows the decoder's property page as a player does and works it as a user would.
//   pageprobe FILE --hold GOFILE
// RenderFile builds the graph for FILE, which runs until the decoder has delivered pictures;
// then the decoder's ISpecifyPropertyPages gives the pages for OleCreatePropertyFrame, which is
// modal: a second thread finds the frame, puts it at the screen's corner, reads the page back
// through the platform (control texts and states), holds it for a screenshot until GOFILE
// exists, changes two settings, presses Apply, reads the filter's registry key and presses OK.
// Prints, one per line: "pages N", "frame TITLE", "window X Y W H", "text ID TEXT" for each
// value of the page, "checked NAME 0|1", "edit ProcOutTimeOut TEXT", "list Interlaced TEXT",
// "refreshed" (the counters moved while shown), "still", "apply enabled 0|1" (before and after
// the change, and after Apply), "registry NAME VALUE" (after Apply), "closed 0xHR" (what
// OleCreatePropertyFrame returned), "done".
// Exit 0 when every step was taken, 1 when one failed (said why), 2 usage.
#include <cstdio>
#include <cstring>
#include <string>

#include "filter/core/guids.h"
#include "tests/wine/probe_text.h"
#include "filter/core/status.h"
#include "filter/propertypage/resource.h"
#include "platform/dshow.h"
#include "platform/ocidl.h"

namespace {

// The Apply button of the platform's property sheet.
constexpr int kApplyButton = 0x3021;
const WCHAR kKey[] = L"Software\\Korvane\\Lumora\\82114";

struct Probe {
  std::string hold;
  bool ok = false;
};

bool Before(DWORD deadline) { return static_cast<LONG>(GetTickCount() - deadline) < 0; }

std::wstring Text(HWND window, int control) {
  WCHAR text[256] = {};
  GetDlgItemTextW(window, control, text, 256);
  return text;
}

// The page: the window of this process that holds the page's time-out box.
struct Found {
  HWND page = nullptr;
};
BOOL CALLBACK FindChild(HWND window, LPARAM context) {
  if (GetDlgCtrlID(window) != IDC_SET_TIMEOUT) return TRUE;
  reinterpret_cast<Found*>(context)->page = GetParent(window);
  return FALSE;
}
BOOL CALLBACK FindTop(HWND window, LPARAM context) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process == GetCurrentProcessId() && IsWindowVisible(window))
    EnumChildWindows(window, FindChild, context);
  return reinterpret_cast<Found*>(context)->page == nullptr;
}

HWND WaitForPage(DWORD ms) {
  const DWORD deadline = GetTickCount() + ms;
  Found found;
  while (found.page == nullptr && Before(deadline)) {
    EnumWindows(FindTop, reinterpret_cast<LPARAM>(&found));
    if (found.page == nullptr) Sleep(50);  // another thread's window: nothing to pump here
  }
  return found.page;
}

bool WaitForFile(const std::string& file, DWORD ms) {
  const DWORD deadline = GetTickCount() + ms;
  while (GetFileAttributesA(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (!Before(deadline)) return false;
    Sleep(50);
  }
  return true;
}

void PrintPage(HWND page) {
  const struct {
    int id;
    const char* name;
  } kValues[] = {
      {IDC_BOARD_NAME, "board"},           {IDC_BOARD_TYPE, "hardware"},
      {IDC_BOARD_FIRMWARE, "firmware"},    {IDC_BOARD_DRIVER, "driver"},
      {IDC_INPUT_CODEC, "codec"},          {IDC_INPUT_SIZE, "input-size"},
      {IDC_INPUT_RATE, "frame-rate"},      {IDC_INPUT_SCAN, "scan"},
      {IDC_OUTPUT_FORMAT, "pixel-format"}, {IDC_OUTPUT_SIZE, "output-size"},
      {IDC_OUTPUT_SAMPLES, "samples"},     {IDC_COUNT_DELIVERED, "delivered"},
      {IDC_COUNT_REPEATS, "repeats"},      {IDC_COUNT_STALE, "stale"},
      {IDC_COUNT_SKIPS, "late-skips"},     {IDC_COUNT_CAPTIONS, "captions"},
  };
  for (const auto& v : kValues) std::printf("text %s %ls\n", v.name, Text(page, v.id).c_str());
  const struct {
    int id;
    const char* name;
  } kChecks[] = {{IDC_SET_YV12ONLY, "YV12Only"},      {IDC_SET_YUY2ONLY, "YUY2Only"},
                 {IDC_SET_UYVYONLY, "UYVYOnly"},      {IDC_SET_USERATE, "UseInputFrameRate"},
                 {IDC_SET_CAPTIONS, "DeliverCCData"}, {IDC_SET_DEBUG, "FilterDebug"}};
  for (const auto& c : kChecks)
    std::printf("checked %s %d\n", c.name, IsDlgButtonChecked(page, c.id) == BST_CHECKED ? 1 : 0);
  std::printf("edit ProcOutTimeOut %ls\n", Text(page, IDC_SET_TIMEOUT).c_str());
  std::printf("list Interlaced %ls\n", Text(page, IDC_SET_INTERLACED).c_str());
}

void PrintRegistry(const WCHAR* name) {
  HKEY key = nullptr;
  DWORD value = 0, size = sizeof(value), type = 0;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE, &key);
  if (rc == ERROR_SUCCESS) {
    rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
  }
  if (rc == ERROR_SUCCESS) {
    std::printf("registry %ls %lu\n", name, static_cast<unsigned long>(value));
  } else {
    std::printf("registry %ls absent\n", name);
  }
}

bool ApplyEnabled(HWND frame) {
  HWND apply = GetDlgItem(frame, kApplyButton);
  return apply != nullptr && IsWindowEnabled(apply);
}

// The user's side of the frame, on a thread of its own while the frame runs its modal loop.
DWORD WINAPI Drive(LPVOID context) {
  auto* probe = static_cast<Probe*>(context);
  HWND page = WaitForPage(20000);
  if (page == nullptr) {
    std::printf("failed: no property page shown within 20 s\n");
    return 1;
  }
  HWND frame = GetAncestor(page, GA_ROOT);
  WCHAR title[256] = {};
  GetWindowTextW(frame, title, 256);
  std::printf("frame %ls\n", title);
  SetWindowPos(frame, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE);
  RECT rect = {};
  GetWindowRect(frame, &rect);
  std::printf("window %ld %ld %ld %ld\n", rect.left, rect.top, rect.right - rect.left,
              rect.bottom - rect.top);

  // The counters are refreshed while the page is shown.
  const std::wstring first = Text(page, IDC_COUNT_DELIVERED);
  const DWORD deadline = GetTickCount() + 10000;
  while (Text(page, IDC_COUNT_DELIVERED) == first && Before(deadline)) Sleep(50);
  if (Text(page, IDC_COUNT_DELIVERED) != first) std::printf("refreshed\n");
  PrintPage(page);
  std::printf("apply enabled %d\n", ApplyEnabled(frame) ? 1 : 0);
  std::printf("still\n");
  std::fflush(stdout);
  if (!WaitForFile(probe->hold, 60000)) std::printf("hold timed out\n");

  SetDlgItemTextW(page, IDC_SET_TIMEOUT, L"12345");
  SendMessageW(GetDlgItem(page, IDC_SET_DEBUG), BM_CLICK, 0, 0);
  std::printf("apply enabled %d\n", ApplyEnabled(frame) ? 1 : 0);
  SendMessageW(frame, WM_COMMAND, MAKEWPARAM(kApplyButton, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(frame, kApplyButton)));
  std::printf("apply enabled %d\n", ApplyEnabled(frame) ? 1 : 0);
  PrintRegistry(L"ProcOutTimeOut");
  PrintRegistry(L"FilterDebug");
  PostMessageW(frame, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(frame, IDOK)));
  probe->ok = true;
  return 0;
}

IBaseFilter* FindDecoder(IGraphBuilder* graph) {
  IEnumFilters* filters = nullptr;
  IBaseFilter* decoder = nullptr;
  if (FAILED(graph->EnumFilters(&filters))) return nullptr;
  IBaseFilter* filter = nullptr;
  while (filters->Next(1, &filter, nullptr) == S_OK) {
    FILTER_INFO info = {};
    if (decoder == nullptr && SUCCEEDED(filter->QueryFilterInfo(&info)) &&
        std::wcscmp(info.achName, L"KRVN HD Decoder") == 0) {
      decoder = filter;
      decoder->AddRef();
    }
    if (info.pGraph != nullptr) info.pGraph->Release();
    filter->Release();
  }
  filters->Release();
  return decoder;
}

// Waits until the decoder has delivered a picture, at most `ms`.
bool WaitForPictures(IBaseFilter* decoder, DWORD ms) {
  IKrvnDecoderStatus* status = nullptr;
  if (FAILED(decoder->QueryInterface(IID_IKrvnDecoderStatus, reinterpret_cast<void**>(&status))))
    return false;
  const DWORD deadline = GetTickCount() + ms;
  KrvnDecoderStatus s = {};
  do {
    s = {};
    s.cbSize = sizeof(s);
    status->GetStatus(&s);
    if (s.dwPicturesDelivered > 0) break;
    Sleep(20);
  } while (Before(deadline));
  status->Release();
  return s.dwPicturesDelivered > 0;
}

int Fail(const char* what, HRESULT hr) {
  std::printf("failed %s: 0x%08lX\n", what, static_cast<unsigned long>(hr));
  return 1;
}

int ShowPage(IBaseFilter* decoder, Probe* probe) {
  ISpecifyPropertyPages* specify = nullptr;
  HRESULT hr =
      decoder->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&specify));
  if (FAILED(hr)) return Fail("ISpecifyPropertyPages", hr);
  CAUUID pages = {};
  hr = specify->GetPages(&pages);
  specify->Release();
  if (FAILED(hr)) return Fail("GetPages", hr);
  std::printf("pages %lu\n", static_cast<unsigned long>(pages.cElems));
  HANDLE driver = CreateThread(nullptr, 0, Drive, probe, 0, nullptr);
  if (driver == nullptr) return Fail("CreateThread", HRESULT_FROM_WIN32(GetLastError()));
  IUnknown* object = decoder;
  hr = OleCreatePropertyFrame(nullptr, 0, 0, L"KRVN HD Decoder", 1, &object, pages.cElems,
                              pages.pElems, 0, 0, nullptr);
  std::printf("closed 0x%08lX\n", static_cast<unsigned long>(hr));
  CoTaskMemFree(pages.pElems);
  if (WaitForSingleObject(driver, 90000) != WAIT_OBJECT_0) std::printf("failed: driver hangs\n");
  CloseHandle(driver);
  return SUCCEEDED(hr) && probe->ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc != 4 || std::strcmp(argv[2], "--hold") != 0) {
    std::fprintf(stderr, "usage: pageprobe FILE --hold GOFILE\n");
    return 2;
  }
  Probe probe;
  probe.hold = argv[3];
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IGraphBuilder* graph = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&graph));
  if (FAILED(hr)) return Fail("CoCreateInstance(FilterGraph)", hr);
  hr = graph->RenderFile(Wide(argv[1]).c_str(), nullptr);
  if (FAILED(hr)) return Fail("RenderFile", hr);
  IBaseFilter* decoder = FindDecoder(graph);
  if (decoder == nullptr) return Fail("no \"KRVN HD Decoder\" in the graph", E_FAIL);
  IMediaControl* control = nullptr;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  if (control == nullptr) return Fail("IMediaControl", E_NOINTERFACE);
  hr = control->Run();
  if (FAILED(hr)) return Fail("Run", hr);
  int status = 1;
  if (!WaitForPictures(decoder, 30000)) {
    Fail("no picture delivered within 30 s", E_FAIL);
  } else {
    status = ShowPage(decoder, &probe);
  }
  control->Stop();
  control->Release();
  decoder->Release();
  graph->Release();
  if (status == 0) std::printf("done\n");
  CoUninitialize();
  return status;
}
