// What the folder benchmarks share: their own drives (C:, D:, Z: and the runtime folder in a
// fresh temporary folder, the per-user root's folders on C:; the caller removes the folder at
// the end), a clock and the median of the runs.
#pragma once
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// `tmpl` ends in "XXXXXX"; "" when the folder cannot be made.
inline std::string MakeBenchDrives(char* tmpl) {
  if (!mkdtemp(tmpl)) return std::string();
  const std::string root = tmpl;
  for (const char* d : {"c", "d", "z", "run"}) mkdir((root + "/" + d).c_str(), 0755);
  setenv("WIN32_DRIVE_C", (root + "/c").c_str(), 1);
  setenv("WIN32_DRIVE_D", (root + "/d").c_str(), 1);
  setenv("WIN32_DRIVE_Z", (root + "/z").c_str(), 1);
  setenv("WIN32_RUNTIME_DIR", (root + "/run").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  for (const char* sub : {"c/Tessary/app/images", "c/Tessary/app/conf", "c/Tessary/data", "c/db"})
    std::filesystem::create_directories(root + "/" + sub);
  return root;
}
