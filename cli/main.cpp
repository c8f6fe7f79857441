/*
 * Passes the arguments to keldra::runMain, whose result becomes the exit status.
 */
#include "cli/app/entry.h"

int main(int argc, char** argv) { return keldra::runMain(argc, argv); }
