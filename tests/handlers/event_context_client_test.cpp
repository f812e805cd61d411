// The context's protocol client against the NAS simulator: requests go over the context's
// connection, and a received body lands in the session's working directory.
#include <gtest/gtest.h>

#include <string>

#include "../win32_files/drive_fixture.h"
#include "event-context.h"
#include "nas_sim.h"
#include "proto-client.h"
#include "proto-common.h"

namespace {

const char kSession[] = "sess-ctx-51";

class ContextClientTest : public DriveTest {};

TEST_F(ContextClientTest, ReceivedBodiesLandInTheWorkingDirectory) {
  NasSim sim;
  ASSERT_TRUE(sim.Start()) << sim.error();
  Json::Value sessions(Json::arrayValue);
  sessions.append(kSession);
  ASSERT_TRUE(sim.Model(NasSim::Obj({{"sessions", sessions}})));
  Json::Value body(Json::objectValue);
  body["$binary"] = "68656c6c6f";  // "hello"
  Json::Value reply(Json::objectValue);
  reply["alive"] = 30;
  reply["file"]["data"] = body;
  // The reply is scripted for the same command the client sends below. Its "$binary" value is the
  // body in hex, which reaches the client as a file instead of as text.
  ASSERT_TRUE(sim.Script(SCMD_SHARE_LINK, NasSim::Obj({{"reply", reply}})));

  MakeDir("sync/.KestrovaWorkingDirectory");
  Registry::Entry entry;
  entry.local_path = "C:/sync";
  entry.config_path = "C:/conf";
  ConnectionInfo info;
  info.conn_id = 77;
  info.server_ip = "127.0.0.1";
  // The port is read from the running simulator, so Start() has to come first.
  info.server_port = sim.port();
  info.session = kSession;
  info.version_info.build_number = 3400;
  info.use_ssl = false;
  Connection connection(info, nullptr, nullptr);

  EventContext context;
  Event e;
  e.m_type = Event::EV_MODIFY;
  e.m_path = "/a.txt";
  context.SetEvent(e);
  context.SetEntry(entry);
  context.SetConnection(connection);
  // Derives the working directory from the event and entry set above, so it must run before the
  // client is used.
  context.Update();

  ProtocolClient client = context.GetProtocolClient();
  PObject request;
  InitRequest(request, "get_link");
  request["session"] = kSession;
  PObject response;
  ASSERT_EQ(0, client.Request(SCMD_SHARE_LINK, request, response, 30));
  // A received binary value holds the path of the file its bytes were written to, not the bytes.
  const std::string got = response["file"]["data"].asBinary().path.c_str_utf8();
  const std::string folder = context.GetWorkingDirectory().c_str_utf8();
  // Position 0 means the path begins with the working directory. The next check asks for more than
  // a separator after it, so that a file name is left to cut out.
  ASSERT_EQ(0u, got.find(folder)) << got;
  ASSERT_GT(got.size(), folder.size() + 1);
  const std::string name = got.substr(folder.size() + 1);
  // Reads the file through the host path, independently of the client, to prove that the bytes
  // arrived.
  EXPECT_EQ("hello", ReadHost("sync/.KestrovaWorkingDirectory/" + name));
  // The request went over the context's connection: its pool now holds the open channel.
  EXPECT_TRUE(context.GetConnection().isConnected2());
}

}  // namespace
