/*
 * Runs GetSysProxyInfo on pairs of Internet Settings values and checks its result, address, port
 * and log line. Each row of the table becomes one test: the values go into the registry, the call
 * works on a record from Given, and that record must equal a fresh one in everything but address
 * and port. A failed lookup still writes an empty address and port 80.
 */
#include <gtest/gtest.h>

#include <string>

#include "sys-proxy.h"
#include "uiconn_fixture.h"

namespace {

using uiconntest::UiConnTest;

struct Case {
  long enable;           // -1: no value
  const char16_t* server;  // null: no value
  int result;
  const char* ip;
  int port;
  const char* line;  // a line the call must log ("" for none in particular)
};

// A record whose every other member must come back untouched.
ProxyInfo Given() {
  ProxyInfo p;
  p.use_proxy = true;
  p.use_sys_proxy = true;
  p.proxy_ip = "old.example";
  p.proxy_port = 3128;
  p.user_name = "puser";
  p.password = "ppass";
  p.domain = "CORP";
  p.host = "ws1";
  p.auth_type = ProxyInfo::AUTH_NTLMv2;
  return p;
}

// A missing port becomes 80, but an unusable one such as "x" or 70000 becomes 0 and still counts
// as success. In a list the key must be exactly "http", so "https" and "HTTP" are passed over, and
// empty parts are dropped: ";http=h:3128;" has one entry.
const Case kCases[] = {
    {1, u"proxy.test:8080", 0, "proxy.test", 8080, ""},
    {1, u"https=a:1;http=b:2", 0, "b", 2, "[DEBUG] ../ui-client2/sys-proxy(*): index of http = 1"},
    {1, u"ftp=a:1;http=b:2;https=c:3", 0, "b", 2, "[DEBUG] ../ui-client2/sys-proxy(*): parsed proxy = b:2"},
    {1, u"https=a:1", -1, "", 80, "[ERROR] ../ui-client2/sys-proxy(*): No http proxy found"},
    {1, u"HTTP=b:2", -1, "", 80, "[ERROR] ../ui-client2/sys-proxy(*): No http proxy found"},
    {1, u"ftp=a:1;https=c:3", -1, "", 80, "[ERROR] ../ui-client2/sys-proxy(*): No http proxy found"},
    {1, u"b", 0, "b", 80,
     "[DEBUG] ../ui-client2/sys-proxy(*): no port specified, use default port 80"},
    {1, u"b:x", 0, "b", 0, ""},
    {1, u";;", -1, "", 80, "[ERROR] ../ui-client2/sys-proxy(*): No http proxy found"},
    {1, u";http=h:3128;", 0, "h", 3128, "[DEBUG] ../ui-client2/sys-proxy(*): ProxyList = 1"},
    {1, u"b:70000", 0, "b", 0, ""},
    {1, u"", -1, "", 80, "[DEBUG] ../ui-client2/sys-proxy(*): sys proxy = "},
    {0, u"b:1", -1, "", 80, "[DEBUG] ../ui-client2/sys-proxy(*): enable = 0"},
    {-1, nullptr, -1, "", 80, "[DEBUG] ../ui-client2/sys-proxy(*): enable = 0"},
    {-1, u"b:1", -1, "", 80, ""},
};

// "(*)" stands for the source line's number.
bool Logged(const std::string& log, const std::string& pattern) {
  size_t star = pattern.find("(*)");
  // The head ends with the opening parenthesis and the tail begins with the closing one, which
  // drops just the star. The pattern must therefore contain "(*)".
  const std::string head = pattern.substr(0, star + 1), tail = pattern.substr(star + 2);
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    size_t p = at + head.size();
    while (p < log.size() && isdigit(static_cast<unsigned char>(log[p]))) ++p;
    // The match must reach the end of the line. Otherwise "sys proxy = " would also accept a line
    // that goes on with a value.
    if (log.compare(p, tail.size(), tail) == 0 &&
        (p + tail.size() == log.size() || log[p + tail.size()] == '\r')) {
      return true;
    }
  }
  return false;
}

class SysProxyTest : public UiConnTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SysProxyTest, ReadsTheHttpProxyOfTheInternetSettings) {
  const Case& c = GetParam();
  // With neither value given the key is not even created by the test, which covers a missing key
  // as well.
  if (c.enable >= 0 || c.server) SetSystemProxy(c.enable, c.server);
  ProxyInfo p = Given();
  EXPECT_EQ(c.result, GetSysProxyInfo(p));
  EXPECT_EQ(c.ip, p.proxy_ip);
  EXPECT_EQ(c.port, p.proxy_port);
  ProxyInfo rest = Given();
  rest.proxy_ip = p.proxy_ip;
  rest.proxy_port = p.proxy_port;
  EXPECT_TRUE(rest == p) << "only the address and the port change";
  EXPECT_EQ(rest.auth_type, p.auth_type);
  if (*c.line) {
    const std::string log = Log();
    EXPECT_TRUE(Logged(log, c.line)) << c.line << "\n" << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Values, SysProxyTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // The number is the index in kCases, so Row4 is the fifth row.
                           return "Row" + std::to_string(info.index);
                         });

}  // namespace
