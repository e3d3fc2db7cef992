/*
 * Runs the property sheet of the board tool from a command line, without a user at the windows.
 * QuentorMain parses the arguments, installs a backend that records message boxes, creates the
 * sheet and lets its posted discovery run; only then does it hand the sheet to the chosen mode.
 * The modes press the pages' own buttons and print the text of their controls, so results come
 * from the same page code the windows use. The exit status is 0 for success, 1 for a failure and 2
 * for bad arguments.
 */
#include "utility/cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/afxdriver.h"
#include "platform/commctrl.h"
#include "utility/environment.h"
#include "utility/quentor.h"

namespace {

constexpr const char* kUsage =
    "usage: quentor [--yes] [--run [ROWS] | --info | --monitor [--count N] | --open-log | "
    "--help]\n"
    "  --run [ROWS]         tick the test rows ROWS (0-7, comma-separated; default all), run\n"
    "                       them, print the results, the board information and where the log\n"
    "                       went; exit 0 when every ticked test passed or is not supported on\n"
    "                       the board (Non-Volatile Memory on a first-generation board)\n"
    "  --info               print the Information page\n"
    "  --monitor [--count N]\n"
    "                       print the driver statistics every 2 seconds, N times (default:\n"
    "                       until interrupted)\n"
    "  --open-log           open the diagnostics log with the desktop's viewer (KRVN_SHELL_OPEN,\n"
    "                       else xdg-open) and return without waiting for it\n"
    "  --yes                answer Yes to the questions the pages ask\n"
    "  --help               this text\n"
    "Without arguments the sheet is shown when a windowing backend is present; otherwise the\n"
    "Information page and the test list are printed.\n";

// Null and empty texts give an empty string.
std::string Utf8(LPCWSTR text) {
  if (text == nullptr || *text == L'\0') return {};
  // The count includes the terminator: a lone e-acute needs 3 bytes, of which 2 remain after the
  // pop_back.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  if (!out.empty()) out.pop_back();  // the terminator
  return out;
}

// `text` filled with spaces to `width` characters; translated texts are not ASCII, so their
// bytes would not line up.
std::string Column(LPCWSTR text, size_t width) {
  std::wstring padded = text != nullptr ? text : L"";
  // Padding is done on the wide text, before conversion: a text of 6 characters gets 16 spaces for
  // a width of 22. A longer text is kept whole and pushes the next column along.
  if (padded.size() < width) padded.append(width - padded.size(), L' ');
  return Utf8(padded.c_str());
}

CString WideWindowText(CWnd& window) {
  CString text;
  window.GetWindowText(text);
  return text;
}

// Line breaks at the end are cut off, because the callers print their own.
std::string WindowText(CWnd& window) {
  std::string out = Utf8(WideWindowText(window));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Keeps the texts of the message boxes the pages raise; they still go to standard error.
class RecordingBackend final : public krvn::mfc::WindowBackend {
 public:
  // Keeps the pages on the path without a user even though a backend is installed.
  bool Interactive() const override { return false; }
  int MessageBox(HWND owner, const std::wstring& text, const std::wstring& caption,
                 UINT type) override {
    // Recorded before it is passed on; the reply comes from the headless backend, which
    // QuentorMain has given its answer.
    texts.push_back(text);
    return krvn::mfc::Headless().MessageBox(owner, text, caption, type);
  }
  INT_PTR RunModal(CPropertySheet& sheet) override { return krvn::mfc::Headless().RunModal(sheet); }
  // Compares whole texts, so the caller must pass the message exactly as the page raised it.
  bool Said(LPCWSTR text) const {
    for (const auto& said : texts) {
      if (said == text) return true;
    }
    return false;
  }
  std::vector<std::wstring> texts;
};

// Why the page's buttons are disabled after discovery.
const char* Unusable(const CMainSheet& sheet, const RecordingBackend& backend) {
  // Relies on the box raised during discovery, so the recording backend must be installed before
  // the sheet is created. The comparison uses the sheet's own text table, the one place where the
  // wording is kept.
  return backend.Said(sheet.m_pszText[ML_DEV_OCCUPIED]) ? "the board is in use"
                                                        : "the board was not found or not usable";
}

// What the command line asked for. A count of -1 means that none was given, and the monitor then
// runs until interrupted.
struct Options {
  enum Mode { kDefault, kRun, kInfo, kMonitor, kOpenLog, kHelp } mode = kDefault;
  bool rows[kTestCount] = {};
  long count = -1;
  bool yes = false;
};

// Sets a flag for each listed row and leaves the others alone. "0,3" yields the items "0" and "3";
// "0," is refused, since the loop also visits the empty item after the comma. After a failure,
// flags set by earlier items remain, so the result must not be used.
bool ParseRows(const std::string& text, bool rows[kTestCount]) {
  size_t start = 0;
  while (start <= text.size()) {
    // Without a further comma find returns npos, which is cut to the length; start then becomes
    // length + 1 and ends the loop.
    const size_t end = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, end - start);
    // A single digit only, which also keeps the index below within the array.
    if (item.size() != 1 || item[0] < '0' || item[0] > '7') return false;
    rows[item[0] - '0'] = true;
    start = end + 1;
  }
  return true;
}

bool Parse(int argc, char** argv, Options* options, std::string* error) {
  // Kept apart from the mode so that a second mode option is refused even when it repeats the
  // first, as in "--info --info".
  bool mode_set = false;
  auto set_mode = [&](Options::Mode mode, const char* name) {
    if (mode_set) {
      *error = std::string("only one of --run, --info, --monitor, --open-log, --help: ") + name;
      return false;
    }
    mode_set = true;
    options->mode = mode;
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--run") {
      if (!set_mode(Options::kRun, argv[i])) return false;
      // The rows are optional: whatever follows is taken as the row list unless it begins with a
      // dash, so "--run --yes" ticks all rows and leaves --yes for the next round.
      if (i + 1 < argc && argv[i + 1][0] != '-') {
        if (!ParseRows(argv[++i], options->rows)) {
          *error = std::string("bad test rows '") + argv[i] + "' (expected e.g. 0,3,7)";
          return false;
        }
      } else {
        for (bool& row : options->rows) row = true;
      }
    } else if (arg == "--info") {
      if (!set_mode(Options::kInfo, argv[i])) return false;
    } else if (arg == "--monitor") {
      if (!set_mode(Options::kMonitor, argv[i])) return false;
    } else if (arg == "--count") {
      char* end = nullptr;
      // The test for a following argument must come first, as it guards argv[i + 1]. The check of
      // *end refuses trailing characters: "5x" converts to 5 but stops at the x.
      if (i + 1 >= argc || (options->count = std::strtol(argv[i + 1], &end, 10)) <= 0 ||
          *end != '\0') {
        *error = "--count needs a positive number";
        return false;
      }
      ++i;
    } else if (arg == "--open-log") {
      if (!set_mode(Options::kOpenLog, argv[i])) return false;
    } else if (arg == "--yes") {
      options->yes = true;
    } else if (arg == "--help" || arg == "-h") {
      if (!set_mode(Options::kHelp, argv[i])) return false;
    } else {
      *error = "unknown argument '" + arg + "'";
      return false;
    }
  }
  // Checked after the loop, so --count may stand before or after --monitor.
  if (options->count > 0 && options->mode != Options::kMonitor) {
    *error = "--count goes with --monitor";
    return false;
  }
  return true;
}

