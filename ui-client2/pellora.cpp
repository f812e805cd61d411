/*
 * Hands the command line to PelloraMain and returns its code.
 */
#include "pellora-main.h"

int main(int argc, char** argv) { return PelloraMain(argc, argv); }
