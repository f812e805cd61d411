// Kernel handles: small values that index the layer's handle table, as on Windows.
#pragma once
#include <memory>

#include "w32_types.h"

BOOL CloseHandle(HANDLE h);
BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags);
BOOL GetHandleInformation(HANDLE h, LPDWORD flags);
BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, PHANDLE target,
                     DWORD access, BOOL inherit, DWORD options);
