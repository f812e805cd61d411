// Writes one PObject to a Channel and reads one back in the compact tagged big-endian
// encoding of the system. Binary values stream straight from and into local files.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "channel.h"
#include "pobject.h"
#include "ustring.h"

class PStream {
 public:
  // The stream's own result codes; callers map them onto the shared error codes.
  enum {
    ERR_OK = 0,
    ERR_SYS = -1,
    ERR_IO = -2,
    ERR_TIMEOUT = -3,
    ERR_DISKFULL = -4,
    ERR_STREAM = -5,
    ERR_INPUT = -6,
    ERR_FBIG = -7,
  };

  enum {
    TAG_NULL = 0x00,
    TAG_INTEGER = 0x01,
    TAG_STRING = 0x10,
    TAG_BINARY = 0x30,
    TAG_END = 0x40,
    TAG_ARRAY = 0x41,
    TAG_MAP = 0x42,
  };

  static constexpr size_t kMaxStringLength = 65535;
  // Containers nested deeper than this in received input are refused.
  static constexpr size_t kMaxDepth = 64;
  static constexpr size_t kBufferSize = 81920;
  static constexpr uint64_t kProgressStep = 104857600;  // 100 MiB between progress lines

  // The budget of one received message; beyond any of its bounds Recv gives ERR_STREAM.
  // `bytes` counts the encoding without the contents of binary values (those go straight
  // to files); `values` counts every value read, elements and members alike; `binaries`
  // the binary values (each one makes or opens a file).
  struct Limits {
    uint64_t bytes;
    uint64_t values;
    uint64_t binaries;
  };
  static constexpr Limits kUnlimited = {UINT64_MAX, UINT64_MAX, UINT64_MAX};

  // Counts the bytes of a file being sent and publishes them as the stream's progress.
  class SendFileWriteProgressReporter : public Channel::WriterProgressReporter {
   public:
    SendFileWriteProgressReporter(PStream* s, const ustring& p, uint64_t len)
        : stream(s), path(p), length(len) {}
    void Report(uint64_t n) override;

   protected:
    PStream* stream;
    ustring path;
    uint64_t length;
  };

  PStream();
  ~PStream();

  // 0 or a negative code above. The history and the progress are cleared afterwards.
  int Send(Channel& c, const PObject& o);
  // Reads one value into `o`, reusing what it holds when the types match (a map keeps
  // its other members, an array its elements, a binary value its target path and offset).
  // A failed receive removes the files it created in the default folder before it returns
  // (a file at a path the value named stays, with the value's offset telling how much of it
  // arrived, so the transfer can be resumed).
  int Recv(Channel& c, PObject& o, const Limits& limits);
  // Without a budget: for peers that are trusted as much as the process itself.
  int Recv(Channel& c, PObject& o) { return Recv(c, o, kUnlimited); }
  // Hands each element of the array that is the top-level member `key` to `sink` as soon
  // as it is read, instead of keeping it in the value (the array stays empty), so that a
  // long list is never held whole. An element's bytes count against the budget; its values
  // only while it is read, since the message no longer holds them once the sink has it. A
  // null sink sets none.
  typedef std::function<void(PObject& element)> ElementSink;
  void SetElementSink(const ustring& key, ElementSink sink);
  // The bytes of the encoding that the running (or the last) receive has read.
  uint64_t ReceivedBytes() const { return used_bytes; }
  // Folder for received binary values that have no target path.
  void SetDefaultRecvLocation(const ustring& folder);
  // May be called from another thread while a transfer runs: the member path of the binary
  // value being moved (empty when none has begun), its bytes so far and its size.
  void GetStatus(ustring& item, uint64_t& sent, uint64_t& size);
  static void GetVersion(unsigned& major, unsigned& minor, unsigned& mini);

 protected:
  int SendNull(Channel& c);
  int SendObject(Channel& c, const PObject& o);
  int Send(Channel& c, const PObject::array_type& a);
  int Send(Channel& c, const PObject::map_type& m);
  int Send(Channel& c, const PObject::string_type& s);
  int Send(Channel& c, const PObject::binary_type& b);
  // A file that fits beside the buffered bytes: read and written into the buffer, so the
  // message leaves in one write. `kSmallFileLimit` is the stream's write buffer.
  static constexpr size_t kSmallFileLimit = 8192;
  int WriteSmallFile(Channel& c, HANDLE h, const PObject::binary_type& b,
                     Channel::WriterProgressReporter& reporter);
  int Send(Channel& c, PObject::integer_type v);

  int RecvTag(Channel& c, uint8_t& tag);
  int RecvObject(Channel& c, PObject& o);
  int RecvDispatch(Channel& c, uint8_t tag, PObject& o);
  int Recv(Channel& c, PObject::array_type& a);
  int Recv(Channel& c, PObject::map_type& m);
  int Recv(Channel& c, PObject::string_type& s);
  int Recv(Channel& c, PObject::binary_type& b);
  int Recv(Channel& c, PObject::integer_type& v);
  int Skip(Channel& c);

  void ClearHistory();
  void DumpHistory();
  ustring GetHistory();
  void UpdateStatus(uint64_t sent, uint64_t size);

  std::vector<ustring> history;
  uint64_t total_size;
  uint64_t total_sent;
  pthread_mutex_t status_lock;
  size_t indent;
  ustring recv_path;

 private:
  PStream(const PStream&) = delete;
  PStream& operator=(const PStream&) = delete;

  // Refuses, before a byte is written, a value holding a string or key too long for its
  // 16-bit length field.
  int CheckSendable(const PObject& o, std::vector<const ustring*>& path);
  void PushKey(const ustring& key);
  void PopKey();
  void PublishItem();
  void ZeroStatus();
  int ChannelFailed(int code);
  int OpenTarget(PObject::binary_type& b, FILE** out);
  int ChargeBytes(uint64_t n);
  int ChargeValue();
  int ChargeBinary();
  int OverBudget(const char* what, uint64_t bound);
  void RemoveCreated();
  const char* Indent() const;

  bool trace;      // debug tracing on for the running Send or Recv
  int masked;      // > 0 while the value of a secret member is traced
  size_t history_len;  // live entries of `history`
  ustring status_item;  // under status_lock

  // The running Recv's budget, what it has used, and the files it has made so far.
  Limits budget;
  uint64_t used_bytes;
  uint64_t used_values;
  uint64_t used_binaries;
  std::vector<ustring> created;  // in the default folder

  ustring sink_key;
  ElementSink sink;
};
