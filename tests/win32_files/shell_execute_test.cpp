// Starting a program through the shell call: which files run, how the parameter text reaches
// the program, its working folder, and the codes of the failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "drive_fixture.h"

namespace {

// A program (a script with its interpreter line) that writes its working folder and its
// arguments, each ended by a NUL, to a record file, renamed into place when complete.
std::string RecorderScript(const std::string& record) {
  return "#!/bin/sh\n"
         "{ printf '%s\\0' \"$PWD\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > '" +
         record + ".part'\nmv '" + record + ".part' '" + record + "'\n";
}

class ShellExecute : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    record_ = root_ + "/record";
    MakeDir("bin");
  }

  void MakeProgram(const std::string& rel, mode_t mode) const {
    MakeFile(rel, RecorderScript(record_));
    chmod(Host(rel).c_str(), mode);
  }

  // The record's fields (working folder first), once the program has written it.
  std::vector<std::string> WaitRecord() const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    struct stat st;
    while (stat(record_.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text = testsupport::ReadHostFile(record_);
    std::vector<std::string> fields;
    size_t at = 0;
    for (size_t nul; (nul = text.find('\0', at)) != std::string::npos; at = nul + 1)
      fields.push_back(text.substr(at, nul - at));
    return fields;
  }

  static INT_PTR Run(const std::u16string& file, const char16_t* params, const char16_t* dir) {
    return reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, nullptr, file.c_str(), params, dir, SW_SHOW));
  }

  std::string record_;
};

TEST_F(ShellExecute, ParameterTextIsSplitAsTheProgramsCommandLineWouldBe) {
  MakeProgram("bin/rec.exe", 0755);
  struct Case {
    const char16_t* params;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {nullptr, {}},
      {u"", {}},
      {u"\"a b\" \"x\" ", {"a b", "x"}},
      {u"\"C:\\dir\\\\\" \"next\" ", {"C:\\dir\\", "next"}},
      {u"\"say \\\"hi\\\"\" ", {"say \"hi\""}},
      {u"\"\" ", {""}},
      {u"plain  two\tthree", {"plain", "two", "three"}},
      {u"\"\u00e9t\u00e9\"", {"\xc3\xa9t\xc3\xa9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params ? N(c.params) : "(null)");
    unlink(record_.c_str());
    ASSERT_GT(Run(u"C:\\bin\\rec.exe", c.params, u"C:\\bin"), 32);
    std::vector<std::string> got = WaitRecord();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(Host("bin"), got[0]);
    EXPECT_EQ(c.args, std::vector<std::string>(got.begin() + 1, got.end()));
  }
}

TEST_F(ShellExecute, AnExeRunsWithoutItsExecuteBitOtherFilesNeedIt) {
  MakeProgram("bin/Setup.EXE", 0644);
  ASSERT_GT(Run(u"C:\\bin\\setup.exe", u"one", u"C:\\"), 32);
  EXPECT_EQ((std::vector<std::string>{c_, "one"}), WaitRecord());
  struct stat st;
  ASSERT_EQ(0, stat(Host("bin/Setup.EXE").c_str(), &st));
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  MakeProgram("bin/tool", 0644);
  EXPECT_EQ(SE_ERR_ACCESSDENIED, Run(u"C:\\bin\\tool", nullptr, nullptr));
  chmod(Host("bin/tool").c_str(), 0755);
  unlink(record_.c_str());
  ASSERT_GT(Run(u"C:\\bin\\tool", u"two", nullptr), 32);
  std::vector<std::string> got = WaitRecord();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("two", got[1]);
}

TEST_F(ShellExecute, FailuresGiveTheShellsCodes) {
  MakeProgram("bin/rec.exe", 0755);
  // No interpreter line: a shell would run it and make the marker; the kernel refuses it.
  const std::string marker = root_ + "/marker";
  MakeFile("bin/bytes.exe", "touch '" + marker + "'\n\x01\x02\x7f garbage\n");
  MakeFile("bin/notes.txt", "text");
  struct Case {
    const char16_t* file;
    const char16_t* dir;
    INT_PTR code;
  };
  const Case cases[] = {
      {u"C:\\bin\\missing.exe", nullptr, SE_ERR_FNF},
      {u"C:\\nofolder\\rec.exe", nullptr, SE_ERR_PNF},
      {u"C:\\bin\\rec.exe", u"C:\\nofolder", SE_ERR_PNF},
      {u"C:\\bin\\rec.exe", u"C:\\bin\\rec.exe", SE_ERR_PNF},
      {u"C:\\bin", nullptr, SE_ERR_ACCESSDENIED},
      {u"C:\\bin\\bytes.exe", nullptr, SE_ERR_ACCESSDENIED},
      {u"C:\\bin\\notes.txt", nullptr, SE_ERR_ACCESSDENIED},
      {u"Q:\\rec.exe", nullptr, SE_ERR_PNF},
      {u"", nullptr, SE_ERR_FNF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.file));
    EXPECT_EQ(c.code, Run(c.file, nullptr, c.dir));
  }
  EXPECT_FALSE(HostExists("../marker"));
  EXPECT_EQ(SE_ERR_NOASSOC,
            reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, u"print", u"C:\\bin\\rec.exe", nullptr, nullptr, 0)));
}

TEST_F(ShellExecute, APlainNameIsLookedForInTheCurrentFolderNeverOnThePath) {
  // "sh" is on every host's PATH; the current folder has none.
  CurrentFolder here(Host("bin"));
  ASSERT_TRUE(here.ok());
  EXPECT_EQ(SE_ERR_FNF, Run(u"sh", u"-c true", nullptr));
  MakeProgram("bin/rec.exe", 0755);
  ASSERT_GT(Run(u"rec.exe", u"x", nullptr), 32);
  std::vector<std::string> got = WaitRecord();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(Host("bin"), got[0]);
}

}  // namespace
