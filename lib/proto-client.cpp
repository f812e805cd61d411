/*
 * Runs the client's side of exchanges with the NAS, in two forms. Download and share link check
 * their request object and pass it to RunProtocol, which sends a header and the object and then
 * receives until a real reply comes. The connection test and the user check send a header followed
 * by numbered sections, and must flush the channel before an answer can be expected. In the
 * section form a reader's success is a positive length and a writer's is 0, so the two are tested
 * differently.
 */
#include "proto-client.h"

#include "log.h"
#include "proto-error.h"
#include "proto-step.h"
#include "stream.h"
#include "utility.h"

namespace {

const ustring& Component() {
  static const ustring c("proto_client_debug");
  return c;
}

// Asked before toString, so that the text of a whole object is built only when it will be logged.
bool DebugOn() { return TLOG_ENABLED(DEBUG, Component()); }

bool IsKeepAlive(const PObject& reply) {
  const PObject& type = reply["type"];
  // A reply whose "type" is missing or is not a string counts as a real reply and ends the wait.
  return type.isString() && type.asString() == ustring("keep_alive");
}

bool HasAuthentication(const PObject& request) {
  // A session alone is enough; without one, both the user name and the password must be there.
  // Only their presence is tested, so an empty value passes.
  return request.hasMember("session") ||
         (request.hasMember("username") && request.hasMember("password"));
}

}  // namespace

void InitRequest(PObject& request, const std::string& action) {
  PObject agent;
  agent["platform"] = "Windows";
  PObject& version = agent["version"];
  version["major"] = static_cast<PObject::integer_type>(PROTO_AGENT_MAJOR);
  version["minor"] = static_cast<PObject::integer_type>(PROTO_AGENT_MINOR);
  version["build"] = static_cast<PObject::integer_type>(PROTO_AGENT_BUILD);
  request["_action"] = ustring(action);
  request["_agent"] = agent;
}

int RunProtocol(Channel& ch, PStream& stream, unsigned char cmd, const PObject& request,
                PObject& response) {
  int r = ProtoWriteHeader(ch, 0, cmd);
  if (r != 0) {
    TLOG(ERR, Component(), "RunProtocol: %s\n", GetErrorString(r));
    return r;
  }
  // The text form writes secret members ("password", "session", ...) as "***".
  if (DebugOn()) TLOG(DEBUG, Component(), "<<< %s\n", request.toString().c_str_utf8());
  r = stream.Send(ch, request);
  if (r != 0) {
    TLOG(ERR, Component(), "RunProtocol: stream: Error code %d\n", r);
    // The stream's own code goes to the log only. Callers see ERR_IO for a failed send or receive,
    // while a header error above reaches them unchanged.
    return ERR_IO;
  }
  for (;;) {
    // The stream merges into a map it is given, so each object goes into a cleared
    // value: the real reply must not keep a keep-alive's "type".
    response.clear();
    r = stream.Recv(ch, response, PROTO_REPLY_LIMITS);
    if (r != 0) {
      TLOG(ERR, Component(), "RunProtocol: stream: Error code %d\n", r);
      return ERR_IO;
    }
    if (!IsKeepAlive(response)) break;
    TLOG(DEBUG, Component(), "Get channel keepalive message.\n");
  }
  if (DebugOn()) TLOG(DEBUG, Component(), ">>> %s\n", response.toString().c_str_utf8());
  return 0;
}

// Only sends: `pkt_len` goes into the header as given, not worked out from the session, and the
// reply is left for the caller to read.
int ProtoWriteBasicRequest(Channel& ch, unsigned char type, unsigned short pkt_len,
                           const ustring& session) {
  RETURN_ON_ERROR(ProtoWriteHeader(ch, pkt_len, type),
                  "WriteBasicRequest: Failed to send header. %s\n");
  RETURN_ON_ERROR(ProtoWriteSection(ch, SPROTO_ID_SESSION, session),
                  "WriteBasicdRequest: Failed to send session info. %s\n");
  RETURN_ON_ERROR(ch.FlushWrite(0), "WriteBasicRequest: Failed to send data. %s\n");
  return 0;
}

