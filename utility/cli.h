// Quentor's command line: the same sheet and pages, driven without a person.
//
// QuentorMain is the program's entry; it runs on the process's main thread, which is the
// user-interface thread.
#ifndef KRVN_UTILITY_CLI_H_
#define KRVN_UTILITY_CLI_H_

int QuentorMain(int argc, char** argv);

#endif  // KRVN_UTILITY_CLI_H_