// Reads the texts from the page's controls, so the sheet must exist and the callers make the page
// active first.
void PrintInformation(CPropPageInformation& page) {
  std::printf("%s\n", WindowText(page.m_staticHeader).c_str());
  std::printf("%s\n", WindowText(page.m_staticVersion).c_str());
  // Pairs each label with its value in print order; a new line on the page needs an entry here to
  // be printed.
  const struct {
    CStatic* group;
    std::vector<std::pair<CStatic*, CStatic*>> rows;
  } groups[] = {
      {&page.m_groupSoftware,
       {{&page.m_labelProduct, &page.m_valueProduct},
        {&page.m_labelDriver, &page.m_valueDriver},
        {&page.m_labelLibrary, &page.m_valueLibrary},
        {&page.m_labelFirmware, &page.m_valueFirmware}}},
      {&page.m_groupHardware,
       {{&page.m_labelDecoder, &page.m_valueDecoder},
        {&page.m_labelBoard, &page.m_valueBoard},
        {&page.m_labelRevision, &page.m_valueRevision},
        {&page.m_labelSerial, &page.m_valueSerial}}},
  };
  for (const auto& group : groups) {
    std::printf("%s\n", WindowText(*group.group).c_str());
    for (const auto& [label, value] : group.rows) {
      std::printf("  %s %s\n", Column(WideWindowText(*label), 22).c_str(),
                  WindowText(*value).c_str());
    }
  }
}

