// One request and its reply over a channel of a connection's pool. Before the request the
// client makes the channel usable: a closed or idle-too-long slot is reopened by the
// connection's route, secured when the connection uses SSL and introduced with "connect";
// after the reply the server's keep-alive time is recorded and the slot returned.
#pragma once
#include <cstdint>
#include <string>

#include "channel.h"
#include "connection-info.h"
#include "connection-tls.h"
#include "connection.h"
#include "pobject.h"
#include "ustring.h"

class PStream;

class ProtocolClient {
 public:
  ProtocolClient(PStream* stream, Connection& connection);

  // The same flag word for sending and receiving; non-zero aborts.
  void SetAbortFlag(const int* flag);
  void SetSendAbortFlag(const int* flag);
  void SetReceiveLocation(const ustring& folder);

  // 0 with the reply in `response`, or a negative error code. `timeout` is the seconds
  // each wait for reply data may take.
  int Request(uint8_t command, const PObject& request, PObject& response, int timeout);

  int ReopenChannel(Channel& ch);
  int Connect(Channel& ch);
  int Send(Channel& ch, uint8_t command, const PObject& request, PObject& response, int timeout);
  int ConvertStreamErrorToErrorCode(int stream_code);

 private:
  PStream* stream;
  Connection connection;
  const int* send_abort_flag;
  const int* recv_abort_flag;
  ustring default_receive_location;
};

// ConvertToVerifiedSSLChannel and PinnedCertificateOf: connection-tls.h (lib_proto).
