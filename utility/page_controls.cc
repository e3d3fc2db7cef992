/*
 * Attaches a page's controls and fills in their texts from one list; the attaching must come
 * first, because SetWindowText needs the window behind each member.
 */
#include "utility/page_controls.h"

#include "utility/quentor.h"

LPCWSTR PageText(int index) {
  return g_pMainSheet != nullptr ? g_pMainSheet->m_pszText[index] : g_pszMessageDefaults[index];
}

void ExchangeControls(CDataExchange* dx, const std::vector<PageControl>& controls) {
  for (const PageControl& c : controls) DDX_Control(dx, c.id, *c.control);
}

void ShowControlTexts(const std::vector<PageControl>& controls) {
  for (const PageControl& c : controls) {
    if (c.text != kOwnText) c.control->SetWindowText(PageText(c.text));
  }
}
