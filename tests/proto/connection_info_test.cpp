// The connection, proxy and tunnel records.
#include <gtest/gtest.h>

#include <string>

#include "connection-info.h"

// Checks three plain records, ConnectionInfo, ProxyInfo and TunnelInfo: their defaults, comparison
// and clearing, when a proxy or tunnel counts as in use, and the text they give for logs. Each
// test builds its own records on the stack, so the tests share no state and need no order.
TEST(ConnectionInfo, DefaultsAndClear) {
  ConnectionInfo fresh;
  EXPECT_TRUE(fresh.use_ssl);
  EXPECT_FALSE(fresh.ssl_allow_untrust);
  EXPECT_EQ(0, fresh.c_mode);
  EXPECT_EQ(0, fresh.server_port);
  EXPECT_EQ(0u, fresh.conn_id);
  EXPECT_TRUE(fresh.server_ip.empty());
  EXPECT_TRUE(fresh.session.empty());
  EXPECT_EQ(0, fresh.version_info.build_number);
  EXPECT_FALSE(fresh.user_is_admin);

  // These values move away from the defaults so that a field clear() leaves behind can show up in
  // the later comparison with fresh.
  ConnectionInfo used;
  used.c_mode = 2;
  used.server_name = "nas";
  used.server_ip = "10.0.0.2";
  used.server_port = 9000;
  used.zephrel_mode = "relay";
  used.username = "u";
  used.password = "p";
  used.jx_id = "jx";
  used.session = "s";
  used.protocol_version = 70;
  used.conn_id = 7;
  used.computer_name = "pc";
  used.linked = 1;
  used.use_ssl = false;
  used.ssl_allow_untrust = true;
  used.version_info.major = 3;
  used.version_info.minor = 1;
  used.version_info.build_number = 3400;
  used.status = 4;
  used.error = -2;
  used.user_uid = 1000;
  used.user_gid = 100;
  used.user_is_admin = true;
  EXPECT_NE(fresh, used);
  ConnectionInfo copy = used;
  EXPECT_EQ(used, copy);
  used.clear();
  EXPECT_EQ(fresh, used);
  // copy was taken before clear(), so it still holds gid 100. Changing that one field to 101 must
  // be enough to make the records unequal.
  ConnectionInfo one_field = copy;
  one_field.user_gid = 101;
  EXPECT_NE(copy, one_field);
}

TEST(ConnectionInfo, ProxyAndTunnelDefaults) {
  ProxyInfo proxy;
  EXPECT_EQ(ProxyInfo::AUTH_AUTO, proxy.auth_type);
  EXPECT_FALSE(proxy.use_proxy);
  EXPECT_EQ(0, proxy.proxy_port);
  TunnelInfo tunnel;
  EXPECT_FALSE(tunnel.InUse());
  EXPECT_TRUE(tunnel.tunnel_ip.empty());
  EXPECT_EQ(0, tunnel.tunnel_port);
  // The switch alone decides here: the address is still empty and the port 0, whereas a proxy also
  // needs an address.
  tunnel.use_tunnel = true;
  EXPECT_TRUE(tunnel.InUse());
  tunnel.clear();
  EXPECT_EQ(TunnelInfo(), tunnel);
}

TEST(ConnectionInfo, ProxyInUse) {
  struct {
    bool use_proxy;
    const char* ip;
    bool sys;
    bool in_use;
  } cases[] = {
      {true, "10.0.0.1", false, true},
      {true, "", false, false},
      {false, "10.0.0.1", false, false},
      {false, "10.0.0.1", true, false},
      {true, "", true, false},
  };
  // The last two rows show that use_sys_proxy cannot stand in for either the switch or the
  // address.
  for (const auto& c : cases) {
    ProxyInfo p;
    p.use_proxy = c.use_proxy;
    p.proxy_ip = c.ip;
    p.use_sys_proxy = c.sys;
    p.user_name = "only the switch and the address count";
    EXPECT_EQ(c.in_use, p.InUse()) << c.use_proxy << " '" << c.ip << "'";
  }
}

TEST(ConnectionInfo, LogFormsMaskSecrets) {
  ConnectionInfo c;
  c.username = "alice";
  c.password = "pw-secret";
  c.session = "sess-secret";
  c.server_ip = "10.1.2.3";
  std::string text = c.toString().c_str_utf8();
  EXPECT_NE(std::string::npos, text.find("alice"));
  EXPECT_NE(std::string::npos, text.find("10.1.2.3"));
  EXPECT_NE(std::string::npos, text.find("password: \"***\""));
  EXPECT_NE(std::string::npos, text.find("session: \"***\""));
  // Both the password and the session value end in "secret", so this one search catches a leak of
  // either, even beside a correct mask.
  EXPECT_EQ(std::string::npos, text.find("secret"));

  ProxyInfo p;
  p.use_proxy = true;
  p.proxy_ip = "10.0.0.9";
  p.proxy_port = 3128;
  p.user_name = "bob";
  p.password = "proxy-secret";
  text = p.toString().c_str_utf8();
  EXPECT_NE(std::string::npos, text.find("10.0.0.9:3128"));
  EXPECT_NE(std::string::npos, text.find("bob"));
  EXPECT_NE(std::string::npos, text.find("password: \"***\""));
  EXPECT_EQ(std::string::npos, text.find("secret"));

  TunnelInfo t;
  t.use_tunnel = true;
  t.tunnel_ip = "10.9.9.9";
  t.tunnel_port = 443;
  EXPECT_NE(std::string::npos, std::string(t.toString().c_str_utf8()).find("10.9.9.9:443"));
}
