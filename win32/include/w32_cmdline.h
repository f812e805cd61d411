// The process's command line as one wide text, and its split into arguments by the rules
// of the Windows shell.
#pragma once
#include <string>
#include <vector>

#include "w32_types.h"

typedef void* HLOCAL;

// The command line composed from the process's own arguments, each quoted so that
// CommandLineToArgvW gives them back exactly. The text lives as long as the process.
LPWSTR GetCommandLineW(void);
// Splits `cmdline` into arguments: the first (the program name) ends at the next blank, or
// at its closing quote when it begins with one, its backslashes literal; after it 2n
// backslashes before a quote give n backslashes and the quote toggles quoting, 2n + 1 give
// n backslashes and a literal quote, other backslashes are literal, and a doubled quote
// inside quotes gives a literal quote. An empty text gives the program's own path. One
// block for LocalFree; NULL with ERROR_INVALID_PARAMETER when `argc` is NULL.
LPWSTR* CommandLineToArgvW(LPCWSTR cmdline, int* argc);
// Frees a block of CommandLineToArgvW; NULL.
HLOCAL LocalFree(HLOCAL mem);

namespace w32 {
// The inverse of CommandLineToArgvW: one command line that splits back into `args`.
std::u16string JoinCommandLine(const std::vector<std::u16string>& args);
}  // namespace w32
