// Runs the fuzz entry point over files or folders of inputs, for builds without libFuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Returns 1 only when the file can't be opened, and main adds that up as a failure. The fuzz
// target's own result is ignored: it reports a broken round trip by aborting the process.
int RunFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::stringstream s;
  s << f.rdbuf();
  const std::string bytes = s.str();
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 0, failures = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) != 0) {
      fprintf(stderr, "no such input: %s\n", argv[i]);
      return 1;
    }
    if (S_ISDIR(st.st_mode)) {
      DIR* d = opendir(argv[i]);
      while (dirent* e = readdir(d)) {
        // Passes over "." and ".." as well as hidden files.
        if (e->d_name[0] == '.') continue;
        failures += RunFile(std::string(argv[i]) + "/" + e->d_name);
        ++runs;
      }
      closedir(d);
    } else {
      failures += RunFile(argv[i]);
      ++runs;
    }
  }
  printf("replayed %d inputs\n", runs);
  // A run that replayed nothing fails too: with no arguments, or only an empty folder, runs is 0
  // and the exit status is 1.
  return failures == 0 && runs > 0 ? 0 : 1;
}
