// The connection actions and "add_event", in-process on the linked engine.
#include <gtest/gtest.h>

#include "event.h"
#include "file-status-db.h"
#include "link_fixture.h"
#include "long-poll-manager.h"
#include "syncer.h"

namespace linktest {
namespace {

// Puts the engine in the linked state before each test. Configure comes before "link", which
// builds the task set from the settings it finds.
class ActionsTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    Configure(0);  // the injected events stay where they are queued
    ASSERT_EQ("{\"ack\": \"ok\"}", AskText("link"));
  }
  // An unknown id records a failure and still returns, with a default Connection, so the checks
  // that follow run on empty settings.
  static Connection Get(uint64_t id) {
    Connection c;
    EXPECT_EQ(0, ConnectionManager::getInstance().get(id, c)) << "connection " << id;
    return c;
  }
};

TEST_F(ActionsTest, LinkConnectionTakesTheRequestsKeys) {
  // `change` alters a complete request from ConnReq, and `check` looks at the connection that was
  // registered from it.
  struct Case {
    const char* name;
    std::function<void(PObject&)> change;
    std::function<void(const Connection&)> check;
  };
  const Case cases[] = {
      {"string 'yes' is true, 0 is false",
       [](PObject& r) {
         r["use_ssl"] = "yes";
         // The cast settles the type: a bare 0 is also a null pointer constant and could be taken
         // for a string.
         r["ssl_allow_untrust"] = static_cast<PObject::integer_type>(0);
       },
       [](const Connection& c) {
         EXPECT_TRUE(c.getConnectionInfo().use_ssl);
         EXPECT_FALSE(c.getConnectionInfo().ssl_allow_untrust);
       }},
      {"integer 0 is false",
       [](PObject& r) { r["use_ssl"] = static_cast<PObject::integer_type>(0); },
       [](const Connection& c) { EXPECT_FALSE(c.getConnectionInfo().use_ssl); }},
      {"empty session registers",
       [](PObject& r) { r["session"] = ""; },
       [](const Connection& c) { EXPECT_EQ("", U(c.getConnectionInfo().session)); }},
      {"proxy port cut to 16 bits",
       [](PObject& r) {
         r["use_proxy"] = static_cast<PObject::integer_type>(1);
         r["proxy_ip"] = "10.1.2.3";
         // 70000 does not fit in 16 bits: 70000 - 65536 = 4464 is what the connection and the log
         // line show.
         r["proxy_port"] = static_cast<PObject::integer_type>(70000);
       },
       [](const Connection& c) {
         EXPECT_TRUE(c.getProxyInfo().InUse());
         EXPECT_EQ("10.1.2.3", c.getProxyInfo().proxy_ip);
         EXPECT_EQ(4464, c.getProxyInfo().proxy_port);
       }},
      {"proxy switched on without address connects directly",
       [](PObject& r) {
         r["use_proxy"] = static_cast<PObject::integer_type>(1);
         // With no "proxy_ip" in the request, use_proxy itself ends up false although the request
         // asks for it; the port alone does not count.
         r["proxy_port"] = static_cast<PObject::integer_type>(3128);
       },
       [](const Connection& c) { EXPECT_FALSE(c.getProxyInfo().use_proxy); }},
      {"pinned fingerprint and the other fields",
       [](PObject& r) {
         r["ssl_cert_fingerprint"] = std::string(64, 'a').c_str();
         r["ssl_server_hostname"] = "nas.test";
         r["username"] = "ann";
         r["computer_name"] = "PC-1";
         r["connection_mode"] = static_cast<PObject::integer_type>(2);
         r["package_major"] = static_cast<PObject::integer_type>(4);
         r["package_minor"] = static_cast<PObject::integer_type>(1);
       },
       [](const Connection& c) {
         const ConnectionInfo& i = c.getConnectionInfo();
         EXPECT_EQ(std::string(64, 'a'), i.ssl_cert_fingerprint);
         EXPECT_EQ("nas.test", U(i.server_name));
         EXPECT_EQ("ann", U(i.username));
         EXPECT_EQ("PC-1", U(i.computer_name));
         EXPECT_EQ(2, i.c_mode);
         EXPECT_EQ(3400, i.version_info.build_number);
         EXPECT_EQ(4, i.version_info.major);
         EXPECT_EQ(1, i.version_info.minor);
         // Session and port were not touched by this case: they come from ConnReq and show that
         // the extra keys leave them alone.
         EXPECT_EQ("sess-secret", U(i.session));
         EXPECT_EQ(1234, i.server_port);
       }},
  };
  // Raised before use, so the first case gets 11, the number in the log line below. Each case
  // needs an id of its own, as a second link of the same id would keep the first settings.
  uint64_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PObject r = ConnReq("link_connection", ++id, 1234);
    c.change(r);
    EXPECT_EQ("{\"ack\": \"ok\"}", Text(Ask(r)));
    c.check(Get(id));
  }
  // The session never reaches the log.
  EXPECT_FALSE(LogHas("sess-secret"));
  EXPECT_TRUE(LogHas("connection #11 is added:\n"));
  EXPECT_TRUE(LogHas("server = 127.0.0.1:1234\n"));
  EXPECT_TRUE(LogHas("ssl = 1:0\n"));
  EXPECT_TRUE(LogHas("proxy: 10.1.2.3:4464\n"));
}

