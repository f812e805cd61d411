// The tray's listener: the port search, the routing of each message to its signal (queued
// to the receiver's thread), refusal of messages without the notice token or beyond the
// limits, and the stop and restart paths.
#include <QThread>
#include <QTimer>
#include <atomic>
#include <functional>
#include <thread>

#include "daemon-request.h"
#include "fake_dravik.h"
#include "message-handler.h"
#include "uilink_support.h"

namespace {

using fakedravik::SendRaw;
using fakedravik::SendToListener;
using fakedravik::Value;

const char kHandler[] = "ui-client2/message-handler.cpp";

// What the three signals delivered, in arrival order, and whether each came on the thread
// of the receiver (the test's main thread).
struct Seen {
  // Labels from all three signals share this one list, so order across signals can be checked; the
  // vectors below hold only the payloads.
  std::vector<std::string> order;
  std::vector<int> ports;
  std::vector<PObject> notices;
  std::vector<PObject> commands;
  // Once set it stays set, so a single slot run on a wrong thread shows at the end of the test.
  bool off_thread = false;
};

// Fixture for tests that talk to a MessageHandler over loopback. The slots write into seen only
// while the test runs the event loop, so a test must pump before it looks at what arrived.
class Listener : public uilink::LinkTest {
 protected:
  // Passing receiver as the context object makes Qt queue a signal emitted on another thread to
  // the receiver's own thread. Call it once per handler: a second call would connect again and
  // record each message twice.
  void Watch(MessageHandler& h) {
    QObject::connect(&h, &MessageHandler::sigSetDaemonPort_StartToDaemonManager, &receiver,
                     [this](int p) {
                       note("port");
                       seen.ports.push_back(p);
                     });
    QObject::connect(&h, &MessageHandler::sigHandleDaemonNotify_StartToDaemonManager, &receiver,
                     [this](PObject o) {
                       note("notice");
                       seen.notices.push_back(o);
                     });
    QObject::connect(&h, &MessageHandler::sigCommandDownloadManager_StartToDownloadManager,
                     &receiver, [this](PObject o) {
                       note("command");
                       seen.commands.push_back(o);
                     });
  }
  void note(const char* what) {
    if (QThread::currentThread() != receiver.thread()) seen.off_thread = true;
    seen.order.push_back(what);
  }
  // Runs the event loop until `done` holds or the time is up.
  bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 15000) {
    // The qualified name is needed, since a plain PumpUntil here would call this member again
    // without end.
    return uilink::PumpUntil(done, timeout_ms);
  }
  // Hands over the accepted token. Tests that need a missing or wrong one call SendToListener or
  // SendRaw themselves.
  bool Send(int port, const Value& v) { return SendToListener(port, v, uiNoticeToken()); }
  // Sends a marker notice and waits for it: everything sent before it has been handled.
  void Drain(int port) {
    // Counting from here keeps notices that were already recorded from ending the wait. The
    // ASSERTs below leave only Drain, not the calling test, which carries on after a failure.
    size_t before = seen.notices.size();
    ASSERT_TRUE(Send(port, Value::Of({{"notify", "marker"}})));
    ASSERT_TRUE(PumpUntil([&] { return seen.notices.size() > before; }));
    // The wait ends at the first new notice. If a message that should have been dropped came
    // through as a notice ahead of the marker, it would be last here and fail the check.
    ASSERT_EQ(seen.notices.back()[ustring("notify")].asString(), ustring("marker"));
  }

  QObject receiver;
  Seen seen;
};

TEST_F(Listener, TheSearchSkipsATakenBasePortAndASecondListenChangesNothing) {
  // Two neighbouring ports are needed: base is occupied below and base + 1 has to be free for the
  // search to land on it.
  const int base = uilink::FreePortPair();
  ASSERT_GT(base, 0);
  int taken = testsupport::BindLoopback(base);
  ASSERT_GE(taken, 0);
  MessageHandler h(base);
  // The constructor only records the port. Nothing is bound before listen, so the occupied base is
  // still reported here.
  EXPECT_EQ(h.port(), base);
  ASSERT_EQ(h.listen(), 0);
  EXPECT_EQ(h.port(), base + 1);
  // A listen on a running handler counts as success: it returns 0, keeps the port and leaves only
  // the log line checked below.
  EXPECT_EQ(h.listen(), 0);
  EXPECT_EQ(h.port(), base + 1);
  EXPECT_TRUE(Logged(kHandler, "[ERROR]", "Listen thread already running\n", "already running"));
  const std::string b = std::to_string(base), n = std::to_string(base + 1);
  EXPECT_TRUE(Logged(kHandler, "[INFO]", "Original listen port: " + b + "\n", "Original listen"));
  EXPECT_TRUE(Logged(kHandler, "[INFO]", "Try to bind port: " + b + "\n", "Try to bind"));
  EXPECT_TRUE(Logged(kHandler, "[INFO]", "Bind port " + b + " failed, try next one\n",
                     "failed, try next one"));
  EXPECT_TRUE(Logged(kHandler, "[INFO]", "Bind port " + n + " success\n", "success\\n"));
  // It listens there.
  int c = testsupport::ConnectLoopback(h.port());
  EXPECT_GE(c, 0);
  if (c >= 0) ::close(c);
  h.stop();
  ::close(taken);
}

