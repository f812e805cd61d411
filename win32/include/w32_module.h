// Libraries loaded at run time: the layer has its built-in ones only (README.md, "Modules").
#pragma once
#include "w32_types.h"

// Without parameters, so a caller casts it to the function's own type without a warning.
typedef void (*FARPROC)();

// A built-in library by its name ("Crypt32", in any case, with or without ".dll"); NULL with
// ERROR_MOD_NOT_FOUND for any other name and for one listed in the setting WIN32_NO_MODULE.
HMODULE LoadLibraryW(LPCWSTR name);
// One of the library's functions by name; NULL with ERROR_PROC_NOT_FOUND for other names.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);
