// Stands for pellora.exe inside the test package: records its working folder and arguments
// into the file FAKE_PELLORA_RECORD names (when set), then ends. The record is written to a
// temporary name and renamed, so a test that sees the file sees all of it:
//   cwd <host folder>
//   argc <n>
//   arg <text>            (one line per argument after the program's name; "\n" as "\\n")
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  const char* record = getenv("FAKE_PELLORA_RECORD");
  if (!record) return 0;
  char cwd[4096] = {};
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  std::string text = std::string("cwd ") + cwd + "\nargc " + std::to_string(argc - 1) + "\n";
  for (int i = 1; i < argc; ++i) {
    std::string arg;
    for (const char* p = argv[i]; *p; ++p) arg += *p == '\n' ? std::string("\\n") : std::string(1, *p);
    text += "arg " + arg + "\n";
  }
  const std::string tmp = std::string(record) + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return 1;
  fputs(text.c_str(), f);
  fclose(f);
  return rename(tmp.c_str(), record) == 0 ? 0 : 1;
}
