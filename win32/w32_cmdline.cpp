/*
 * Turns an argument list into one Windows command line and back. The process's arguments are
 * copied before main runs; the first GetCommandLineW call converts them to UTF-16 and quotes them
 * into a line that is kept for the life of the process. CommandLineToArgvW splits such a line by
 * the matching rules, so JoinCommandLine and Split must change together. Its result is one malloc
 * block, which LocalFree releases.
 */
#include "w32_cmdline.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "w32_error.h"
#include "w32_paths.h"
#include "w32_text.h"

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The arguments the process was started with, copied before main can change them.
std::vector<std::string>& StartArgs() {
  // Built on first use, so the .init_array function can fill it whatever the order of static
  // constructors.
  static std::vector<std::string> args;
  return args;
}

void KeepStartArgs(int argc, char** argv, char**) {
  if (argv == nullptr) return;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) StartArgs().emplace_back(argv[i]);
}

// glibc passes the program's arguments to the functions of .init_array.
__attribute__((section(".init_array"), used)) void (*const keep_start_args)(int, char**, char**) =
    KeepStartArgs;

std::vector<std::string> ProcArgs() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    // A last argument without its terminating NUL still counts; an empty one between two NULs is
    // kept as an empty string.
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The first word follows simpler rules: backslashes are plain text and a quote only delimits it
// when it comes first. It is pushed even when empty, so the result has at least one element.
std::vector<std::u16string> Split(const std::u16string& line) {
  std::vector<std::u16string> out;
  size_t i = 0, n = line.size();
  std::u16string name;
  if (i < n && line[i] == u'"') {
    for (++i; i < n && line[i] != u'"'; ++i) name += line[i];
    if (i < n) ++i;  // the closing quote
  } else {
    for (; i < n && !IsBlank(line[i]); ++i) name += line[i];
  }
  out.push_back(name);
  for (;;) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i >= n) break;
    std::u16string arg;
    // Blanks inside quotes belong to the argument; an unclosed quote runs to the end of the line.
    bool quoted = false;
    while (i < n && (quoted || !IsBlank(line[i]))) {
      if (line[i] == u'\\') {
        size_t run = 0;
        while (i < n && line[i] == u'\\') ++run, ++i;
        // Backslashes are special only before a quote: three and a quote give one backslash and a
        // literal quote, while two give one backslash and leave the quote for the next pass to
        // toggle `quoted`.
        if (i < n && line[i] == u'"') {
          arg.append(run / 2, u'\\');
          if (run % 2 == 1) {
            arg += u'"';
            ++i;
          }
        } else {
          arg.append(run, u'\\');
        }
        continue;
      }
      if (line[i] == u'"') {
        // A doubled quote inside quotes is one literal quote and the quoting goes on: "a""b" gives
        // a"b.
        if (quoted && i + 1 < n && line[i + 1] == u'"') {
          arg += u'"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += line[i++];
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace

namespace w32 {

std::u16string JoinCommandLine(const std::vector<std::u16string>& args) {
  std::u16string line;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::u16string& a = args[k];
    bool needs_quotes = a.empty() || a.find_first_of(u" \t\"") != std::u16string::npos;
    if (k == 0) {
      // The program name knows no escapes; a quote cannot be in it.
      if (needs_quotes) line += u'"' + a + u'"';
      else line += a;
      continue;
    }
    line += u' ';
    if (!needs_quotes) {
      line += a;
      continue;
    }
    line += u'"';
    size_t run = 0;
    for (char16_t c : a) {
      if (c == u'\\') {
        ++run;
        continue;
      }
      if (c == u'"') {
        // Two backslashes before a quote become five, which Split halves to two, the odd one
        // escaping the quote.
        line.append(2 * run + 1, u'\\');
      } else {
        line.append(run, u'\\');
      }
      run = 0;
      line += c;
    }
    // Trailing backslashes are doubled so that they don't escape the closing quote.
    line.append(2 * run, u'\\');
    line += u'"';
  }
  return line;
}

}  // namespace w32

LPWSTR GetCommandLineW(void) {
  static std::u16string line;
  static std::once_flag once;
  std::call_once(once, [] {
    // /proc is read only when nothing was captured at start-up.
    std::vector<std::string> args = StartArgs().empty() ? ProcArgs() : StartArgs();
    std::vector<std::u16string> wide;
    for (const std::string& a : args) wide.push_back(w32::Utf8ToUtf16(a));
    line = w32::JoinCommandLine(wide);
  });
  // Every caller gets the same buffer, which must not be freed.
  return reinterpret_cast<LPWSTR>(&line[0]);
}

LPWSTR* CommandLineToArgvW(LPCWSTR cmdline, int* argc) {
  if (argc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::u16string> args;
  if (cmdline == nullptr || cmdline[0] == 0) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    // readlink adds no terminating NUL, so the length comes from n.
    args.push_back(n > 0 ? w32::HostToWindows(std::string(exe, static_cast<size_t>(n))) : u"");
  } else {
    args = Split(std::u16string(reinterpret_cast<const char16_t*>(cmdline)));
  }
  // One block: the pointers, a NULL after them, then the texts.
  size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
  // With 8-byte pointers, "a" and "bc" take 24 + 4 + 6 = 34 bytes.
  for (const auto& a : args) bytes += (a.size() + 1) * sizeof(WCHAR);
  char* block = static_cast<char*>(std::malloc(bytes));
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  LPWSTR* table = reinterpret_cast<LPWSTR*>(block);
  WCHAR* text = reinterpret_cast<WCHAR*>(block + (args.size() + 1) * sizeof(LPWSTR));
  for (size_t k = 0; k < args.size(); ++k) {
    table[k] = text;
    std::memcpy(text, args[k].data(), args[k].size() * sizeof(WCHAR));
    text += args[k].size();
    *text++ = 0;
  }
  table[args.size()] = nullptr;
  *argc = static_cast<int>(args.size());
  return table;
}

HLOCAL LocalFree(HLOCAL mem) {
  std::free(mem);
  return nullptr;
}
