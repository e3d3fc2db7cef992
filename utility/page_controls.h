// What the three pages share in setting themselves up: each page lists its controls once (the
// template's id, the member that wraps it, the text it shows), and that one list serves both the
// data exchange and the texts of the page's language.
#ifndef KRVN_UTILITY_PAGE_CONTROLS_H_
#define KRVN_UTILITY_PAGE_CONTROLS_H_

#include <vector>

#include "platform/afxwin.h"

// The text `index` in the sheet's language; the defaults while there is no sheet.
LPCWSTR PageText(int index);

// A control whose text the page sets itself (or leaves as the template has it).
inline constexpr int kOwnText = -1;

struct PageControl {
  int id;
  CWnd* control;
  int text;  // message index, or kOwnText
};

// Attaches every control to its window (DDX_Control).
void ExchangeControls(CDataExchange* dx, const std::vector<PageControl>& controls);
// Gives every control that shows a message text that text.
void ShowControlTexts(const std::vector<PageControl>& controls);

#endif  // KRVN_UTILITY_PAGE_CONTROLS_H_
