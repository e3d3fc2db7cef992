// The window model's dialog tables are made from resource scripts at build time
// (cmake/rc_dialogs.cmake): a fixture script with the corners the reading must get right, and
// Quentor's own pages as the program registers them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/afxdriver.h"
#include "utility/quentor.h"
#include "utility/testdata/dialogs.h"

namespace {

using krvn::mfc::ControlTemplate;
using krvn::mfc::DialogTemplate;

// One control as a template must hold it. The fields follow the order of the braces in the tables
// below, position and size last, so a row reads as id, class, text, style and rectangle.
struct Expected {
  int id;
  const wchar_t* class_name;
  const wchar_t* text;
  DWORD style;
  int x, y, cx, cy;
};

// The bits shared by the visible controls. A hidden control's row spells out WS_CHILD alone, and
// since styles are compared whole, a stray WS_VISIBLE fails it.
constexpr DWORD kShown = WS_CHILD | WS_VISIBLE;

// Compares by position, so the order of the controls counts as well as their contents. The size
// check comes first because the loop indexes both lists. A failed ASSERT leaves only this helper,
// and the calling test goes on after it.
void ExpectControls(const DialogTemplate& dialog, const std::vector<Expected>& expected) {
  ASSERT_EQ(dialog.controls.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const ControlTemplate& c = dialog.controls[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(e.id);
    EXPECT_EQ(c.id, e.id);
    // Building a std::wstring compares characters instead of pointers. It needs a non-null
    // pointer, so a control without text must hold L"", not null.
    EXPECT_EQ(std::wstring(c.class_name), e.class_name);
    EXPECT_EQ(std::wstring(c.text), e.text);
    EXPECT_EQ(c.style, e.style);
    EXPECT_EQ((std::vector<int>{c.x, c.y, c.cx, c.cy}), (std::vector<int>{e.x, e.y, e.cx, e.cy}));
  }
}

TEST(DialogTables, ReadTheCornersOfAScript) {
  // Registration has to come first: the lookup below finds the template by its id.
  RegisterFixtureDialogs();
  const DialogTemplate* dialog = krvn::mfc::FindDialogTemplate(IDD_FIXTURE);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->cx, 200);
  EXPECT_EQ(dialog->cy, 100);
  EXPECT_EQ(std::wstring(dialog->caption), L"Say \"hi\", then go");
  EXPECT_EQ(std::wstring(dialog->font), L"Tahoma");
  EXPECT_EQ(dialog->point_size, 9);
  ExpectControls(
      *dialog, {
                   {IDC_QUOTED, L"Static", L"a, b; c [d] // not a comment",
                    kShown | SS_LEFT | WS_GROUP, 1, 2, 3, 4},
                   {IDC_CONTINUED, L"Button", L"He said \"no\"",
                    kShown | BS_DEFPUSHBUTTON | WS_DISABLED, 10, 20, 30, 40},
                   {IDC_HIDDEN, L"Static", L"", WS_CHILD | SS_CENTER | SS_RIGHT, -5, 0, 8, 8},
                   {IDC_CUSTOM, WC_LISTVIEWW, L"", kShown | LVS_REPORT | WS_BORDER, 0, 50, 200, 50},
                   {-1, L"Static", L"", kShown | SS_BITMAP, 5, 5, 20, 20},
               });

  const DialogTemplate* plain = krvn::mfc::FindDialogTemplate(IDD_FIXTURE_PLAIN);
  ASSERT_NE(plain, nullptr);
  // A missing caption or font is a null pointer, unlike a control's missing text, which is an
  // empty string. Code that reads these two must test for null.
  EXPECT_EQ(plain->caption, nullptr);
  EXPECT_EQ(plain->font, nullptr);
  ExpectControls(*plain,
                 {
                     {7, L"Edit", L"", kShown | ES_LEFT | WS_BORDER | WS_TABSTOP, 1, 1, 48, 12},
                     {8, L"Button", L"Tick", kShown | BS_AUTOCHECKBOX | WS_TABSTOP, 1, 20, 48, 12},
                     {9, L"Button", L"Box", kShown | BS_GROUPBOX, 0, 0, 50, 60},
                 });
}

// What the pages count on from their templates: the ids they attach to, Stop hidden and
// disabled until a run, the filter's GUID row hidden.
TEST(DialogTables, HoldQuentorsPages) {
  RegisterQuentorDialogs();
  const struct {
    UINT page;
    int control;
    bool visible, enabled;
  } cases[] = {
      {IDD_DIAGNOSTICS, IDC_TEST_LIST, true, true},
      {IDD_DIAGNOSTICS, IDC_STOP, false, false},
      {IDD_DIAGNOSTICS, IDC_START_TEST, true, true},
      {IDD_INFORMATION, IDC_FILTER_GUID, false, true},
      {IDD_INFORMATION, IDC_REFRESH, true, true},
      {IDD_MONITOR, IDC_STATS_LIST, true, true},
      {IDD_MONITOR, IDC_ELAPSED, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    const DialogTemplate* page = krvn::mfc::FindDialogTemplate(c.page);
    ASSERT_NE(page, nullptr);
    const ControlTemplate* found = nullptr;
    // There is no break, so the last control with the id would win; the lookup counts on the ids
    // in question being unique within a page.
    for (const ControlTemplate& control : page->controls) {
      if (control.id == c.control) found = &control;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ((found->style & WS_VISIBLE) != 0, c.visible);
    // Enabled is stored as the absence of a bit. Stop has WS_CHILD | WS_DISABLED, so both this
    // test and the one above give false, as its row expects.
    EXPECT_EQ((found->style & WS_DISABLED) == 0, c.enabled);
  }
}

}  // namespace
