// pellora's start-up, event loop and clean-up; the program's main calls it, tests call it in
// a process of their own. 0 after handing the command line to a running instance, -1 when
// start-up ends early, else the event loop's code.
#pragma once

int PelloraMain(int argc, char** argv);
