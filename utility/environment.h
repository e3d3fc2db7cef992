// The environment variables that name files and directories for the platform and the board.
//
// They are read at every use, relative paths against the current directory, and start-up makes
// the message directory current. AnchorEnvironmentPaths, called first thing at start-up on the
// user-interface thread, makes the relative ones absolute against the directory the program was
// started in, so they keep meaning what the user meant.
#ifndef KRVN_UTILITY_ENVIRONMENT_H_
#define KRVN_UTILITY_ENVIRONMENT_H_

void AnchorEnvironmentPaths();

#endif  // KRVN_UTILITY_ENVIRONMENT_H_
