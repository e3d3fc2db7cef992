// The resource script that the Windows build compiles and the templates the window model lays
// out must describe the same pages: every control with its id, class, text, place, size and
// state, in the same order.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/afxdriver.h"
#include "utility/quentor.h"

namespace {

struct RcControl {
  int id = 0;
  std::wstring class_name, text;
  std::string styles;  // the statement's style expression, "" when it has none
  int x = 0, y = 0, cx = 0, cy = 0;
};

struct RcDialog {
  int cx = 0, cy = 0;
  std::wstring caption, font;
  int point_size = 0;
  std::vector<RcControl> controls;
};

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Widens byte by byte, which keeps ASCII text intact but does not decode multibyte characters.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Splits "a, "b, c", d" at the commas outside quotes.
std::vector<std::string> Fields(const std::string& text) {
  // Starting with one empty field keeps out.back() valid, and empty input yields one empty field.
  std::vector<std::string> out(1);
  bool quoted = false;
  for (char c : text) {
    // The quotes stay in the field for Unquote to strip. A doubled quote inside a string toggles
    // twice and so leaves the state as it was.
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  // In a field of blanks only, the first erase gets npos as its count and clears it; the second
  // then finds npos, which plus one is 0, and erases nothing.
  for (auto& field : out) {
    field.erase(0, field.find_first_not_of(' '));
    field.erase(field.find_last_not_of(' ') + 1);
  }
  return out;
}

std::string Unquote(const std::string& text) {
  return text.size() >= 2 && text.front() == '"' ? text.substr(1, text.size() - 2) : text;
}

// Parses in two passes: the header's numeric defines first, then the script line by line, because
// dialog and control ids are resolved through symbols_ as they are met.
class ResourceScript {
 public:
  ResourceScript(const std::string& rc, const std::string& header) {
    // Accepts a decimal number, bare or in parentheses: both `-1` and `(-1)` are stored as -1.
    const std::regex define(R"(#define\s+(\w+)\s+\(?(-?\d+)\)?)");
    for (std::sregex_iterator it(header.begin(), header.end(), define), end; it != end; ++it) {
      symbols_[(*it)[1]] = std::stoi((*it)[2]);
    }
    std::istringstream lines(rc);
    std::string line;
    // Null outside a dialog, so that lines between dialogs are ignored. The pointer into dialogs_
    // stays valid while more dialogs are added, as std::map does not move its elements.
    RcDialog* dialog = nullptr;
    bool body = false;
    const std::regex head(R"(^(\w+) DIALOGEX 0, 0, (\d+), (\d+)$)");
    const std::regex statement(R"(^\s+(GROUPBOX|PUSHBUTTON|LTEXT|RTEXT|EDITTEXT|CONTROL) (.*)$)");
    std::smatch m;
    while (std::getline(lines, line)) {
      if (std::regex_match(line, m, head)) {
        dialog = &dialogs_[Value(m[1])];
        dialog->cx = std::stoi(m[2]);
        dialog->cy = std::stoi(m[3]);
        body = false;
      } else if (dialog != nullptr && line.rfind("CAPTION ", 0) == 0) {
        dialog->caption = Wide(Unquote(line.substr(8)));
      } else if (dialog != nullptr && line.rfind("FONT ", 0) == 0) {
        const auto f = Fields(line.substr(5));
        dialog->point_size = std::stoi(f[0]);
        dialog->font = Wide(Unquote(f[1]));
      } else if (dialog != nullptr && line == "BEGIN") {
        // Control statements count only from here on; the lines between the head and BEGIN
        // describe the dialog itself.
        body = true;
      } else if (dialog != nullptr && line == "END") {
        dialog = nullptr;
      } else if (dialog != nullptr && body && std::regex_match(line, m, statement)) {
        dialog->controls.push_back(Control(m[1], Fields(m[2])));
      }
    }
  }

  const std::map<int, RcDialog>& dialogs() const { return dialogs_; }

 private:
  // Takes a symbol or a literal number. A name that is neither makes std::stoi throw, so an
  // undefined id cannot pass unnoticed as 0.
  int Value(const std::string& symbol) const {
    auto it = symbols_.find(symbol);
    return it != symbols_.end() ? it->second : std::stoi(symbol);
  }

  // GROUPBOX text, id, x, y, cx, cy [, style]; EDITTEXT id, x, y, cx, cy [, style];
  // CONTROL text, id, class, style, x, y, cx, cy; the others as GROUPBOX.
  RcControl Control(const std::string& keyword, const std::vector<std::string>& f) const {
    RcControl c;
    // Index of the next unread field, moved along as each is consumed. For `LTEXT "Name", 1001, 7,
    // 9, 50, 8` the text is field 0, the id field 1 and the place and size fields 2 to 5, which
    // leaves it at 6, the field count, so there is no style to read.
    size_t at = 0;
    if (keyword != "EDITTEXT") {
      const std::string text = Unquote(f[at++]);
      c.text = Wide(symbols_.count(text) ? "" : text);  // a bitmap named by its resource id
    }
    c.id = Value(f[at++]);
    if (keyword == "CONTROL") {
      c.class_name = Wide(Unquote(f[at++]));
      c.styles = f[at++];
    } else {
      c.class_name = keyword == "EDITTEXT"                      ? L"Edit"
                     : keyword == "LTEXT" || keyword == "RTEXT" ? L"Static"
                                                                : L"Button";
    }
    c.x = std::stoi(f[at++]);
    c.y = std::stoi(f[at++]);
    c.cx = std::stoi(f[at++]);
    c.cy = std::stoi(f[at++]);
    if (at < f.size()) c.styles = f[at];
    // The keyword implies this style, so it is spelled out for Has to find. The leading space
    // keeps it a separate word after whatever style came before.
    if (keyword == "GROUPBOX") c.styles += " BS_GROUPBOX";
    if (keyword == "RTEXT") c.styles += " SS_RIGHT";
    return c;
  }

  std::map<std::string, int> symbols_;
  std::map<int, RcDialog> dialogs_;
};

// Matches whole words between spaces, bars or the ends of the string, so SS_RIGHT is not found
// inside SS_RIGHTJUST. The name goes into the pattern unescaped and must hold no regex
// metacharacters.
bool Has(const std::string& styles, const std::string& name) {
  return std::regex_search(styles, std::regex("(^|[ |])" + name + "($|[ |])"));
}

TEST(ResourceScript, DescribesTheModelsPages) {
  RegisterQuentorDialogs();
  const std::string source = KRVN_SOURCE_DIR;
  const ResourceScript rc(Read(source + "/utility/quentor.rc"),
                          Read(source + "/utility/resource.h") + "#define IDC_STATIC -1\n");
  // The loop below visits three known ids; this count catches a further dialog in the script.
  ASSERT_EQ(rc.dialogs().size(), 3u);
  // The style values overlap between control classes: each is told apart within its class.
  const struct {
    // Null applies the row to controls of every class.
    const wchar_t* class_name;
    // The mask cuts out a whole field before comparing, since some styles are numbers rather than
    // single bits. BS_GROUPBOX is 7 and BS_AUTOCHECKBOX is 3: they share bits, but under 0x0F they
    // differ.
    DWORD mask, value;
    const char* name;
  } flags[] = {
      {L"Button", 0x0F, BS_GROUPBOX, "BS_GROUPBOX"},
      {L"Static", 0x1F, SS_BITMAP, "SS_BITMAP"},
      {L"Static", 0x1F, SS_RIGHT, "SS_RIGHT"},
      {L"Edit", ES_MULTILINE, ES_MULTILINE, "ES_MULTILINE"},
      {L"Edit", ES_READONLY, ES_READONLY, "ES_READONLY"},
      {WC_LISTVIEWW, 0x03, LVS_REPORT, "LVS_REPORT"},
      {nullptr, WS_DISABLED, WS_DISABLED, "WS_DISABLED"},
  };
  for (UINT id : {IDD_DIAGNOSTICS, IDD_INFORMATION, IDD_MONITOR}) {
    SCOPED_TRACE(id);
    const krvn::mfc::DialogTemplate* model = krvn::mfc::FindDialogTemplate(id);
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(rc.dialogs().count(static_cast<int>(id)), 1u);
    const RcDialog& dialog = rc.dialogs().at(static_cast<int>(id));
    EXPECT_EQ(dialog.cx, model->cx);
    EXPECT_EQ(dialog.cy, model->cy);
    EXPECT_EQ(dialog.caption, model->caption != nullptr ? model->caption : L"");
    EXPECT_EQ(dialog.font, model->font);
    EXPECT_EQ(dialog.point_size, model->point_size);
    // Fatal, because the loop indexes both lists with the same i.
    ASSERT_EQ(dialog.controls.size(), model->controls.size());
    for (size_t i = 0; i < dialog.controls.size(); ++i) {
      const RcControl& r = dialog.controls[i];
      const krvn::mfc::ControlTemplate& m = model->controls[i];
      SCOPED_TRACE(m.id);
      EXPECT_EQ(r.id, m.id);
      EXPECT_EQ(r.class_name, m.class_name);
      EXPECT_EQ(r.text, m.text);
      EXPECT_EQ((std::vector<int>{r.x, r.y, r.cx, r.cy}), (std::vector<int>{m.x, m.y, m.cx, m.cy}));
      // Control statements are visible by default, so the script mentions visibility only to
      // remove it.
      EXPECT_EQ(!Has(r.styles, "NOT WS_VISIBLE"), (m.style & WS_VISIBLE) != 0);
      for (const auto& f : flags) {
        // Built as a wstring so that the characters are compared, not the two pointers.
        if (f.class_name != nullptr && f.class_name != std::wstring(m.class_name)) continue;
        // Compares both ways: a style present on only one side fails, whichever side that is.
        EXPECT_EQ(Has(r.styles, f.name), (m.style & f.mask) == f.value) << f.name;
      }
    }
  }
}

}  // namespace
