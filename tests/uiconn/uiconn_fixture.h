// What the tests of the tray's connection layer share: drive C: of the test's own (with the
// layer's registry in it), sys.sqlite made by SystemDB on C:\db, the log of the components
// the layer writes, and the system proxy's two values set through the layer's registry.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "../win32_files/drive_fixture.h"
#include "logger.h"
#include "system-db.h"
#include "win32.h"

namespace uiconntest {

inline const char16_t* InternetSettings() {
  return u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
}

class UiConnTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    MakeDir("db");
    MakeFile("levels.conf", "proto_ui_debug=7\nui_mgr_debug=7\nsystem_db_debug=7\nchannel_debug=7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/ui.log", "C:/levels.conf", 50));
    logging_ = true;
  }
  void TearDown() override {
    SystemDB::destroy();
    if (logging_) Logger::Destroy();
    DriveTest::TearDown();
  }

  void OpenDb() { ASSERT_EQ(0, SystemDB::initialize("C:\\db\\sys.sqlite")); }
  std::string DbHost() const { return Host("db/sys.sqlite"); }

  // Everything logged so far, read while threads may still be logging (every line is
  // flushed as it is written).
  std::string LogText() const { return ReadHost("ui.log"); }
  // Everything logged so far; the logger goes on writing afterwards. Only with no other
  // thread logging: the logger is closed and opened again.
  std::string Log() {
    Logger::Destroy();
    std::string text = ReadHost("ui.log");
    EXPECT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/ui.log", "C:/levels.conf", 50));
    return text;
  }
  // A line "<tag> ../ui-client2/<source>(<n>): <text>" in the log.
  static bool HasUiLine(const std::string& log, const std::string& tag, const std::string& source,
                        const std::string& text) {
    const std::string head = tag + " ../ui-client2/" + source + "(";
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
      size_t p = at + head.size(), digits = p;
      while (p < log.size() && isdigit(static_cast<unsigned char>(log[p]))) ++p;
      if (p == digits) continue;
      if (log.compare(p, 3 + text.size(), "): " + text) == 0) {
        size_t end = p + 3 + text.size();
        if (end == log.size() || log[end] == '\r' || log[end] == '\n') return true;
      }
    }
    return false;
  }

  // The system proxy's values; a negative enable or a null server leaves that value unset.
  static void SetSystemProxy(long enable, const char16_t* server) {
    HKEY k;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, InternetSettings(), 0, nullptr, 0,
                                             KEY_WRITE, nullptr, &k, nullptr));
    if (enable >= 0) {
      DWORD v = static_cast<DWORD>(enable);
      ASSERT_EQ(ERROR_SUCCESS,
                RegSetValueExW(k, u"ProxyEnable", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4));
    }
    if (server) {
      std::u16string s(server);
      ASSERT_EQ(ERROR_SUCCESS,
                RegSetValueExW(k, u"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(s.c_str()),
                               static_cast<DWORD>((s.size() + 1) * 2)));
    }
    RegCloseKey(k);
  }

  bool logging_ = false;
};

}  // namespace uiconntest
