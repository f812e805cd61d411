/*
 * Hands the command line to RuvaneMain and returns its exit code.
 */
#include "ruvane-program.h"

int main(int argc, char** argv) { return RuvaneMain(argc, argv); }