TEST_F(ActionsTest, MissingKeyAnswersInvalidParameters) {
  for (const char* missing : {"connection_id", "server_ip", "server_port", "session"}) {
    for (const char* action : {"link_connection", "reload_connection"}) {
      SCOPED_TRACE(std::string(action) + " without " + missing);
      PObject r = ConnReq(action, 3, 1234);
      // Erased from a complete request, so exactly one key is missing in each pass.
      r.asMap().erase(ustring(missing));
      // "ack" stays "ok" even here; "error" is what tells a refused request from an accepted one.
      EXPECT_EQ("{\"ack\": \"ok\", \"error\": \"Invalid parameters\"}", Text(Ask(r)));
      EXPECT_TRUE(Connections().empty());
    }
  }
  // Four keys times two actions: each refusal writes one line.
  EXPECT_EQ(8u, LogCount("invalid parameters.\n"));
}

TEST_F(ActionsTest, SecondLinkOfAnIdKeepsTheFirstSettings) {
  ASSERT_EQ("{\"ack\": \"ok\"}", Text(Ask(ConnReq("link_connection", 4, 1111))));
  EXPECT_EQ("{\"ack\": \"ok\"}", Text(Ask(ConnReq("link_connection", 4, 2222))));
  // The second link is acknowledged like the first, and yet the port is still 1111; the log alone
  // says that it was not added.
  EXPECT_EQ(1111, Get(4).getConnectionInfo().server_port);
  EXPECT_TRUE(LogHas("connection #4 (127.0.0.1:"));
  EXPECT_TRUE(LogHas(") is not added\n"));

  // A reload is the way to change them; one of an unknown id changes nothing.
  EXPECT_EQ("{\"ack\": \"ok\"}", Text(Ask(ConnReq("reload_connection", 4, 2222))));
  EXPECT_EQ(2222, Get(4).getConnectionInfo().server_port);
  EXPECT_TRUE(LogHas("connection #4 is reloaded:\n"));
  EXPECT_EQ("{\"ack\": \"ok\"}", Text(Ask(ConnReq("reload_connection", 5, 2222))));
  EXPECT_TRUE(LogHas(") is not reloaded\n"));
  // Id 5 was never linked, and its reload did not create it: connection 4 is still the only one.
  EXPECT_EQ(1u, Connections().size());
}