void PrintTests(CPropPageDiagnostics& page, const bool* only = nullptr) {
  for (int row = 0; row < kTestCount; ++row) {
    // With a row list, a row is left out only if it was neither asked for nor is ticked on the
    // page; without one, every row is printed.
    if (only != nullptr && !only[row] && !page.m_listTests.GetCheck(row)) continue;
    std::printf("  %d  %s %s\n", row, Column(page.m_listTests.GetItemText(row, 0), 26).c_str(),
                Utf8(page.m_listTests.GetItemText(row, 1)).c_str());
  }
}

// Ticks the requested rows, presses the start button and judges the results the page has stored.
int Run(CMainSheet& sheet, const Options& options, const RecordingBackend& backend) {
  CPropPageDiagnostics& page = sheet.m_pageDiagnostics;
  // Clears ticks the page may already have, so that only the requested rows run.
  page.OnClearAll();
  for (int row = 0; row < kTestCount; ++row) {
    if (options.rows[row]) page.m_listTests.SetCheck(row, TRUE);
  }
  if (!krvn::mfc::ClickButton(&page, IDC_START_TEST)) {
    std::fprintf(stderr, "quentor: the tests cannot run: %s\n", Unusable(sheet, backend));
    return 1;
  }
  std::printf("%s\n", WindowText(page).c_str());
  PrintTests(page, options.rows);
  // A test the board does not have by design is no failure of the board.
  bool passed = true;
  for (int row = 0; row < kTestCount; ++row) {
    const int32_t result = page.m_nResult[row];
    // Goes by the ticks on the page after the run. A ticked row with any result other than these
    // two, for instance one that failed, makes the exit status 1.
    if (page.m_listTests.GetCheck(row) && result != ML_PASS && result != ML_NOT_SUPPORT_D) {
      passed = false;
    }
  }
  std::printf("\n");
  sheet.SetActivePage(1);
  PrintInformation(sheet.m_pageInformation);
  // Three outcomes in order: the log was written, the page knows why it was not, or only the
  // directory can be named as the reason.
  if (!page.m_strLogFile.empty()) {
    std::printf("\nLog: %s\n", Utf8(page.m_strLogFile.c_str()).c_str());
  } else if (!page.m_strLogProblem.empty()) {
    std::printf("\nLog: not written: %s\n", Utf8(page.m_strLogProblem.c_str()).c_str());
  } else {
    WCHAR directory[MAX_PATH];
    LogDirectory(directory);
    std::printf("\nLog: not written: its directory %s is not usable\n", Utf8(directory).c_str());
  }
  return passed ? 0 : 1;
}

int OpenLog(CMainSheet& sheet, const RecordingBackend& backend) {
  CPropPageDiagnostics& page = sheet.m_pageDiagnostics;
  // The button's state tells whether the page allows the log to be opened, so the same rule holds
  // here as in the window.
  if (!page.m_btnOpenLog.IsWindowEnabled()) {
    std::fprintf(stderr, "quentor: Open Log File is disabled: %s\n", Unusable(sheet, backend));
    return 1;
  }
  const INT_PTR shown = page.OpenLogFile();
  if (shown == 0) return 1;  // no log; the page has said so
  // Follows ShellExecute, where values above 32 mean success. Zero has to be handled before this,
  // as it would also pass this test and print a second message.
  if (shown <= 32) {
    std::fprintf(stderr,
                 "quentor: no program to open the log with could be started (KRVN_SHELL_OPEN, "
                 "else xdg-open on the PATH); the log is %s\n",
                 Utf8(LogFilePath().c_str()).c_str());
    return 1;
  }
  return 0;
}

