// The request envelope of the NAS protocol, the request-and-reply exchange, and the
// requests that the UI and the daemon share (test connection, check user, download,
// share link).
#pragma once
#include <string>

#include "channel.h"
#include "pobject.h"
#include "proto-common.h"
#include "tessary-version.h"
#include "ustring.h"

class PStream;

// The client version every request carries in "_agent".
static const unsigned int PROTO_AGENT_MAJOR = TESSARY_VERSION_MAJOR;
static const unsigned int PROTO_AGENT_MINOR = TESSARY_VERSION_MINOR;
static const unsigned int PROTO_AGENT_BUILD = TESSARY_VERSION_BUILD;

// Sets "_action" and "_agent" on the request map; its other members stay.
void InitRequest(PObject& request, const std::string& action);

// Writes the header and the request, then receives into `response` until a reply that
// is not a keep-alive has come. 0, the header writer's code, or -2 for a failed send or
// receive. The reply's "error" member is not looked at.
int RunProtocol(Channel& ch, PStream& stream, unsigned char cmd, const PObject& request,
                PObject& response);

int ProtoWriteBasicRequest(Channel& ch, unsigned char type, unsigned short pkt_len,
                           const ustring& session);
// Reads a section reply's header and result section; `rsp` is the server's code.
int ProtoReadResponse(Channel& ch, unsigned char exp_cmd, int& rsp);

// The outputs are set only when the call returns 0.
int ProtoTestConnection(Channel& ch, int& version, ustring& serial, ustring& servID);
int ProtoWriteCheckUser(Channel& ch, const ustring& username, const ustring& password);
// -1 without sending when the request lacks its authentication or "target_sync_id".
int ProtoDownload(Channel& ch, PStream& stream, const PObject& request, PObject& response);
int ProtoShareLink(Channel& ch, PStream& stream, const PObject& request, PObject& response);
