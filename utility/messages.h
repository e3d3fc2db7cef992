// The message catalogue: 55 keyed texts with built-in English defaults, which the message file
// of the system's language may replace.
//
// LoadMessageTexts runs once, on the user-interface thread, while the main sheet is being
// built; the texts it hands out live until the process ends.
#ifndef KRVN_UTILITY_MESSAGES_H_
#define KRVN_UTILITY_MESSAGES_H_

#include "platform/windows.h"

inline constexpr int kMessageCount = 55;

// Index of each key in the table; indices 0 to 6 are also the result codes of a test.
enum MessageIndex : int {
  ML_FAIL,
  ML_PASS,
  ML_NOT_IMPL,
  ML_NOT_SUPPORT_D,
  ML_NOT_SEL_ODMA,
  ML_NOT_EXECUTED,
  ML_NOT_SEL,
  ML_DEV_OCCUPIED,
  ML_DEV_OPEN_FAILED,
  ML_DEV_NOT_FOUND,
  ML_DEV_NOT_INSTALL,
  ML_MAIN_TITLE,
  ML_DIAG_TITLE,
  ML_DIAG_TESTS,
  ML_DIAG_INFORMATION,
  ML_DIAG_SYNOPSIS,
  ML_DIAG_RESULTS,
  ML_DIAG_SEL_ALL,
  ML_DIAG_UNSEL_ALL,
  ML_DIAG_START,
  ML_DIAG_LOG,
  ML_DIAG_VER_COMP,
  ML_DIAG_CONTROL_REG,
  ML_DIAG_NON_VOLATILE_MEM,
  ML_DIAG_DDR_MEM,
  ML_DIAG_FW_DOWNLOAD,
  ML_DIAG_IN_DMA,
  ML_DIAG_OUT_DMA,
  ML_DIAG_OUT_DMA_CRC,
  ML_DIAG_VER_COMP_INFO,
  ML_DIAG_CONTROL_REG_INFO,
  ML_DIAG_NON_VOLATILE_MEM_INFO,
  ML_DIAG_DDR_MEM_INFO,
  ML_DIAG_FW_DOWNLOAD_INFO,
  ML_DIAG_IN_DMA_INFO,
  ML_DIAG_OUT_DMA_INFO,
  ML_DIAG_OUT_DMA_CRC_INFO,
  ML_DIAG_LOG_NOT_EXIST,
  ML_MONI_TITLE,
  ML_INFO_TITLE,
  ML_INFO_HEADER,
  ML_INFO_SW_VER,
  ML_INFO_SW_DETAILS,
  ML_INFO_HW_DETAILS,
  ML_INFO_PRODUCT_VER,
  ML_INFO_DRIVER_VER,
  ML_INFO_API_VER,
  ML_INFO_FW_VER,
  ML_INFO_FILTER_GUID,
  ML_INFO_DECODER_NAME,
  ML_INFO_BOARD_TYPE,
  ML_INFO_REVISION_ID,
  ML_INFO_SERIAL_NUMBER,
  ML_INFO_REFRESH,
  ML_DIAG_LOG_NO_PROGRAM,  // followed by the log's path on a line of its own
};
static_assert(ML_DIAG_LOG_NO_PROGRAM + 1 == kMessageCount);

extern const LPCWSTR g_pszMessageKeys[kMessageCount];
extern const LPCWSTR g_pszMessageDefaults[kMessageCount];

// The message file of a language identifier, such as L"spa.xml" for 0x0C0A.
LPCWSTR MessageFileName(LANGID language);

// Fills `texts` with the 55 texts: the message file's where it has them, else the defaults.
// The file is "message\<language file>" beside the program. Never fails; returns 0.
int LoadMessageTexts(LPCWSTR* texts);
// The same from the file `file_name` in `directory` (which ends with a separator).
int LoadMessageTextsFrom(LPCWSTR directory, LPCWSTR file_name, LPCWSTR* texts);

#endif  // KRVN_UTILITY_MESSAGES_H_
