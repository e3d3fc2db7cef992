// The ids of the dialog tables' fixture (dialogs.rc), and the function its tables define.
#ifndef KRVN_UTILITY_TESTDATA_DIALOGS_H_
#define KRVN_UTILITY_TESTDATA_DIALOGS_H_

#define IDD_FIXTURE 201
#define IDD_FIXTURE_PLAIN 202
#define IDC_QUOTED 1001
#define IDC_CONTINUED 1002
#define IDC_HIDDEN 1003
#define IDC_CUSTOM 1004

void RegisterFixtureDialogs();

#endif  // KRVN_UTILITY_TESTDATA_DIALOGS_H_