// A reload follows the link's rule: a proxy switched on without an address is no proxy.
TEST_F(ActionsTest, ReloadWithProxyOnAndNoAddressConnectsDirectly) {
  PObject r = ConnReq("link_connection", 4, 1111);
  r["use_proxy"] = static_cast<PObject::integer_type>(1);
  r["proxy_ip"] = "10.1.2.3";
  r["proxy_port"] = static_cast<PObject::integer_type>(3128);
  ASSERT_EQ("{\"ack\": \"ok\"}", Text(Ask(r)));
  // The proxy has to be in use first, or the two checks at the end would hold without the reload
  // having done anything.
  ASSERT_TRUE(Get(4).getProxyInfo().InUse());
  // The same request goes out again: "use_proxy" is still 1 and the port still 3128, so the empty
  // address is the one thing that can turn the proxy off.
  r["action"] = "reload_connection";
  r["proxy_ip"] = "";
  ASSERT_EQ("{\"ack\": \"ok\"}", Text(Ask(r)));
  EXPECT_FALSE(Get(4).getProxyInfo().use_proxy);
  EXPECT_FALSE(Get(4).getProxyInfo().InUse());
}

TEST_F(ActionsTest, UnlinkConnectionDropsOneOrAll) {
  // The cast is unchecked and rests on the fixed task order, in which index 3 is the Syncer.
  Syncer* syncer = static_cast<Syncer*>(app.GetTask(3));
  for (uint64_t id : {1, 2, 3}) {
    ASSERT_EQ("{\"ack\": \"ok\"}", Text(Ask(ConnReq("link_connection", id, fake_ui::DeadPort()))));
    AddSession(id, id);
    // Session, connection and poller share one number here, so removing connection 2 must take
    // away poller 2 and no other.
    ASSERT_EQ(0, LongPollManager::GetInstance().Register(id, id, syncer));
  }
  PObject one = Req("unlink_connection");
  one["connection_id"] = static_cast<PObject::integer_type>(2);
  EXPECT_EQ("{\"ack\": \"ok\"}", Text(Ask(one)));
  EXPECT_EQ(2u, Connections().size());
  EXPECT_EQ(nullptr, LongPollManager::GetInstance().GetPoller(2));
  EXPECT_EQ(2u, LongPollManager::GetInstance().PollerCount());
  EXPECT_TRUE(LogHas("connection #2 is removed\n"));
  // The sessions stay registered.
  EXPECT_EQ(3u, Registry::GetInstance().Size());

  PObject all = Req("unlink_connection");
  // 0 stands for all connections; the log line then carries the 0 as sent.
  all["connection_id"] = static_cast<PObject::integer_type>(0);
  EXPECT_EQ("{\"ack\": \"ok\"}", Text(Ask(all)));
  EXPECT_TRUE(Connections().empty());
  EXPECT_EQ(0u, LongPollManager::GetInstance().PollerCount());
  EXPECT_TRUE(LogHas("connection #0 is removed\n"));
  // An id that is not registered only quiesces the workers.
  EXPECT_EQ("{\"ack\": \"ok\"}", Text(Ask(one)));
  // Every worker is running again.
  for (size_t i = 4; i < app.GetTaskCount(); ++i) EXPECT_EQ(Task::RUN, app.GetTask(i)->GetState());
}

// ------------------------------------------------------------------------ add_event

// The rows of events still queued at an unlink go with the events: the event manager is
// emptied while the file-status database is still open, so no file stays "syncing" for the
// readers outside the daemon.
TEST_F(ActionsTest, UnlinkRemovesTheRowsOfQueuedEvents) {
  AddSession(5, 1);
  PObject r = Req("add_event");
  r["session_id"] = static_cast<PObject::integer_type>(5);
  r["type"] = "upload";
  r["path"] = "/a.txt";
  r["is_dir"] = static_cast<PObject::integer_type>(0);
  ASSERT_EQ("{\"ack\": \"ok\"}", Text(Ask(r)));
  FileStatusInfo row;
  // getFileSyncStat gives 1 for a row found and 0 for none. Session 5 lives in T:\s5, so the event
  // path "/a.txt" appears as T:\s5\a.txt.
  ASSERT_EQ(1, FileStatusDB::getFileSyncStat(ustring("T:\\s5\\a.txt"), &row));
  EXPECT_EQ(FSTAT_SYNCING, row.syncStatus);

  EXPECT_EQ("{\"ack\": \"ok\"}", AskText("unlink"));
  EXPECT_FALSE(LogHas("no such table")) << Log();
  // "unlink" closed the database. It is opened again here to read what was left on disk, as a
  // program outside the daemon would.
  ASSERT_EQ(0, FileStatusDB::initialize(ustring("T:\\file-status.sqlite")));
  EXPECT_EQ(0, FileStatusDB::getFileSyncStat(ustring("T:\\s5\\a.txt"), &row));
}

