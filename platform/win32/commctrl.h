// Common controls: list view, tab control and property sheet constants and records as the
// window model of platform/mfc and the product use them.
#ifndef KRVN_PLATFORM_WIN32_COMMCTRL_H_
#define KRVN_PLATFORM_WIN32_COMMCTRL_H_

#include "platform/win32/user.h"
#include "platform/win32/windef.h"

typedef struct tagINITCOMMONCONTROLSEX {
  DWORD dwSize;
  DWORD dwICC;
} INITCOMMONCONTROLSEX, *LPINITCOMMONCONTROLSEX;
#define ICC_WIN95_CLASSES 0x000000FF

// The control classes are part of the window model and always registered; this only checks
// the request.
BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* init);

#define WC_LISTVIEWW L"SysListView32"
#define WC_TABCONTROLW L"SysTabControl32"

#define NM_FIRST (0U - 0U)
#define NM_CLICK (NM_FIRST - 2)
#define LVN_FIRST (0U - 100U)
#define LVN_ITEMCHANGED (LVN_FIRST - 1)

#define LVS_REPORT 0x0001
#define LVS_SHOWSELALWAYS 0x0008
#define LVS_EX_CHECKBOXES 0x00000004
#define LVS_EX_FULLROWSELECT 0x00000020
#define LVCFMT_LEFT 0x0000
#define LVCFMT_RIGHT 0x0001
#define LVIS_FOCUSED 0x0001
#define LVIS_SELECTED 0x0002
#define LVIS_STATEIMAGEMASK 0xF000
#define LVIF_STATE 0x00000008
#define INDEXTOSTATEIMAGEMASK(i) ((i) << 12)

typedef struct tagNMLISTVIEW {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
} NMLISTVIEW, *LPNMLISTVIEW;

#define TCIF_TEXT 0x0001
typedef struct tagTCITEMW {
  UINT mask;
  DWORD dwState;
  DWORD dwStateMask;
  LPWSTR pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
} TCITEMW, *LPTCITEMW;
typedef TCITEMW TCITEM;

#define PSH_NOAPPLYNOW 0x00000080
#define PSH_HASHELP 0x00000200
#define PSP_HASHELP 0x00000020

// The fields of the property sheet records that the window model reads.
typedef struct _PROPSHEETHEADERW {
  DWORD dwSize;
  DWORD dwFlags;
  HWND hwndParent;
  HINSTANCE hInstance;
  LPCWSTR pszCaption;
  UINT nPages;
  UINT nStartPage;
} PROPSHEETHEADERW;
typedef struct _PROPSHEETPAGEW {
  DWORD dwSize;
  DWORD dwFlags;
  HINSTANCE hInstance;
  LPCWSTR pszTemplate;
  LPCWSTR pszTitle;
  LPARAM lParam;
} PROPSHEETPAGEW;

#endif  // KRVN_PLATFORM_WIN32_COMMCTRL_H_
