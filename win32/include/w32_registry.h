// Registry calls on a file-backed store, one file per hive under C:\.win32\registry
// (README.md, "Registry"). HKEY_CURRENT_USER is the user's and writable; HKEY_LOCAL_MACHINE
// is read-only; HKEY_CLASSES_ROOT is HKCU\Software\Classes read over HKLM's, written to HKCU's. Values are REG_DWORD and REG_SZ. Every call returns its error code, as
// Windows does (ERROR_SUCCESS 0).
#pragma once
#include "w32_files.h"
#include "w32_types.h"

struct HKEY__;
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;
typedef BYTE* LPBYTE;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)

#define REG_NONE 0
#define REG_SZ 1
#define REG_DWORD 4

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

#define REG_OPTION_NON_VOLATILE 0
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2

// ERROR_FILE_NOT_FOUND for a missing key; ERROR_ACCESS_DENIED for write access under
// HKEY_LOCAL_MACHINE.
LONG RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM sam, PHKEY result);
// Missing keys on the way are created; HKEY_CURRENT_USER only.
LONG RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR class_name, DWORD options,
                     REGSAM sam, LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition);
// `data` null: only the type and the size are given. A buffer shorter than the value:
// ERROR_MORE_DATA with the size needed. A missing value: ERROR_FILE_NOT_FOUND.
LONG RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD size);
// REG_SZ (the bytes as given, an even count) or REG_DWORD (4 bytes); the hive file is replaced
// whole.
LONG RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD size);
// The sub-key count and the longest sub-key name (in WCHARs, without the NUL); the value count,
// the longest value name and the longest value (bytes). Every output may be null; keys have
// no class, security or write time here (0).
LONG RegQueryInfoKeyW(HKEY key, LPWSTR class_name, LPDWORD class_size, LPDWORD reserved,
                      LPDWORD sub_keys, LPDWORD max_sub_key, LPDWORD max_class, LPDWORD values,
                      LPDWORD max_value_name, LPDWORD max_value, LPDWORD security,
                      PFILETIME last_write);
// The sub-key at `index` in name order without regard to case; `name_size` holds the buffer's
// length in WCHARs and receives the name's length without the NUL. ERROR_MORE_DATA for a short
// buffer, ERROR_NO_MORE_ITEMS past the last one.
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size, LPDWORD reserved,
                   LPWSTR class_name, LPDWORD class_size, PFILETIME last_write);
LONG RegCloseKey(HKEY key);
