// The registry's one network request against the NAS simulator: the folder list is asked
// with a copy of the connection's records and no lock held while the NAS takes its time.
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <thread>

#include "channel.h"
#include "nas_sim.h"
#include "nas_user.h"
#include "proto-common.h"
#include "registry_fixture.h"

namespace registrytest {
namespace {

const char* const kUser = "alice";
const char* const kPassword = "Alice-Secret-Pass-91";
const char* const kSession = "Granted-Session-7c1f";

class FolderList : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    ASSERT_TRUE(testsupport::StartNasForUser(nas, kUser, kPassword, kSession));
    ASSERT_NE(0u, nas.CreateFolder(7, "/docs"));
    Channel::SetVerifyCAPath(ustring(nas.ca_file().c_str()));
  }
  quint64 AddNas() {
    ConnectionEntry e = Entry("jx-nas", 0x1, 0);
    e.connection_info.server_ip = "127.0.0.1";
    e.connection_info.server_port = nas.port();
    e.connection_info.username = kUser;
    e.connection_info.session = kSession;
    e.connection_info.use_ssl = true;
    EXPECT_EQ(0, SystemDB::setConnectionEntry(e.connection_info, e.proxy_info, e.tunnel_info));
    Mgr()->addConnection(e);
    return e.connection_info.conn_id;
  }

  NasSim nas;
};

TEST_F(FolderList, TheRequestHoldsNoLock) {
  const quint64 id = AddNas();
  ASSERT_TRUE(nas.Script(SCMD_LIST, NasSim::Obj({{"hang", true}})));
  std::list<ustring> folders{"stale"};
  std::atomic<int> ret{1};
  std::thread asker([&] { ret = Mgr()->handleGetServerFolderList(id, 7, "/", &folders); });
  ASSERT_TRUE(nas.WaitHangs(1));
  // The request is held by the NAS; the registry answers meanwhile.
  int status = -1;
  EXPECT_EQ(0, Mgr()->getConnectionStatus(id, &status));
  Mgr()->pauseConnection(id);
  EXPECT_EQ(1, ret.load());
  ASSERT_TRUE(nas.Release(SCMD_LIST));
  asker.join();
  EXPECT_EQ(0, ret.load());
  ASSERT_EQ(1u, folders.size());
  EXPECT_EQ(std::string("docs"), folders.front().c_str_utf8());
  EXPECT_EQ(kSession, nas.Requests(SCMD_LIST)[0]["object"]["session"].asString());

  // A request error passes through (a file is no folder: the NAS's 0x3003).
  ASSERT_NE(0u, nas.CreateFile(7, "/a.txt", "x"));
  EXPECT_EQ(-18, Mgr()->handleGetServerFolderList(id, 7, "/a.txt", &folders));
}

}  // namespace
}  // namespace registrytest
