/*
 * Drives property sheets and their pages on model windows, with no screen and no real input. PageA
 * writes each handler call into a shared Recorder, and the tests compare that list, so they check
 * the order of messages as well as their arrival. Clicks, timers and posted messages come from the
 * functions of driver.h and run only when a test asks for them. The fixture registers both
 * templates and makes an application object before each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mfc/afxwin.h"
#include "platform/mfc/model.h"

namespace {

using krvn::mfc::ControlTemplate;
using krvn::mfc::DialogTemplate;

constexpr UINT kPrivate = WM_APP + 7;

// Static, since registration keeps the address. Button 12 lacks WS_VISIBLE, which makes it the
// hidden one that refuses clicks.
const DialogTemplate kPageA{
    501,
    100,
    80,
    L"A",
    L"MS Sans Serif",
    8,
    {{10, WC_LISTVIEWW, L"", WS_CHILD | WS_VISIBLE | LVS_REPORT, 1, 2, 30, 40},
     {11, L"Button", L"Go", WS_CHILD | WS_VISIBLE, 40, 2, 20, 10},
     {12, L"Button", L"Hidden", WS_CHILD, 40, 20, 20, 10}}};
// No caption and no controls: it just gives the sheet a second page to switch to.
const DialogTemplate kPageB{502, 100, 80, nullptr, L"MS Sans Serif", 8, {}};

struct Recorder {
  std::vector<std::string> calls;
};

class PageA : public CPropertyPage {
 public:
  explicit PageA(Recorder* r) : CPropertyPage(501), r_(r) {}
  CListCtrl m_list;
  CButton m_go;
  // Set before the sheet is created; OnCreate then returns -1 and the page gets no window.
  bool fail_create = false;

 protected:
  void DoDataExchange(CDataExchange* dx) override {
    CPropertyPage::DoDataExchange(dx);
    DDX_Control(dx, 10, m_list);
    DDX_Control(dx, 11, m_go);
  }
  // The base call binds m_list and m_go. The posted message waits for DispatchPostedMessages, so
  // "private5" is recorded after "init" and not within it.
  BOOL OnInitDialog() override {
    CPropertyPage::OnInitDialog();
    r_->calls.push_back("init");
    PostMessage(kPrivate, 5, 0);
    SetTimer(3, 2000, nullptr);
    return TRUE;
  }
  int OnCreate(LPCREATESTRUCT create) {
    r_->calls.push_back("create");
    return fail_create ? -1 : CPropertyPage::OnCreate(create);
  }
  void OnGo() { r_->calls.push_back("go"); }
  void OnTimer(UINT_PTR id) { r_->calls.push_back("timer" + std::to_string(id)); }
  void OnClick(NMHDR* header, LRESULT* result) {
    r_->calls.push_back("click" + std::to_string(header->idFrom));
    *result = 0;
  }
  void OnChanged(NMHDR* header, LRESULT*) {
    r_->calls.push_back("changed" + std::to_string(reinterpret_cast<NMLISTVIEW*>(header)->iItem));
  }
  LRESULT OnPrivate(WPARAM w, LPARAM) {
    r_->calls.push_back("private" + std::to_string(w));
    return 0;
  }
  Recorder* r_;
  DECLARE_MESSAGE_MAP()
};

// OnCreate and OnTimer are reached through these entries, not as overrides. The ids are those of
// kPageA.
BEGIN_MESSAGE_MAP(PageA, CPropertyPage)
ON_WM_CREATE()
ON_WM_TIMER()
ON_BN_CLICKED(11, &PageA::OnGo)
ON_NOTIFY(NM_CLICK, 10, &PageA::OnClick)
ON_NOTIFY(LVN_ITEMCHANGED, 10, &PageA::OnChanged)
ON_MESSAGE(kPrivate, &PageA::OnPrivate)
END_MESSAGE_MAP()

class MfcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    krvn::mfc::RegisterDialogTemplate(&kPageA);
    krvn::mfc::RegisterDialogTemplate(&kPageB);
  }
  Recorder rec_;
  CWinApp app_{L"TestApp"};
};

TEST_F(MfcTest, SheetCreatesTheActivePageAndRoutesItsMessages) {
  CPropertySheet sheet(L"Title");
  PageA a(&rec_);
  CPropertyPage b(502);
  sheet.AddPage(&a);
  sheet.AddPage(&b);
  // Has to be set before Create, which decides on the Apply button; the last checks of this test
  // depend on it.
  sheet.m_psh.dwFlags |= PSH_NOAPPLYNOW;
  ASSERT_TRUE(sheet.Create());
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"create", "init"}));
  EXPECT_EQ(b.m_hWnd, nullptr) << "pages are created when first shown";
  // The one message is the kPrivate that OnInitDialog posted.
  EXPECT_EQ(krvn::mfc::DispatchPostedMessages(), 1);

  EXPECT_TRUE(krvn::mfc::ClickButton(&a, 11));
  EXPECT_FALSE(krvn::mfc::ClickButton(&a, 12)) << "a hidden button cannot be clicked";
  EXPECT_TRUE(krvn::mfc::FireTimer(a, 3));
  EXPECT_TRUE(a.KillTimer(3));
  EXPECT_FALSE(krvn::mfc::FireTimer(a, 3));
  a.m_list.InsertColumn(0, L"Name", LVCFMT_LEFT, 200);
  a.m_list.InsertItem(0, L"r0");
  a.m_list.InsertItem(1, L"r1");
  // This state change is what records "changed1"; inserting the rows records nothing.
  a.m_list.SetCheck(1, TRUE);
  EXPECT_TRUE(krvn::mfc::ClickListItem(a.m_list, 0));
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"create", "init", "private5", "go", "timer3",
                                                  "changed1", "click10"}));
  // Row 0 is the only one selected, so the walk returns 0 and is over. The click also left the
  // check on row 1 alone.
  POSITION pos = a.m_list.GetFirstSelectedItemPosition();
  EXPECT_EQ(a.m_list.GetNextSelectedItem(pos), 0);
  EXPECT_EQ(pos, nullptr);
  EXPECT_TRUE(a.m_list.GetCheck(1));
  EXPECT_FALSE(a.m_list.GetCheck(0));

  ASSERT_TRUE(sheet.SetActivePage(1));
  EXPECT_NE(b.m_hWnd, nullptr);
  EXPECT_FALSE(a.IsWindowVisible());
  CTabCtrl* tabs = sheet.GetTabControl();
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(tabs->GetItemCount(), 2);
  EXPECT_NE(sheet.GetDlgItem(IDOK), nullptr);
  EXPECT_NE(sheet.GetDlgItem(IDCANCEL), nullptr);
  EXPECT_EQ(sheet.GetDlgItem(ID_APPLY_NOW), nullptr);
  EXPECT_EQ(sheet.GetDlgItem(IDHELP), nullptr);
}

TEST_F(MfcTest, TemplateGivesControlsTheirPlaceAndState) {
  CPropertySheet sheet(L"Title");
  PageA a(&rec_);
  sheet.AddPage(&a);
  ASSERT_TRUE(sheet.Create());
  CWnd* hidden = a.GetDlgItem(12);
  ASSERT_NE(hidden, nullptr);
  EXPECT_FALSE(hidden->IsWindowVisible());
  // The model keeps the template's dialog units unscaled: right is 40 + 20 and bottom 20 + 10.
  const RECT r = hidden->Model()->rect;
  EXPECT_EQ(r.left, 40);
  EXPECT_EQ(r.top, 20);
  EXPECT_EQ(r.right, 60);
  EXPECT_EQ(r.bottom, 30);
  CString text;
  hidden->GetWindowText(text);
  EXPECT_EQ(text, L"Hidden");
  EXPECT_NE(sheet.GetDlgItem(ID_APPLY_NOW), nullptr);
  EXPECT_EQ(a.GetDlgItem(11), &a.m_go) << "data exchange binds the member to the control";
}

// The sheet itself still comes up when its start page fails. "init" is missing because creation
// stopped at WM_CREATE.
TEST_F(MfcTest, FailedCreateLeavesNoWindow) {
  CPropertySheet sheet(L"Title");
  PageA a(&rec_);
  a.fail_create = true;
  sheet.AddPage(&a);
  ASSERT_TRUE(sheet.Create());
  EXPECT_EQ(a.m_hWnd, nullptr);
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"create"}));
}

// The first half uses the default backend, which makes the windows, runs what was posted and
// answers IDCANCEL. The second shows that a backend with its own DoModal receives the sheet itself
// and that its result is returned.
TEST_F(MfcTest, ModalSheetIsTheBackendsToShowAndEndsWithNoWindowLeft) {
  CPropertySheet sheet(L"Title");
  PageA a(&rec_);
  sheet.AddPage(&a);
  EXPECT_EQ(sheet.DoModal(), IDCANCEL);
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"create", "init", "private5"}))
      << "the page is made and its posted message runs while the sheet is up";
  EXPECT_EQ(sheet.m_hWnd, nullptr);
  EXPECT_EQ(a.m_hWnd, nullptr);
  EXPECT_EQ(a.m_list.m_hWnd, nullptr) << "bound controls let go of their windows";

  struct Showing final : krvn::mfc::WindowBackend {
    bool Interactive() const override { return true; }
    int MessageBox(HWND, const std::wstring&, const std::wstring&, UINT) override { return IDOK; }
    INT_PTR RunModal(CPropertySheet&) override { return IDCANCEL; }
    INT_PTR DoModal(CPropertySheet& shown) override {
      sheet = &shown;
      return IDOK;
    }
    CPropertySheet* sheet = nullptr;
  } showing;
  krvn::mfc::SetBackend(&showing);
  EXPECT_EQ(sheet.DoModal(), IDOK);
  // The backend is not owned, so it must be taken out of use before `showing` goes out of scope.
  krvn::mfc::SetBackend(nullptr);
  EXPECT_EQ(showing.sheet, &sheet);
}

TEST_F(MfcTest, HeadlessMessageBoxAnswersWhatTheBoxOffers) {
  CWnd none;
  auto& headless = krvn::mfc::Headless();
  headless.SetAnswer(IDYES);
  EXPECT_EQ(none.MessageBox(L"q?", L"c", MB_YESNO), IDYES);
  // The box has only OK, so the configured IDYES does not apply and its first button is the
  // answer.
  EXPECT_EQ(none.MessageBox(L"note"), IDOK);
  // The headless backend is shared by all tests; this also puts its initial answer back.
  headless.SetAnswer(IDNO);
  EXPECT_EQ(none.MessageBox(L"q?", L"c", MB_YESNO), IDNO);
}

}  // namespace