TEST_F(Listener, EachMessageGoesToItsSignalOnTheReceiversThread) {
  MessageHandler h(uilink::FreePortPair());
  Watch(h);
  ASSERT_EQ(h.listen(), 0);
  struct Case {
    const char* name;
    Value message;
    const char* signal;
  };
  // The cases pin the order of choice: daemon_port first, then action, and a notice for the rest.
  // The first message holds both daemon_port 5000 and an action and must still come out as a port;
  // a map with neither key is a notice.
  const Case cases[] = {
      {"port wins over action",
       Value::Of({{"daemon_port", 5000}, {"action", "list_version"}, {"path", "C:\\a"}}), "port"},
      {"port not a number", Value::Of({{"daemon_port", "5001"}}), "port"},
      {"share link", Value::Of({{"action", "share_link"}, {"path", "C:\\docs\\a.txt"}}),
       "command"},
      {"recent file", Value::Of({{"notify", "recent_file"}, {"session_id", 3}, {"path", "/a"}}),
       "notice"},
      {"empty map", Value::Map(), "notice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each message is awaited before the next is sent, so the last label belongs to this case and
    // the indexes used after the loop follow the order of the table.
    const size_t before = seen.order.size();
    ASSERT_TRUE(Send(h.port(), c.message));
    ASSERT_TRUE(PumpUntil([&] { return seen.order.size() > before; }));
    EXPECT_EQ(seen.order.back(), c.signal);
  }
  EXPECT_EQ(seen.order.size(), 5u);
  EXPECT_FALSE(seen.off_thread);
  ASSERT_EQ(seen.ports.size(), 2u);
  EXPECT_EQ(seen.ports[0], 5000);
  // A daemon_port that is no number is not ignored: the string "5001" still raises the port
  // signal, with 0 as its value.
  EXPECT_EQ(seen.ports[1], 0);
  ASSERT_EQ(seen.commands.size(), 1u);
  EXPECT_EQ(seen.commands[0][ustring("action")].asString(), ustring("share_link"));
  EXPECT_EQ(seen.commands[0][ustring("path")].asString(), ustring("C:\\docs\\a.txt"));
  ASSERT_EQ(seen.notices.size(), 2u);
  EXPECT_EQ(seen.notices[0][ustring("notify")].asString(), ustring("recent_file"));
  EXPECT_EQ(seen.notices[0][ustring("session_id")].asInteger(), 3u);
  // The token is gone before anything is routed; the empty map stays empty.
  for (const PObject& o : seen.commands) EXPECT_FALSE(o.hasMember(ustring("notice_token")));
  for (const PObject& o : seen.notices) EXPECT_FALSE(o.hasMember(ustring("notice_token")));
  EXPECT_TRUE(seen.notices[1].asMap().empty());
  EXPECT_EQ(Log().find(uiNoticeToken()), std::string::npos);
  h.stop();
}

TEST_F(Listener, ASilentConnectionIsLoggedAndEmitsNothing) {
  MessageHandler h(uilink::FreePortPair());
  Watch(h);
  ASSERT_EQ(h.listen(), 0);
  // The connection is opened and closed without a byte sent, so the handler's read fails and there
  // is no message to route.
  int c = testsupport::ConnectLoopback(h.port());
  ASSERT_GE(c, 0);
  ::close(c);
  Drain(h.port());
  EXPECT_EQ(seen.order.size(), 1u);  // the marker only
  const std::string log = Log();
  EXPECT_EQ(testsupport::Count(log, "Failed to recieve message from channel for sock "), 1u)
      << log;
  h.stop();
}

TEST_F(Listener, MessagesWithoutTheNoticeTokenAreDropped) {
  MessageHandler h(uilink::FreePortPair());
  Watch(h);
  ASSERT_EQ(h.listen(), 0);
  const Value notice = Value::Of({{"notify", "error"}, {"error_type", 5}, {"session_id", 1}});
  struct Case {
    const char* name;
    Value message;
  };
  // The copies are taken before any token is added, so notice itself stays without one and serves
  // as the "missing" case.
  Value wrong = notice, numeric = notice, ipc_only = notice, both_wrong = notice;
  wrong["notice_token"] = "00112233445566778899aabbccddeeff";
  numeric["notice_token"] = 12345;
  // The request token is tried under its own name and, in the next line, under the notice token's
  // name. Neither may pass, as the two tokens are not interchangeable.
  ipc_only["ipc_token"] = uiIpcToken();
  both_wrong["notice_token"] = uiIpcToken();
  const Case cases[] = {{"missing", notice},
                        {"wrong", wrong},
                        {"numeric", numeric},
                        {"the request token only", ipc_only},
                        {"the request token as notice token", both_wrong},
                        {"a port report", Value::Of({{"daemon_port", 4000}})},
                        {"a command", Value::Of({{"action", "share_link"}, {"path", "x"}})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes around Send, which would supply the right token.
    ASSERT_TRUE(SendToListener(h.port(), c.message, ""));
  }
  Drain(h.port());
  EXPECT_EQ(seen.order.size(), 1u);
  const std::string log = Log();
  // One refusal for each of the seven cases; the marker sent by Drain carries the right token and
  // adds none.
  EXPECT_EQ(testsupport::Count(log, "message without the right notice_token refused"), 7u) << log;
  // Neither the two real tokens nor the wrong one that was offered may be written to the log, even
  // when a message is refused.
  EXPECT_EQ(log.find(uiNoticeToken()), std::string::npos);
  EXPECT_EQ(log.find(uiIpcToken()), std::string::npos);
  EXPECT_EQ(log.find("00112233445566778899aabbccddeeff"), std::string::npos);
  h.stop();
}

TEST_F(Listener, OversizedAndStalledMessagesAreDroppedAndTheNextIsServed) {
  MessageHandler h(uilink::FreePortPair());
  Watch(h);
  ASSERT_EQ(h.listen(), 0);

  // 2 MiB in 36 strings of 60000 bytes, the token at the end.
  Value big = Value::Of({{"notify", "recent_file"}});
  // 36 times 60000 is 2160000 bytes, just above the 2097152 of 2 MiB, which the ASSERT below
  // confirms for the encoded form.
  for (int i = 0; i < 36; ++i) big["k" + std::to_string(i)] = std::string(60000, 'x');
  big["zz_notice_token"] = uiNoticeToken();
  std::string bytes = fakedravik::Encode(big);
  ASSERT_GT(bytes.size(), 2u << 20);
  // A thread of its own leaves the main thread free to pump in Drain while the large message is
  // still being written. It uses h and bytes by reference, so it must be joined before either goes
  // away.
  std::thread writer([&] { SendRaw(h.port(), bytes); });
  Drain(h.port());
  writer.join();
  EXPECT_EQ(seen.order.size(), 1u);

  // A map begun and never finished, and eight callers that send nothing: the next message
  // is served at once, and each of them is dropped at its own deadline.
  std::vector<int> stalled;
  for (int i = 0; i < 9; ++i) stalled.push_back(testsupport::ConnectLoopback(h.port()));
  for (int s : stalled) ASSERT_GE(s, 0);
  const std::string head = fakedravik::Encode(Value::Of({{"notify", "x"}}));
  // Leaving off the last byte keeps the map incomplete, so the handler has to go on waiting for
  // the rest.
  ASSERT_TRUE(fakedravik::WriteAll(stalled[0], head.substr(0, head.size() - 1)));
  const int64_t start = testsupport::NowMs();
  Drain(h.port());
  // The bound is far below the 5000 ms deadline, so the marker cannot have waited for even one
  // stalled caller to time out.
  EXPECT_LT(testsupport::NowMs() - start, 1000);
  for (int s : stalled) {
    // 8000 ms leaves three seconds beyond the deadline for the handler to close the socket.
    EXPECT_TRUE(testsupport::ClosedByPeer(s, 8000));
    ::close(s);
  }
  EXPECT_EQ(seen.order.size(), 2u);
  const std::string log = Log();
  // Ten failures are the oversized message plus the nine stalled connections. The deadline text
  // below counts nine, because the oversized one is dropped for its size and not for time.
  EXPECT_EQ(testsupport::Count(log, "Failed to recieve message from channel for sock "), 10u)
      << log;
  EXPECT_EQ(testsupport::Count(log, "request not complete within 5000 ms"), 9u) << log;
  h.stop();
}

TEST_F(Listener, StopWithoutListenOnlyLogsAndListenAfterStopServesAgain) {
  MessageHandler h(uilink::FreePortPair());
  Watch(h);
  h.stop();
  h.stop();
  std::string log = Log();
  // Two stops write two lines each. The counts of the two texts below add up to the same four, so
  // stop logs nothing else from this source when no listener runs.
  EXPECT_EQ(testsupport::Count(log, "../ui-client2/message-handler("), 4u) << log;
  EXPECT_EQ(testsupport::Count(log, "): Stop loop\n"), 2u);
  EXPECT_EQ(testsupport::Count(log, "): Exit message mgr main loop\n"), 2u);

  ASSERT_EQ(h.listen(), 0);
  const int first = h.port();
  Drain(h.port());
  h.stop();
  EXPECT_TRUE(Logged(kHandler, "[INFO]", "Close main socket\n", "Close main socket"));
  ASSERT_EQ(h.listen(), 0);
  // The new search may settle on a higher port than before, so only the lower bound is fixed and
  // Drain asks for the port again.
  EXPECT_GE(h.port(), first);
  Drain(h.port());
  // One marker from each run: the signal connections made by Watch outlive a stop and need no
  // renewal.
  EXPECT_EQ(seen.notices.size(), 2u);
  h.stop();
  h.stop();
}

TEST_F(Listener, ListenAndStopFromTwoThreadsKeepOneListenerAtMost) {
  MessageHandler h(uilink::FreePortPair());
  std::atomic<int> bad{0};
  // Both threads share one handler. A listen that finds the other thread's listener running also
  // returns 0, so all six calls are expected to succeed, however the threads interleave.
  auto churn = [&] {
    for (int i = 0; i < 3; ++i) {
      if (h.listen() != 0) ++bad;
      h.stop();
    }
  };
  std::thread a(churn), b(churn);
  a.join();
  b.join();
  EXPECT_EQ(bad.load(), 0);
  // Stopped at the end, and it starts again cleanly.
  Watch(h);
  ASSERT_EQ(h.listen(), 0);
  Drain(h.port());
  h.stop();
}

TEST_F(Listener, NoFreePortGivesUpAfterItsAttempts) {
  // When another process holds it, it is taken all the same.
  int taken = testsupport::BindLoopback(65535);
  MessageHandler h(65535);
  std::vector<int> pauses;
  // Replaces the real wait between attempts, so the test records the pauses and does not spend
  // nine seconds in them.
  h.setRetryPause([&](int ms) { pauses.push_back(ms); });
  EXPECT_EQ(h.listen(), -1);
  // No pause follows the last failure, so ten attempts give nine entries of 1000 ms.
  EXPECT_EQ(pauses, std::vector<int>(MessageHandler::kListenAttempts - 1, 1000));
  const std::string log = Log();
  // Every attempt starts again at 65535, fails there and runs past the range at once, which gives
  // one such line per attempt.
  EXPECT_EQ(testsupport::Count(log, "): Port number exceeds 65536\n"),
            static_cast<size_t>(MessageHandler::kListenAttempts));
  EXPECT_EQ(testsupport::Count(log, "): find available port failed, try again\n"),
            static_cast<size_t>(MessageHandler::kListenAttempts));
  EXPECT_EQ(testsupport::Count(log, "no listening socket after 10 attempts"), 1u) << log;
  EXPECT_EQ(h.port(), 65535);
  // Stopped again: stop only logs, and a later listen tries afresh.
  h.stop();
  // No socket was ever kept, so stop has none to close and does not log the line.
  EXPECT_EQ(testsupport::Count(Log(), "Close main socket"), 0u);
  pauses.clear();
  EXPECT_EQ(h.listen(), -1);
  // Nine pauses again show that the attempt count starts over with each listen.
  EXPECT_EQ(pauses.size(), static_cast<size_t>(MessageHandler::kListenAttempts - 1));
  if (taken >= 0) ::close(taken);
}

}  // namespace
