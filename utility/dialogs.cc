// The dialog templates of the three pages, as the resource script lays them out (dialog units).
#include "platform/afxdriver.h"
#include "utility/quentor.h"

namespace {

using krvn::mfc::DialogTemplate;

// The style of a control shown from the start. A control that begins hidden is written with
// WS_CHILD instead of this constant.
constexpr DWORD kVisible = WS_CHILD | WS_VISIBLE;

// The values run id, width, height, caption, font, point size, controls; each control is id,
// class, text, style, x, y, width, height. Stop carries WS_DISABLED and lacks WS_VISIBLE, yet
// keeps its own place in the button column, which steps by 23 units: 30, 53, 76, 99. The list ends
// at 14 + 246 = 260 and 18 + 124 = 142, inside the group box that ends at 267 and 147; keep that
// margin when resizing either.
const DialogTemplate kDiagnostics{
    IDD_DIAGNOSTICS,
    370,
    281,
    L"Diag",
    L"MS Sans Serif",
    8,
    {
        {IDC_TESTS_GROUP, L"Button", L"Tests", kVisible | BS_GROUPBOX, 7, 7, 260, 140},
        {IDC_TEST_LIST, WC_LISTVIEWW, L"", kVisible | LVS_REPORT, 14, 18, 246, 124},
        {IDC_SELECT_ALL, L"Button", L"Select All", kVisible, 276, 30, 87, 16},
        {IDC_CLEAR_ALL, L"Button", L"Clear All", kVisible, 276, 53, 87, 16},
        {IDC_STOP, L"Button", L"Stop", WS_CHILD | WS_DISABLED, 276, 76, 87, 16},
        {IDC_START_TEST, L"Button", L"Start Test", kVisible, 276, 99, 87, 16},
        {IDC_INFORMATION_GROUP, L"Button", L"Information", kVisible | BS_GROUPBOX, 7, 154, 260,
         120},
        {IDC_DESCRIPTION, L"Edit", L"", kVisible | ES_MULTILINE | ES_READONLY, 14, 165, 246, 104},
        {IDC_OPEN_LOG, L"Button", L"Open Log File", kVisible, 276, 236, 87, 16},
    }};

// The caption is null, not empty. Labels start at 22 and are 119 wide, so they end at 141, two
// units before the values at 143; the values end at 354, inside the group boxes' right edge at
// 357. Both halves of the GUID row lack WS_VISIBLE, so showing the row means showing the label and
// the value. The bitmap has id -1 and so no id of its own to look it up by. The zeros and X's are
// the texts a value shows until it is set.
const DialogTemplate kInformation{
    IDD_INFORMATION,
    370,
    281,
    nullptr,
    L"MS Sans Serif",
    8,
    {
        {IDC_INFO_HEADER, L"Static", L"High Definition Video Decoder Status Utility", kVisible, 22,
         21, 251, 9},
        {IDC_INFO_VERSION, L"Static", L"Version 0.0.0.3", kVisible, 22, 34, 251, 9},
        {-1, L"Static", L"", kVisible | SS_BITMAP, 276, 7, 87, 44},
        {IDC_SW_GROUP, L"Button", L"Software details", kVisible | BS_GROUPBOX, 17, 54, 340, 93},
        {IDC_LABEL_PRODUCT, L"Static", L"Product Version", kVisible, 22, 66, 119, 12},
        {IDC_PRODUCT_VERSION, L"Static", L"0.0.0.0", kVisible, 143, 66, 211, 12},
        {IDC_LABEL_DRIVER, L"Static", L"Driver version", kVisible, 22, 82, 119, 12},
        {IDC_DRIVER_VERSION, L"Static", L"0.0.0.0", kVisible, 143, 82, 211, 12},
        {IDC_LABEL_LIBRARY, L"Static", L"API Lib version", kVisible, 22, 98, 119, 12},
        {IDC_LIBRARY_VERSION, L"Static", L"0.0.0.0", kVisible, 143, 98, 211, 12},
        {IDC_LABEL_FIRMWARE, L"Static", L"Firmware version", kVisible, 22, 114, 119, 12},
        {IDC_FIRMWARE_VERSION, L"Static", L"0.0.0.0", kVisible, 143, 114, 211, 12},
        {IDC_LABEL_GUID, L"Static", L"Filter GUID", WS_CHILD, 22, 130, 119, 12},
        {IDC_FILTER_GUID, L"Static", L"0.0.0.0", WS_CHILD, 143, 130, 211, 12},
        {IDC_HW_GROUP, L"Button", L"Hardware details", kVisible | BS_GROUPBOX, 17, 161, 340, 80},
        {IDC_LABEL_DECODER, L"Static", L"Decoder Name", kVisible, 22, 173, 119, 12},
        {IDC_DECODER_NAME, L"Static", L"XXXXXXXXXX", kVisible, 143, 173, 211, 12},
        {IDC_LABEL_BOARD, L"Static", L"Board Type", kVisible, 22, 190, 119, 12},
        {IDC_BOARD_TYPE, L"Static", L"XXXXXXXXXX", kVisible, 143, 190, 211, 12},
        {IDC_LABEL_REVISION, L"Static", L"FPGA version", kVisible, 22, 207, 119, 12},
        {IDC_REVISION_ID, L"Static", L"XXXXXXXXXX", kVisible, 143, 207, 211, 12},
        {IDC_LABEL_SERIAL, L"Static", L"Serial Number", kVisible, 22, 224, 119, 12},
        {IDC_SERIAL_NUMBER, L"Static", L"XXXXXXXXXX", kVisible, 143, 224, 211, 12},
        {IDC_REFRESH, L"Button", L"Refresh", kVisible, 281, 249, 76, 14},
    }};

// IDC_INFORMATION_GROUP and IDC_DESCRIPTION also appear on the Diagnostics page, so a control id
// is unique only within its page and has to be looked up there. SS_RIGHT holds the elapsed time
// against its right edge at 198 + 66 = 264, close to the group box's edge at 267.
const DialogTemplate kMonitor{
    IDD_MONITOR,
    370,
    281,
    nullptr,
    L"MS Sans Serif",
    8,
    {
        {IDC_STATUS_GROUP, L"Button", L"Decoder Status", kVisible | BS_GROUPBOX, 7, 7, 260, 136},
        {IDC_STATS_LIST, WC_LISTVIEWW, L"", kVisible | LVS_REPORT, 14, 18, 246, 120},
        {IDC_START_MONITOR, L"Button", L"Start Monitor", kVisible, 282, 30, 66, 16},
        {IDC_STOP_MONITOR, L"Button", L"Stop Monitor", kVisible, 282, 53, 66, 16},
        {IDC_ELAPSED, L"Static", L"00:00:00", kVisible | SS_RIGHT, 198, 144, 66, 12},
        {IDC_INFORMATION_GROUP, L"Button", L"Information", kVisible | BS_GROUPBOX, 7, 154, 260,
         120},
        {IDC_DESCRIPTION, L"Edit", L"", kVisible | ES_MULTILINE, 14, 165, 246, 104},
    }};

}  // namespace

// Hands over the addresses of this file's constants, which have static storage and so stay valid
// while the program runs. It must run before a page is looked up by its id.
void RegisterQuentorDialogs() {
  krvn::mfc::RegisterDialogTemplate(&kDiagnostics);
  krvn::mfc::RegisterDialogTemplate(&kInformation);
  krvn::mfc::RegisterDialogTemplate(&kMonitor);
}
