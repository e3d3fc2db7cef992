#include "utility/cli.h"

int main(int argc, char** argv) { return QuentorMain(argc, argv); }