TEST_F(ActionsTest, AddEventQueuesLocalChangesOfRegisteredSessions) {
  AddSession(5, 1);
  AddSession(6, 1, true);  // paused
  struct Case {
    const char* name;
    uint64_t sess;
    const char* type;
    const char* path;
    int is_dir;
    size_t queued;           // events of the session afterwards
    Event::Type event_type;  // of the event queued
    const char* log;         // a line it writes ("" none of its own)
  };
  const Case cases[] = {
      {"upload", 5, "upload", "/a.txt", 0, 1, Event::EV_MODIFY, "add upload event '/a.txt'\n"},
      {"remove of a folder", 5, "remove", "/d", 1, 1, Event::EV_REMOVE, "add remove event '/d'\n"},
      {"another type", 5, "rename", "/a.txt", 0, 0, Event::EV_EMPTY, ""},
      {"paused session", 6, "upload", "/p.txt", 0, 1, Event::EV_MODIFY, "add upload event '/p.txt'\n"},
      {"unregistered session", 9, "upload", "/a.txt", 0, 0, Event::EV_EMPTY,
       "invalid session id 9\n"},
      {"parent step", 5, "upload", "/../x", 0, 0, Event::EV_EMPTY,
       "invalid event path '/../x' is dropped\n"},
      {"backslash", 5, "remove", "/a\\b", 0, 0, Event::EV_EMPTY,
       "invalid event path '/a\\b' is dropped\n"},
      {"control character, logged as '?'", 5, "upload", "/a\nb", 0, 0, Event::EV_EMPTY,
       "invalid event path '/a?b' is dropped\n"},
      {"relative", 5, "upload", "a.txt", 0, 0, Event::EV_EMPTY,
       "invalid event path 'a.txt' is dropped\n"},
  };
  // Plays the worker that pulls events and reports them done, as the fixture runs none.
  HandTask taker;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "invalid " with its space covers both the bad session and the bad path. The count is taken
    // before and after because LogHas alone could be satisfied by a line from an earlier case.
    const size_t lines_before = LogCount("add upload event") + LogCount("add remove event") +
                                LogCount("invalid ");
    PObject r = Req("add_event");
    r["session_id"] = static_cast<PObject::integer_type>(c.sess);
    r["type"] = c.type;
    r["path"] = c.path;
    r["is_dir"] = static_cast<PObject::integer_type>(c.is_dir);
    // The reply is "ok" for dropped events too; the queue and the log show what happened.
    EXPECT_EQ("{\"ack\": \"ok\"}", Text(Ask(r)));
    EXPECT_EQ(c.queued, EventManager::getInstance().GetAllPendingEventCount(c.sess));
    const size_t lines_after = LogCount("add upload event") + LogCount("add remove event") +
                               LogCount("invalid ");
    if (*c.log) {
      EXPECT_TRUE(LogHas(c.log));
      EXPECT_EQ(lines_before + 1, lines_after);
    } else {
      EXPECT_EQ(lines_before, lines_after);
    }
    if (c.queued == 0) continue;
    Event e;
    // Pulling is repeated until it returns 0, which means that `e` was filled.
    ASSERT_TRUE(SpinUntil([&] { return EventManager::getInstance().PullEvent(&taker, e) == 0; }));
    EXPECT_EQ(c.event_type, e.m_type);
    EXPECT_EQ(c.path, U(e.m_path));
    EXPECT_EQ(c.sess, e.m_sess_id);
    EXPECT_EQ(c.is_dir != 0, e.isDir());
    EXPECT_TRUE(e.isLocalEvent());
    // Finishing the event brings the session's count back to 0. Without it, the next case for
    // session 5 could find a leftover on top of its own event.
    EventManager::getInstance().DoneEvent(&taker, e);
    EXPECT_EQ(0u, EventManager::getInstance().GetAllPendingEventCount(c.sess));
  }
}

}  // namespace
}  // namespace linktest
