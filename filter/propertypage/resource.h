// Resource identifiers of the decoder's property page: its dialog template in the filter
// library's resources and the template's controls.
#ifndef KRVN_FILTER_PROPERTYPAGE_RESOURCE_H_
#define KRVN_FILTER_PROPERTYPAGE_RESOURCE_H_

#define IDD_DECODER_PAGE 200

// Values the page fills in (static texts).
#define IDC_BOARD_NAME 1001
#define IDC_BOARD_TYPE 1002
#define IDC_BOARD_FIRMWARE 1003
#define IDC_BOARD_DRIVER 1004
#define IDC_INPUT_CODEC 1011
#define IDC_INPUT_SIZE 1012
#define IDC_INPUT_RATE 1013
#define IDC_INPUT_SCAN 1014
#define IDC_OUTPUT_FORMAT 1021
#define IDC_OUTPUT_SIZE 1022
#define IDC_OUTPUT_SAMPLES 1023
#define IDC_COUNT_DELIVERED 1031
#define IDC_COUNT_REPEATS 1032
#define IDC_COUNT_STALE 1033
#define IDC_COUNT_SKIPS 1034
#define IDC_COUNT_CAPTIONS 1035

// Settings the user changes.
#define IDC_SET_YV12ONLY 1101
#define IDC_SET_YUY2ONLY 1102
#define IDC_SET_UYVYONLY 1103
#define IDC_SET_TIMEOUT 1104
#define IDC_SET_USERATE 1105
#define IDC_SET_INTERLACED 1106
#define IDC_SET_CAPTIONS 1107
#define IDC_SET_DEBUG 1108

#endif  // KRVN_FILTER_PROPERTYPAGE_RESOURCE_H_
