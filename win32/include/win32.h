// The Win32 interface of the system, implemented on POSIX. Each group of calls lives in a
// header of its own; this one brings them all in.
#pragma once
#include "w32_types.h"
#include "w32_error.h"
#include "w32_text.h"
#include "w32_paths.h"
#include "w32_handles.h"
#include "w32_crt.h"
#include "w32_misc.h"
#include "w32_files.h"
#include "w32_shell.h"
#include "w32_winsock.h"
#include "w32_notify.h"
#include "w32_window.h"
#include "w32_registry.h"
#include "w32_process.h"
#include "w32_module.h"
#include "w32_crypt.h"