// Shows the monitor page in a small sheet of its own, starts it and drives its timer by hand,
// printing the statistics after each tick.
int Monitor(CMainSheet& sheet, const Options& options) {
  CPropertySheet host(L"Monitor");
  CPropPageMonitor& page = sheet.m_pageMonitor;
  // The page still belongs to the main sheet, which outlives this host.
  host.AddPage(&page);
  if (!host.Create() || page.m_hWnd == nullptr) return 1;
  krvn::mfc::ClickButton(&page, IDC_START_MONITOR);
  // The click alone does not prove that monitoring began; the page's flag does.
  if (!page.m_bMonitoring) return 1;
  // A negative count never ends the loop. With a count of 3, output comes after about 2, 4 and 6
  // seconds.
  for (long n = 0; options.count < 0 || n < options.count; ++n) {
    Sleep(2000);
    // The tick is delivered directly after the sleep. The flag is read again because the page may
    // stop monitoring while it handles the tick.
    if (!krvn::mfc::FireTimer(page, page.m_nTimer) || !page.m_bMonitoring) return 1;
    std::printf("%s\n", WindowText(page.m_staticElapsed).c_str());
    for (int row = 0; row < page.m_listStats.GetItemCount(); ++row) {
      std::printf("  %s %s\n", Column(page.m_listStats.GetItemText(row, 0), 26).c_str(),
                  Utf8(page.m_listStats.GetItemText(row, 1)).c_str());
    }
    // Makes each round appear at once when the output goes to a pipe or file.
    std::fflush(stdout);
  }
  krvn::mfc::ClickButton(&page, IDC_STOP_MONITOR);
  return 0;
}

}  // namespace

int QuentorMain(int argc, char** argv) {
  AnchorEnvironmentPaths();  // before the message loader changes directory
  Options options;
  std::string error;
  if (!Parse(argc, argv, &options, &error)) {
    std::fprintf(stderr, "quentor: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  if (options.mode == Options::kHelp) {
    std::printf("%s", kUsage);
    return 0;
  }
  CQuentorApp app;
  // Only a call without a mode option opens the window; every other mode stays on the console even
  // where a windowing backend is present.
  if (options.mode == Options::kDefault && krvn::mfc::Backend().Interactive()) {
    app.InitInstance();
    return 0;
  }
  // Declared outside the sheet's block, so that it outlives the sheet and can still take messages
  // raised while the sheet is destroyed.
  RecordingBackend backend;
  krvn::mfc::SetBackend(&backend);
  // Set before the sheet exists, since questions may already come up during start-up. Without
  // --yes the answer is No.
  krvn::mfc::Headless().SetAnswer(options.yes ? IDYES : IDNO);

  // Start-up as the sheet does it: common controls, the sheet and its flags, its windows, and
  // the discovery that the Diagnostics page posts to itself.
  INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  RegisterQuentorDialogs();
  int status = 0;
  {
    CMainSheet sheet;
    sheet.ApplySheetFlags();
    if (!sheet.Create()) {
      std::fprintf(stderr, "quentor: the main sheet could not be created\n");
      status = 1;
    } else {
      // Runs the posted discovery now. The modes below depend on its outcome: which buttons are
      // enabled, the device error flag and the recorded messages.
      krvn::mfc::DispatchPostedMessages();
      switch (options.mode) {
        case Options::kRun:
          status = Run(sheet, options, backend);
          break;
        case Options::kInfo:
          sheet.SetActivePage(1);
          PrintInformation(sheet.m_pageInformation);
          status = sheet.m_bDeviceError ? 1 : 0;
          break;
        case Options::kMonitor:
          status = Monitor(sheet, options);
          break;
        case Options::kOpenLog:
          status = OpenLog(sheet, backend);
          break;
        // Reached when no mode was given and no windowing backend is present; help has already
        // returned above.
        default:
          sheet.SetActivePage(1);
          PrintInformation(sheet.m_pageInformation);
          std::printf("\n%s\n", WindowText(sheet.m_pageDiagnostics).c_str());
          PrintTests(sheet.m_pageDiagnostics);
          std::printf("\nNo windowing backend here. Run the tests with: quentor --run [ROWS]\n");
          status = sheet.m_bDeviceError ? 1 : 0;
          break;
      }
    }
  }
  // The backend is a local object, so it must be uninstalled before this function returns.
  krvn::mfc::SetBackend(nullptr);
  return status;
}
