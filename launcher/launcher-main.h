// The launcher's start-up, event loop and exit (main's whole body).
#pragma once

int LauncherMain(int argc, char** argv);
