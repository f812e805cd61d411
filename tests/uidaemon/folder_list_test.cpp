// The control centre's folder browser through the daemon manager: the session's row in
// sys.sqlite, its connection in the registry, the listing from the NAS simulator.
#include <gtest/gtest.h>

#include "channel.h"
#include "jx-manager.h"
#include "nas_sim.h"
#include "nas_user.h"
#include "system-db.h"
#include "uidaemon_support.h"

namespace uidaemon {
namespace {

// Asks the daemon manager for the sub-folders of a NAS path and checks the answer its signal
// brings back. SetUp builds both ends first: folders and a file in the simulator, then a
// connection and a session that point at it. Ask queues the slot on the manager's thread and runs
// the main thread's events until the Recorder has the reply, whose fields the test then reads.
const char* const kUser = "alice";
const char* const kPassword = "Alice-Secret-Pass-91";
const char* const kSession = "Granted-Session-7c1f";

class DaemonFolderList : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    ASSERT_TRUE(testsupport::StartNasForUser(nas, kUser, kPassword, kSession));
    // Folders and file go into view 7, the view_id the session below is given; under another
    // number the listing would not find them.
    ASSERT_NE(0u, nas.CreateFolder(7, "/docs"));
    ASSERT_NE(0u, nas.CreateFolder(7, "/docs/inner"));
    ASSERT_NE(0u, nas.CreateFile(7, "/a.txt", "x"));
    Channel::SetVerifyCAPath(ustring(nas.ca_file().c_str()));
    ASSERT_EQ(0, SystemDB::initialize(ustring(w32::HostToWindowsUtf8(temp / "sys.sqlite").c_str())));
    ConnectionEntry e;
    e.connection_info.server_name = "127.0.0.1";
    e.connection_info.server_ip = "127.0.0.1";
    e.connection_info.server_port = nas.port();
    e.connection_info.jx_id = "jx-nas";
    e.connection_info.username = kUser;
    e.connection_info.session = kSession;
    e.connection_info.use_ssl = true;
    e.connection_info.c_mode = 0x1;
    e.connection_info.protocol_version = 70;
    ASSERT_EQ(0, SystemDB::setConnectionEntry(e.connection_info, e.proxy_info, e.tunnel_info));
    JXManager::getInstance()->addConnection(e);
    SessionInfo s;
    s.conn_id = e.connection_info.conn_id;
    s.view_id = 7;
    s.share_name = "Sync";
    s.sync_folder = "C:\\Sync";
    ASSERT_EQ(0, SystemDB::addNewSessionInfo(s));
    // The id is read back from the struct after the insert, since nothing here assigns one before
    // it.
    session_id = s.session_id;
  }
  void TearDown() override {
    // The registry is a singleton that outlives the test, so its connection is removed here. The
    // manager's thread is already joined, because RunningManager is a local of the test body.
    JXManager::getInstance()->clear();
    SystemDB::destroy();
    DaemonTest::TearDown();
  }
  void Ask(RunningManager& m, const char* path) {
    // Without this a second Ask would see the first reply's event and return at once with stale
    // fields.
    m.rec.events.clear();
    QMetaObject::invokeMethod(m.dm.get(), "slotGetServerFolderList_StartFromControlCenter", Qt::QueuedConnection,
                              Q_ARG(qulonglong, session_id), Q_ARG(ustring, ustring(path)));
    ASSERT_TRUE(PollUntil([&] { return !m.rec.events.empty(); }));
  }

  NasSim nas;
  quint64 session_id = 0;
};

TEST_F(DaemonFolderList, TheSubFoldersOfAPathAndTheNassRefusal) {
  RunningManager m;
  Ask(m, "/docs");
  EXPECT_EQ(session_id, m.rec.folder_session);
  // The Recorder starts with a result of 1, so 0 can only come from a reply.
  EXPECT_EQ(0, m.rec.folder_result);
  ASSERT_EQ(1u, m.rec.folder_names.size());
  EXPECT_EQ(std::string("inner"), m.rec.folder_names.front().c_str_utf8());

  // A file is no folder: the NAS's refusal comes back as the registry's code, the list empty.
  Ask(m, "/a.txt");
  EXPECT_LT(m.rec.folder_result, 0);
  EXPECT_TRUE(m.rec.folder_names.empty());
}

}  // namespace
}  // namespace uidaemon