int ProtoReadResponse(Channel& ch, unsigned char exp_cmd, int& rsp) {
  unsigned short len = 0;
  unsigned char cmd = 0, version = 0;
  int r = ProtoReadHeader(ch, len, cmd, version);
  if (r != 0) {
    TLOG(ERR, Component(), "ReadResponse: Bad header\n");
    return r;
  }
  // The reply must repeat the command of the request. On a mismatch the rest of the reply stays
  // unread on the channel.
  if (cmd != exp_cmd) {
    TLOG(ERR, Component(), "ReadResponse: Bad response. Expect command (%d) but got (%d)\n",
         exp_cmd, cmd);
    return ERR_PROTO;
  }
  uint8_t res = 0;
  r = ProtoReadSection(ch, SPROTO_ID_RES, res);
  // On success the reader gives 2, one byte of id and one of value, so only a negative number is
  // an error.
  if (r < 0) {
    TLOG(ERR, Component(), "ReadResponse: Bad section [%s]\n", GetErrorString(r));
    return r;
  }
  // The return value 0 says that a code was read, not that the server agreed; callers must still
  // look at `rsp`.
  rsp = res;
  return 0;
}

int ProtoTestConnection(Channel& ch, int& version, ustring& serial, ustring& servID) {
  int r = ProtoWriteHeader(ch, 0, SCMD_TEST_CONN);
  if (r == 0) r = ch.FlushWrite(0);
  int rsp = 0;
  if (r == 0) r = ProtoReadResponse(ch, SCMD_TEST_CONN, rsp);
  if (r != 0) {
    TLOG(ERR, Component(), "TestConnection: %s\n", GetErrorString(r));
    return r;
  }
  // The three sections below are read only after an OK, in the order version, serial number,
  // server id.
  if (rsp != SPROTO_RES_OK) return ProtoResp2ErrorCode(rsp);

  uint8_t ver = 0;
  // Locals take the values first, so that a failure at the last section does not leave the caller
  // with half an answer.
  ustring ser, id;
  r = ProtoReadSection(ch, SPROTO_ID_PROTO_VERSION, ver);
  if (r >= 0) r = ProtoReadSection(ch, SPROTO_ID_SERIAL_NUMBER, ser);
  if (r >= 0) r = ProtoReadSection(ch, SPROTO_ID_SERVER_ID, id);
  if (r < 0) {
    TLOG(ERR, Component(), "TestConnection: %s\n", GetErrorString(r));
    return r;
  }
  version = ver;
  serial = ser;
  servID = id;
  return 0;
}

int ProtoWriteCheckUser(Channel& ch, const ustring& username, const ustring& password) {
  // A password that cannot be scrambled is not sent at all (as an empty one the NAS would
  // answer "wrong password"): -3 before the header goes out.
  std::string scrambled;
  // The result serves only as a test here; ProtoWriteEncSection scrambles the password again when
  // it writes it.
  if (!SyncPassEnc(std::string(password.c_str_utf8(), password.length()), scrambled)) {
    TLOG(ERR, Component(), "WriteCheckUser: the password cannot be scrambled\n");
    return ERR_SYS;
  }
  RETURN_ON_ERROR(ProtoWriteHeader(ch, 0, SCMD_USER_CHECK),
                  "WriteCheckUser: Failed to send header. %s\n");
  RETURN_ON_ERROR(ProtoWriteSection(ch, SPROTO_ID_USER, username),
                  "WriteCheckUser: Failed to send username. %s\n");
  RETURN_ON_ERROR(ProtoWriteEncSection(ch, SPROTO_ID_PASSWD, password),
                  "WriteCheckUser: Failed to send password. %s\n");
  RETURN_ON_ERROR(ch.FlushWrite(0), "WriteCheckUser: Failed to send data. %s\n");
  return 0;
}

int ProtoDownload(Channel& ch, PStream& stream, const PObject& request, PObject& response) {
  if (!HasAuthentication(request)) {
    TLOG(ERR, Component(), "ProtoDownload: miss auth information.\n");
    return -1;
  }
  if (!request.hasMember("target_sync_id")) {
    TLOG(ERR, Component(), "ProtoDonwload: missing target_sync_id.\n");
    return -1;
  }
  // A missing view id is only logged and the request still goes out, unlike the two checks above.
  if (!request.hasMember("view_id")) TLOG(ERR, Component(), "ProtoDownload: miss view_id.\n");
  return RunProtocol(ch, stream, SCMD_EVT_SEND_2, request, response);
}

int ProtoShareLink(Channel& ch, PStream& stream, const PObject& request, PObject& response) {
  // Both checks in this function only log; the request is sent in either case.
  if (!HasAuthentication(request))
    TLOG(ERR, Component(), "ProtoShareLink: miss auth information.\n");
  if (!request.hasMember("view_id")) TLOG(ERR, Component(), "ProtoShareLink: miss view_id\n");
  return RunProtocol(ch, stream, SCMD_SHARE_LINK, request, response);
}
