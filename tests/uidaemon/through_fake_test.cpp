// A notice and the status poll over the real wire: the fake dravik started by the manager,
// its notice through the tray's listener, its status reply through the status monitor, and
// its end noticed by the next failed poll.
#include "daemon-request.h"
#include "fake_dravik_sim.h"
#include "loopback.h"
#include "message-handler.h"
#include "ui-event-queue.h"
#include "uidaemon_support.h"
#include "worker-info-mgr.h"

namespace uidaemon {
namespace {

const char kRoot[] = "Users/u/AppData/Local/Tessary";

class DaemonWireTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    root = UseRoot(kRoot);
    ASSERT_TRUE(fake.Install(root)) << fake.error();
    listener.reset(new MessageHandler(testsupport::FreeLoopbackPort()));
    ASSERT_EQ(0, listener->listen());
    ui_port = listener->port();
    getLockedFileQueue()->clear();
    WorkerInfoMgr::getInstance()->clear();
  }
  void TearDown() override {
    listener->stop();
    DaemonTest::TearDown();
  }
  FakeDravik fake;
  std::string root;
  std::unique_ptr<MessageHandler> listener;
  int ui_port = 0;
};

TEST_F(DaemonWireTest, ANoticeAndAStatusReplyOverTheWireAndTheEndOfDravik) {
  Json::Value worker = FakeDravik::Obj(
      {{"session_id", 4}, {"path", "big.iso"}, {"status", "upload"}, {"progress", 10}, {"total_size", 40}});
  Json::Value workers(Json::arrayValue);
  workers.append(worker);
  ASSERT_TRUE(fake.SetScript(FakeDravik::Obj({{"status", FakeDravik::Obj({{"ack", "ok"}, {"worker_list", workers}})}})));
  RunningManager m;
  QObject::connect(listener.get(), SIGNAL(sigSetDaemonPort_StartToDaemonManager(int)), m.dm.get(),
                   SLOT(slotInitialize_StartFromMessageHandler(int)));
  QObject::connect(listener.get(), SIGNAL(sigHandleDaemonNotify_StartToDaemonManager(PObject)), m.dm.get(),
                   SLOT(slotHandleDaemonNotify_StartFromMessageHandler(PObject)));
  m.StartService(ui_port);
  // The link ends with the unblock and starts the status monitor.
  ASSERT_TRUE(PollUntil([&] { return !m.rec.events.empty(); })) << Log();
  EXPECT_EQ("unblock", m.rec.events[0]);
  ASSERT_TRUE(PollUntil([] { return WorkerInfoMgr::getInstance()->size() == 1; })) << Log();

  Json::Value run = fake.WaitRun([](const Json::Value& r) { return r["state"] == "running"; });
  ASSERT_FALSE(run.isNull());
  ASSERT_TRUE(fake.Notify(run, FakeDravik::Obj({{"notify", "locked_file"}, {"session_id", 4}, {"path", "a.doc"}})));
  UIFileEvent probe;
  probe.session_id = 4;
  probe.path = "a.doc";
  ASSERT_TRUE(PollUntil([&] { return getLockedFileQueue()->contains(probe); })) << Log();

  // dravik ends: the next poll fails while no process runs, once.
  ASSERT_TRUE(fake.Exit(run, 0));
  ASSERT_TRUE(PollUntil([&] { return m.rec.events.size() >= 2; })) << Log();
  for (int i = 0; i < 100; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ((std::vector<std::string>{"unblock", "crash"}), m.rec.events);
  EXPECT_EQ(0, WorkerInfoMgr::getInstance()->size());
}

}  // namespace
}  // namespace uidaemon
