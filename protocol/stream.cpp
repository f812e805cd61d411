/*
 * Turns PObject trees into tagged bytes on a Channel and back. Sending checks the whole tree
 * before the first byte goes out, then writes it depth first; receiving reads a tag, charges the
 * message's budget and lets the tag choose the reader, which recurses for arrays and maps. The
 * open depth, the secret counter and the key path are members shared by these recursive calls. A
 * failing call returns without unwinding them, so that the path to the bad value can be logged
 * before ClearHistory() resets everything. One stream therefore handles one message at a time,
 * while other threads may poll the progress fields guarded by status_lock.
 */
#include "stream.h"

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "log.h"
#include "tmp-name-gen.h"
#include "win32.h"

namespace {

const ustring& Component() {
  static const ustring name("stream");
  return name;
}

const char kBlanks[] = "                      ";  // 22: eleven levels of two
// Bounds the search for an unused temporary name in OpenTarget().
const int kTmpNameTries = 16;

unsigned long long ULL(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

// `n` is the size of the latest step, not a total. A step of 0 is kept from logging, since a total
// of 0 is itself a multiple of kProgressStep.
void PStream::SendFileWriteProgressReporter::Report(uint64_t n) {
  bytes += n;
  stream->UpdateStatus(bytes, length);
  if (n != 0 && bytes % kProgressStep == 0)
    TLOG(INFO, Component(), "sending %s ... (%llu / %llu)\n", path.c_str_utf8(), ULL(bytes),
         ULL(length));
}

PStream::PStream()
    : total_size(0),
      total_sent(0),
      indent(0),
      trace(false),
      masked(0),
      history_len(0),
      budget(kUnlimited),
      used_bytes(0),
      used_values(0),
      used_binaries(0) {
  pthread_mutex_init(&status_lock, nullptr);
}

PStream::~PStream() { pthread_mutex_destroy(&status_lock); }

void PStream::SetDefaultRecvLocation(const ustring& folder) { recv_path = folder; }

// Elements of the array stored under `key` in the top-level map go to `s` one by one instead of
// being collected. The setting outlasts a message and applies to later calls of Recv() too.
void PStream::SetElementSink(const ustring& key, ElementSink s) {
  sink_key = key;
  sink = std::move(s);
}

void PStream::GetVersion(unsigned& major, unsigned& minor, unsigned& mini) {
  major = 1;
  minor = 0;
  mini = 0;
}

// May be called from another thread. `sent` and `size` come from the same update because
// UpdateStatus() sets both under one hold of the lock.
void PStream::GetStatus(ustring& item, uint64_t& sent, uint64_t& size) {
  pthread_mutex_lock(&status_lock);
  item = status_item;
  sent = total_sent;
  size = total_size;
  pthread_mutex_unlock(&status_lock);
}

void PStream::UpdateStatus(uint64_t sent, uint64_t size) {
  pthread_mutex_lock(&status_lock);
  total_sent = sent;
  total_size = size;
  pthread_mutex_unlock(&status_lock);
}

// Joins the live keys with dots, as in "data.files.path". Array positions are not recorded, so an
// error inside an array names the array but not the element.
ustring PStream::GetHistory() {
  ustring out;
  for (size_t i = 0; i < history_len; ++i) {
    if (i) out += '.';
    out += history[i];
  }
  return out;
}

void PStream::DumpHistory() {
  ustring path = GetHistory();
  TLOG(ERR, Component(), "Error stack: %s\n", path.c_str_utf8());
}

// Resets what error returns leave raised: live keys, depth and secret counter. Without it, the
// next message would start with a wrong indent, which also counts towards the depth limit, and
// could stay masked.
void PStream::ClearHistory() {
  history.clear();
  history_len = 0;
  pthread_mutex_lock(&status_lock);
  status_item.clear();
  total_sent = 0;
  total_size = 0;
  pthread_mutex_unlock(&status_lock);
  indent = 0;
  masked = 0;
}

// The slots of `history` are kept and reassigned, so walking a large map costs no
// allocation per member; `history_len` says how many are live. Only this thread reads
// them: other threads see the path published when a binary value begins.
void PStream::PushKey(const ustring& key) {
  if (history_len < history.size())
    history[history_len] = key;
  else
    history.push_back(key);
  ++history_len;
}

// Leaves the string in its slot for the next PushKey() to overwrite. The test keeps the unsigned
// count from wrapping below zero.
void PStream::PopKey() {
  if (history_len) --history_len;
}

// Builds the path before taking the lock, so a polling thread does not wait for the string work.
void PStream::PublishItem() {
  ustring path = GetHistory();
  pthread_mutex_lock(&status_lock);
  status_item = path;
  pthread_mutex_unlock(&status_lock);
}

// Run by the small values, so that the figures of a finished file do not linger while the rest of
// the message moves. It takes the lock only when there is something to clear.
void PStream::ZeroStatus() {
  // Only this thread writes the numbers, so reading them here without the lock is safe.
  if (total_sent || total_size) UpdateStatus(0, 0);
}

// Returns a tail of kBlanks rather than building a string: at depth 3 it points 6 characters
// before the terminator, which leaves six blanks. Depths past 11 share the widest indent.
const char* PStream::Indent() const {
  size_t levels = indent < 11 ? indent : 11;
  return kBlanks + (sizeof kBlanks - 1) - 2 * levels;
}

int PStream::ChannelFailed(int code) {
  TLOG(WARNING, Component(), "Channel: %d\n", code);
  return ERR_IO;
}

// ---- sending ---------------------------------------------------------------------------

int PStream::Send(Channel& c, const PObject& o) {
  // Asked once per message; the recursive calls test this flag for each value instead of querying
  // the logger.
  trace = TLOG_ENABLED(DEBUG, Component());
  std::vector<const ustring*> path;
  int r = CheckSendable(o, path);
  if (r != ERR_OK) {
    // The check recorded its route in `path`; moving it into the history lets DumpHistory() name
    // the offending member although nothing was sent.
    for (const ustring* key : path) PushKey(*key);
  } else {
    r = SendObject(c, o);
    if (r == ERR_OK) {
      // The writes before this may still sit in the channel's buffer, so the message counts as
      // sent only once the flush succeeds.
      int fr = c.FlushWrite(0);
      if (fr != 0) r = ChannelFailed(fr);
    }
  }
  if (r != ERR_OK) DumpHistory();
  ClearHistory();
  return r;
}

// Looks for strings and keys too long for the wire before anything is written, so that such a
// message is refused whole and not cut off midway. On failure `path` keeps the keys down to the
// culprit; on success each key is popped again. The pointers refer to keys inside `o`, which must
// outlive `path`.
int PStream::CheckSendable(const PObject& o, std::vector<const ustring*>& path) {
  if (o.isString()) {
    const ustring& s = *static_cast<const ustring*>(o.data);
    if (s.size() > kMaxStringLength) {
      TLOG(ERR, Component(), "string of %u bytes exceeds %u bytes\n",
           static_cast<unsigned>(s.size()), static_cast<unsigned>(kMaxStringLength));
      return ERR_SYS;
    }
  } else if (o.isArray()) {
    for (const PObject& e : o.asArray()) {
      int r = CheckSendable(e, path);
      if (r != ERR_OK) return r;
    }
  } else if (o.isMap()) {
    for (const auto& kv : o.asMap()) {
      path.push_back(&kv.first);
      // Measures the key as it will travel, without its leading underscore: "_action" counts as 6
      // bytes.
      size_t key_len = kv.first.size() - (kv.first.size() && kv.first[0] == '_' ? 1 : 0);
      if (key_len > kMaxStringLength) {
        TLOG(ERR, Component(), "key of %u bytes exceeds %u bytes\n", static_cast<unsigned>(key_len),
             static_cast<unsigned>(kMaxStringLength));
        return ERR_SYS;
      }
      int r = CheckSendable(kv.second, path);
      if (r != ERR_OK) return r;
      path.pop_back();
    }
  }
  return ERR_OK;
}

int PStream::SendObject(Channel& c, const PObject& o) {
  switch (o.getType()) {
    case PObject::TYPE_NULL:
      return SendNull(c);
    case PObject::TYPE_ARRAY:
      return Send(c, o.asArray());
    case PObject::TYPE_MAP:
      return Send(c, o.asMap());
    case PObject::TYPE_INTEGER:
      return Send(c, o.asInteger());
    case PObject::TYPE_STRING:
      // Reads the string in place, because asString() would return a copy of it.
      return Send(c, *static_cast<const PObject::string_type*>(o.data));
    case PObject::TYPE_BINARY:
      return Send(c, o.asBinary());
    default:
      TLOG(ERR, Component(), "unknown type %d\n", o.getType());
      return ERR_SYS;
  }
}

// Null is two bytes, the tag and a zero that the receiver insists on.
int PStream::SendNull(Channel& c) {
  ZeroStatus();
  if (trace) TLOG_UNTAGGED(DEBUG, Component(), "%snull\n", Indent());
  int r = c.WriteByte(TAG_NULL);
  if (r == 0) r = c.WriteByte(0);
  return r == 0 ? ERR_OK : ChannelFailed(r);
}

int PStream::Send(Channel& c, PObject::integer_type v) {
  ZeroStatus();
  if (trace) {
    if (masked)
      TLOG_UNTAGGED(DEBUG, Component(), "%s***\n", Indent());
    else
      TLOG_UNTAGGED(DEBUG, Component(), "%s%llu\n", Indent(), ULL(v));
  }
  unsigned char buf[10];
  // Picks the smallest of four widths and writes the bytes with the highest first. For 300
  // (0x012C) the width is 2, and the shifts by 8 and 0 give 0x01 and 0x2C after the tag and the
  // width. A negative number stored as 64 bits takes all 8.
  size_t width = v < 0x100ull ? 1 : v < 0x10000ull ? 2 : v < 0x100000000ull ? 4 : 8;
  buf[0] = TAG_INTEGER;
  buf[1] = static_cast<unsigned char>(width);
  for (size_t i = 0; i < width; ++i)
    buf[2 + i] = static_cast<unsigned char>(v >> (8 * (width - 1 - i)));
  int r = c.Write(reinterpret_cast<const char*>(buf), 2 + width);
  return r == 0 ? ERR_OK : ChannelFailed(r);
}

int PStream::Send(Channel& c, const PObject::string_type& s) {
  ZeroStatus();
  if (trace) {
    if (masked)
      TLOG_UNTAGGED(DEBUG, Component(), "%s***\n", Indent());
    else
      TLOG_UNTAGGED(DEBUG, Component(), "%s\"%s\"\n", Indent(), s.c_str_utf8());
  }
  // Tested before the head is written, because the length has just two bytes there.
  if (s.size() > kMaxStringLength) {
    TLOG(ERR, Component(), "string of %u bytes exceeds %u bytes\n", static_cast<unsigned>(s.size()),
         static_cast<unsigned>(kMaxStringLength));
    return ERR_SYS;
  }
  // Short strings go out with their head in one write.
  char buf[3 + 253];
  buf[0] = static_cast<char>(TAG_STRING);
  // High byte first: a length of 300 goes out as 1 and 44.
  buf[1] = static_cast<char>(s.size() >> 8);
  buf[2] = static_cast<char>(s.size());
  int r;
  // Up to 253 bytes fit behind the 3-byte head; a longer string is written from its own memory in
  // a second call.
  if (s.size() <= sizeof buf - 3) {
    memcpy(buf + 3, s.c_str_utf8(), s.size());
    r = c.Write(buf, 3 + s.size());
  } else {
    r = c.Write(buf, 3);
    if (r == 0) r = c.Write(s.c_str_utf8(), s.size());
  }
  return r == 0 ? ERR_OK : ChannelFailed(r);
}

// No element count is sent: the receiver reads elements until it meets TAG_END, so that byte must
// follow the last one.
int PStream::Send(Channel& c, const PObject::array_type& a) {
  if (trace) TLOG_UNTAGGED(DEBUG, Component(), "%s[\n", Indent());
  int r = c.WriteByte(TAG_ARRAY);
  if (r != 0) return ChannelFailed(r);
  ++indent;
  for (const PObject& e : a) {
    int er = SendObject(c, e);
    if (er != ERR_OK) return er;
  }
  --indent;
  if (trace) TLOG_UNTAGGED(DEBUG, Component(), "%s]\n", Indent());
  r = c.WriteByte(TAG_END);
  return r == 0 ? ERR_OK : ChannelFailed(r);
}

int PStream::Send(Channel& c, const PObject::map_type& m) {
  if (trace) TLOG_UNTAGGED(DEBUG, Component(), "%s{\n", Indent());
  int r = c.WriteByte(TAG_MAP);
  if (r != 0) return ChannelFailed(r);
  ++indent;
  for (const auto& kv : m) {
    const ustring& key = kv.first;
    // "_action" travels as "action".
    int kr = (key.size() && key[0] == '_') ? Send(c, key.substr(1)) : Send(c, key);
    if (kr != ERR_OK) return kr;
    // Pushed after the key has gone out and before the value, so a failure in the value is logged
    // under its own name. The history keeps the underscore that the wire form lacks.
    PushKey(key);
    bool secret = PObject::IsSecretKey(key);
    // A counter and not a flag, since a secret member may contain another one: leaving the inner
    // one must not unmask the rest of the outer one.
    if (secret) ++masked;
    int vr = SendObject(c, kv.second);
    if (secret) --masked;
    if (vr != ERR_OK) return vr;
    PopKey();
  }
  --indent;
  if (trace) TLOG_UNTAGGED(DEBUG, Component(), "%s}\n", Indent());
  r = c.WriteByte(TAG_END);
  return r == 0 ? ERR_OK : ChannelFailed(r);
}

// Copies the region through the channel's ordinary buffered writes. The length has already been
// announced, so a file that ends early is an error: nothing else could stand in for the missing
// bytes.
int PStream::WriteSmallFile(Channel& c, HANDLE h, const PObject::binary_type& b,
                            Channel::WriterProgressReporter& reporter) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(b.offset);
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) return ERR_IO;
  char piece[kSmallFileLimit];
  uint64_t done = 0;
  while (done < b.length) {
    DWORD want = static_cast<DWORD>(std::min<uint64_t>(b.length - done, sizeof piece));
    DWORD got = 0;
    if (!ReadFile(h, piece, want, &got, nullptr) || got == 0) return ERR_IO;
    if (c.Write(piece, got) != 0) return ERR_IO;
    reporter.Report(got);
    done += got;
  }
  return ERR_OK;
}

// Sends the tag, an 8-byte length and the raw bytes of the region. The path and offset stay local;
// the receiver decides where the data goes.
int PStream::Send(Channel& c, const PObject::binary_type& b) {
  SendFileWriteProgressReporter reporter(this, b.path, b.length);
  int r = c.WriteByte(TAG_BINARY);
  if (r == 0) r = c.WriteInt64(b.length);
  if (r != 0) return ChannelFailed(r);
  // The sharing flags let other programs go on writing, renaming or deleting the file while it is
  // being sent.
  HANDLE h = CreateFileW(b.path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Saved at once, because logging may itself change the last error.
    int err = static_cast<int>(GetLastError());
    TLOG(ERR, Component(), "CreateFile(\"%s\"): Error code %d\n", b.path.c_str_utf8(), err);
    TLOG(ERR, Component(), "open(%s) error\n", b.path.c_str_utf8());
    return ERR_SYS;
  }
  // Published before the first byte moves, so a polling thread sees the item and its full size
  // from the start of the transfer.
  PublishItem();
  UpdateStatus(0, b.length);
  if (b.length <= std::min<uint64_t>(c.WriteRoom(), kSmallFileLimit)) {
    // A small file joins the buffered bytes and leaves with the rest of the message in one
    // write: a second small segment would wait for the NAS's delayed ACK.
    r = WriteSmallFile(c, h, b, reporter);
  } else {
    // Bytes still buffered would be counted as file progress by the send below.
    r = c.FlushWrite(0);
    if (r == 0) r = c.Sendfile(h, b.offset, b.length, &reporter);
  }
  CloseHandle(h);
  return r == 0 ? ERR_OK : ChannelFailed(r);
}

// ---- receiving -------------------------------------------------------------------------

int PStream::Recv(Channel& c, PObject& o, const Limits& limits) {
  trace = TLOG_ENABLED(DEBUG, Component());
  budget = limits;
  used_bytes = 0;
  used_values = 0;
  used_binaries = 0;
  created.clear();
  int r = RecvObject(c, o);
  if (r != ERR_OK) {
    DumpHistory();
    // Deletes just the files this message created under generated names. A file whose path the
    // caller supplied stays, so that its transfer can be resumed.
    RemoveCreated();
  }
  // After a success the files belong to the caller, who finds their paths in the binary values.
  created.clear();
  ClearHistory();
  return r;
}

int PStream::OverBudget(const char* what, uint64_t bound) {
  TLOG(ERR, Component(), "message refused: more than %llu %s\n", ULL(bound), what);
  return ERR_STREAM;
}

// Charged before the bytes are read, so a refused message is never read further.
inline int PStream::ChargeBytes(uint64_t n) {
  // Compares with what is left instead of adding, which could overflow for a huge `n`. used_bytes
  // does not exceed the budget, so the subtraction cannot wrap: with 90 of 100 used, 11 is refused
  // and 10 accepted.
  if (n > budget.bytes - used_bytes) return OverBudget("bytes", budget.bytes);
  used_bytes += n;
  return ERR_OK;
}

inline int PStream::ChargeValue() {
  if (used_values >= budget.values) return OverBudget("values", budget.values);
  ++used_values;
  return ERR_OK;
}

int PStream::ChargeBinary() {
  if (used_binaries >= budget.binaries) return OverBudget("binary values", budget.binaries);
  ++used_binaries;
  return ERR_OK;
}

// A file that cannot be deleted is logged and the loop goes on, so one failure does not keep the
// others.
void PStream::RemoveCreated() {
  for (const ustring& path : created) {
    if (!DeleteFileW(path.c_str()))
      TLOG(WARNING, Component(), "DeleteFile(\"%s\"): Error code %d\n", path.c_str_utf8(),
           static_cast<int>(GetLastError()));
  }
  created.clear();
}

// Tags cost a byte but not a value; the value is charged in RecvDispatch(), so end marks and map
// keys do not use up the value budget.
int PStream::RecvTag(Channel& c, uint8_t& tag) {
  int r = ChargeBytes(1);
  if (r != ERR_OK) return r;
  r = c.ReadByte(&tag);
  return r == 0 ? ERR_OK : ChannelFailed(r);
}

int PStream::RecvObject(Channel& c, PObject& o) {
  uint8_t tag = 0;
  int r = RecvTag(c, tag);
  if (r != ERR_OK) return r;
  return RecvDispatch(c, tag, o);
}

// Kept apart from RecvObject() because an array has to read the tag itself, to recognise its end,
// before it can hand over an element.
int PStream::RecvDispatch(Channel& c, uint8_t tag, PObject& o) {
  int cr = ChargeValue();
  if (cr != ERR_OK) return cr;
  switch (tag) {
    case TAG_NULL: {
      uint8_t zero = 0;
      int r = ChargeBytes(1);
      if (r != ERR_OK) return r;
      r = c.ReadByte(&zero);
      if (r != 0) return ChannelFailed(r);
      if (zero != 0) {
        TLOG(ERR, Component(), "expect length 0, but we've got %u\n", static_cast<unsigned>(zero));
        return ERR_STREAM;
      }
      if (trace) TLOG_UNTAGGED(DEBUG, Component(), "%snull\n", Indent());
      o.clear();
      return ERR_OK;
    }
    case TAG_INTEGER: {
      PObject::integer_type v = 0;
      int r = Recv(c, v);
      // Assigned only after a complete read, so a failed one leaves the old value in place.
      if (r == ERR_OK) o = v;
      return r;
    }
    case TAG_STRING:
      // The reader fills the string held by `o` directly, so `o` must own one first.
      if (!o.isString()) o = PObject::empty_string;
      return Recv(c, *static_cast<PObject::string_type*>(o.data));
    case TAG_BINARY:
      // A binary value already in `o` is kept, path and offset included: this is how a caller
      // chooses the target file or resumes. Any other type becomes an empty binary, which leads to
      // a temporary file.
      return Recv(c, o.asBinary());
    case TAG_ARRAY:
    case TAG_MAP: {
      // `indent` equals the number of open containers and is kept even when tracing is off. The
      // limit bounds the recursion, and with it the stack that a message can use up.
      if (indent >= kMaxDepth) {
        TLOG(ERR, Component(), "values nest deeper than %u\n", static_cast<unsigned>(kMaxDepth));
        return ERR_STREAM;
      }
      return tag == TAG_ARRAY ? Recv(c, o.asArray()) : Recv(c, o.asMap());
    }
    default:
      return Skip(c);
  }
}

// Reads nothing and ends the message: without knowing the form of a value there is no telling
// where the next one begins.
int PStream::Skip(Channel&) {
  TLOG(ERR, Component(), "unexpected tag\n");
  return ERR_STREAM;
}

int PStream::Recv(Channel& c, PObject::integer_type& v) {
  ZeroStatus();
  uint8_t width = 0;
  int r = ChargeBytes(1);
  if (r != ERR_OK) return r;
  r = c.ReadByte(&width);
  if (r != 0) return ChannelFailed(r);
  // Any width from 0 to 8 is accepted, though the sender above uses just 1, 2, 4 and 8. The test
  // also protects the 8-byte buffer; width 0 reads as the number 0.
  if (width > 8) {
    TLOG(ERR, Component(), "integer width %u exceeds 8\n", static_cast<unsigned>(width));
    return ERR_STREAM;
  }
  unsigned char buf[8];
  if (width) {
    r = ChargeBytes(width);
    if (r != ERR_OK) return r;
    r = c.Read(reinterpret_cast<char*>(buf), width);
    if (r != 0) return ChannelFailed(r);
  }
  v = 0;
  // Highest byte first: 0x01 and 0x2C become 1, then 1 * 256 + 44 = 300.
  for (unsigned i = 0; i < width; ++i) v = (v << 8) | buf[i];
  if (trace) {
    if (masked)
      TLOG_UNTAGGED(DEBUG, Component(), "%s***\n", Indent());
    else
      TLOG_UNTAGGED(DEBUG, Component(), "%s%llu\n", Indent(), ULL(v));
  }
  return ERR_OK;
}

int PStream::Recv(Channel& c, PObject::string_type& s) {
  ZeroStatus();
  uint16_t len = 0;
  int r = ChargeBytes(2);
  if (r != ERR_OK) return r;
  r = c.ReadInt16(&len);
  if (r != 0) return ChannelFailed(r);
  // Charged before the buffer is chosen, so a refused length causes no allocation.
  r = ChargeBytes(len);
  if (r != ERR_OK) return r;
  char small[256];
  char* buf = small;
  std::vector<char> big;
  // Strings of up to 256 bytes, which includes most member names in practice, are read on the
  // stack.
  if (len > sizeof small) {
    big.resize(len);
    buf = big.data();
  }
  if (len) {
    r = c.Read(buf, len);
    if (r != 0) return ChannelFailed(r);
  }
  // A NUL cannot be part of a text. Cut there, the text would name something else (a path
  // "/a.txt\0.exe" would read "/a.txt"); it reads as SUB instead, which every check of a
  // name or path refuses as a control character.
  for (uint16_t i = 0; i < len; ++i)
    if (buf[i] == '\0') buf[i] = '\x1a';
  s.assign(buf, len);
  if (trace) {
    if (masked)
      TLOG_UNTAGGED(DEBUG, Component(), "%s***\n", Indent());
    else
      TLOG_UNTAGGED(DEBUG, Component(), "%s\"%s\"\n", Indent(), s.c_str_utf8());
  }
  return ERR_OK;
}

int PStream::Recv(Channel& c, PObject::array_type& a) {
  if (trace) TLOG_UNTAGGED(DEBUG, Component(), "%s[\n", Indent());
  // Worked out before the depth is raised: depth 1 with one live key means that this array is a
  // direct member of the top-level map. Arrays nested inside it fail the test and are stored
  // normally.
  const bool to_sink = sink && indent == 1 && history_len == 1 && history[0] == sink_key;
  ++indent;
  for (;;) {
    uint8_t tag = 0;
    int r = RecvTag(c, tag);
    if (r != ERR_OK) return r;
    if (tag == TAG_END) break;
    PObject e;
    // Remembered so that an element given to the sink stops counting: at 5 values, an element of 3
    // raises the count to 8 and the sink brings it back to 5. The value budget thus bounds what is
    // kept, while bytes and binary values stay charged.
    const uint64_t held = used_values;
    r = RecvDispatch(c, tag, e);
    if (r != ERR_OK) return r;
    if (to_sink) {
      sink(e);
      used_values = held;
      continue;
    }
    // Added behind whatever the array already holds, as it is not emptied first.
    a.push_back(std::move(e));
  }
  --indent;
  if (trace) TLOG_UNTAGGED(DEBUG, Component(), "%s]\n", Indent());
  return ERR_OK;
}

int PStream::Recv(Channel& c, PObject::map_type& m) {
  if (trace) TLOG_UNTAGGED(DEBUG, Component(), "%s{\n", Indent());
  ++indent;
  ustring key;
  for (;;) {
    uint8_t tag = 0;
    int r = RecvTag(c, tag);
    if (r != ERR_OK) return r;
    if (tag == TAG_END) break;
    if (tag != TAG_STRING) {
      TLOG(ERR, Component(), "PStream: expect string, but get tag %u\n",
           static_cast<unsigned>(tag));
      return ERR_STREAM;
    }
    r = Recv(c, key);
    if (r != ERR_OK) return r;
    // Pushed before the value is read, and popped only after success, so the history still names
    // this member when an error is logged.
    PushKey(key);
    bool secret = PObject::IsSecretKey(key);
    if (secret) ++masked;
    // Senders write members in key order, so a new key usually belongs at the end.
    PObject* member;
    // The other branch also finds a member that is already there and reads into it in place, which
    // lets a path set beforehand reach the binary reader.
    if (m.empty() || m.rbegin()->first < key)
      member = &m.emplace_hint(m.end(), key, PObject())->second;
    else
      member = &m[key];
    r = RecvObject(c, *member);
    if (secret) --masked;
    if (r != ERR_OK) return r;
    PopKey();
  }
  --indent;
  if (trace) TLOG_UNTAGGED(DEBUG, Component(), "%s}\n", Indent());
  return ERR_OK;
}

// Opens the file for a binary value. Without a path it creates a temporary one in recv_path; with
// a path, offset 0 starts the file afresh and any other offset continues it. On success the caller
// owns the stream in `out`.
int PStream::OpenTarget(PObject::binary_type& b, FILE** out) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  bool append = false;
  HANDLE h = INVALID_HANDLE_VALUE;
  if (b.path.empty()) {
    if (recv_path.empty()) {
      TLOG(ERR, Component(), "no folder for received binary values\n");
      return ERR_SYS;
    }
    // A fresh name, created exclusively: never an existing file or a link planted there.
    ustring path;
    for (int i = 0; i < kTmpNameTries && h == INVALID_HANDLE_VALUE; ++i) {
      path = TmpNameGen::getInstance().getTmpPath(recv_path);
      h = CreateFileW(path.c_str(), GENERIC_WRITE, share, nullptr, CREATE_NEW,
                      FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        // Only a name that is already taken is worth another try; a missing folder or a denied
        // access would fail again.
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
      }
    }
    if (h == INVALID_HANDLE_VALUE) {
      TLOG(ERR, Component(), "CreateFile(\"%s\"): Error code %d\n", path.c_str_utf8(),
           static_cast<int>(GetLastError()));
      return ERR_SYS;
    }
    // Recorded as soon as the file exists, so that a failure in any later step still gets it
    // removed.
    created.push_back(path);
    b.path = path;
    b.offset = 0;
    b.length = 0;
  } else {
    TLOG(DEBUG, Component(), "store binary to %s, offset %llu\n", b.path.c_str_utf8(),
         ULL(b.offset));
    // Empties an existing file; the resume case below switches to a mode that keeps its contents.
    DWORD disposition = CREATE_ALWAYS;
    if (b.offset != 0) {
      append = true;
      disposition = OPEN_ALWAYS;
      // An interrupted receive leaves offset and length equal, so nothing is cut: 4096 and 4096
      // simply append. With offset 4096 and length 10000 the file is shortened to 4096 first,
      // since appending would otherwise put the new bytes after the old tail.
      if (b.offset != b.length) {
        // Resume from an earlier point: drop what lies past the offset first.
        HANDLE cut = CreateFileW(b.path.c_str(), GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (cut == INVALID_HANDLE_VALUE) {
          TLOG(ERR, Component(), "CreateFile: Error code %d\n", static_cast<int>(GetLastError()));
          return ERR_SYS;
        }
        LARGE_INTEGER pos;
        pos.QuadPart = static_cast<LONGLONG>(b.offset);
        if (!SetFilePointerEx(cut, pos, nullptr, FILE_BEGIN)) {
          TLOG(ERR, Component(), "SetFilePointerEx: Error code %d\n",
               static_cast<int>(GetLastError()));
          CloseHandle(cut);
          return ERR_SYS;
        }
        if (!SetEndOfFile(cut)) {
          TLOG(ERR, Component(), "SetEndOfFile: Error code %d\n", static_cast<int>(GetLastError()));
          CloseHandle(cut);
          return ERR_SYS;
        }
        CloseHandle(cut);
      }
    }
    h = CreateFileW(b.path.c_str(), GENERIC_WRITE, share, nullptr, disposition,
                    FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      TLOG(ERR, Component(), "CreateFile(\"%s\"): Error code %d\n", b.path.c_str_utf8(),
           static_cast<int>(GetLastError()));
      return ERR_SYS;
    }
  }
  // From here the descriptor owns the handle, and after _wfdopen() the stream owns both. Each
  // error path must close just the outermost owner, or the handle would be closed twice.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), append ? _O_APPEND : 0);
  if (fd < 0) {
    TLOG(ERR, Component(), "_open_osfhandle(\"%s\"): Error code %d\n", b.path.c_str_utf8(), errno);
    CloseHandle(h);
    return ERR_SYS;
  }
  const char* mode = append ? "ab" : "wb";
  FILE* fp = _wfdopen(fd, append ? u"ab" : u"wb");
  if (!fp) {
    TLOG(ERR, Component(), "_wfdopen(\"%s\", \"%s\"): Error code %d\n", b.path.c_str_utf8(), mode,
         errno);
    _close(fd);
    return ERR_SYS;
  }
  // Unbuffered: each chunk reaches the file when written, so the count we report after a
  // failure is what the file holds.
  setvbuf(fp, nullptr, _IONBF, 0);
  *out = fp;
  return ERR_OK;
}

// Reads the length and streams that many bytes to the target. Only the 8 length bytes are charged
// to the byte budget; the contents are not, so large files do not need a large budget. A length of
// 0 skips the loop.
int PStream::Recv(Channel& c, PObject::binary_type& b) {
  uint64_t n = 0;
  int r = ChargeBinary();
  if (r == ERR_OK) r = ChargeBytes(8);
  if (r != ERR_OK) return r;
  r = c.ReadInt64(&n);
  if (r != 0) return ChannelFailed(r);
  FILE* fp = nullptr;
  r = OpenTarget(b, &fp);
  if (r != ERR_OK) return r;
  char* buf = static_cast<char*>(malloc(kBufferSize));
  if (!buf) {
    TLOG(ERR, Component(), "no memory for the transfer buffer\n");
    fclose(fp);
    return ERR_SYS;
  }
  // Taken after OpenTarget(), which sets the offset to 0 for a new temporary file.
  const uint64_t start = b.offset;
  PublishItem();
  UpdateStatus(0, n);
  uint64_t done = 0;
  while (done < n) {
    size_t chunk = n - done < kBufferSize ? static_cast<size_t>(n - done) : kBufferSize;
    // Stays 0 unless the channel fills it in, so a failed read that reports nothing adds no bytes.
    size_t got = 0;
    int cr = c.Read(buf, chunk, got);
    // A channel that tells how much of a short read arrived lets us keep those bytes too.
    size_t have = cr == 0 ? chunk : (got < chunk ? got : 0);
    // Runs before the read error is handled: if 1000 bytes of a 4096-byte chunk arrived, those
    // 1000 are written and counted, then the loop ends.
    if (have) {
      size_t w = fwrite(buf, 1, have, fp);
      // Counts what was written, not what arrived, because the resume offset is derived from it.
      done += w;
      if (w != have) {
        int err = errno;
        TLOG(ERR, Component(), "fwrite(\"%s\"): Error code %d\n", b.path.c_str_utf8(), err);
        r = err == ENOSPC ? ERR_DISKFULL : ERR_SYS;
        break;
      }
    }
    if (cr != 0) {
      r = ChannelFailed(cr);
      break;
    }
    if (done % kProgressStep == 0)
      TLOG(INFO, Component(), "receiving %s ... (%llu / %llu)\n", b.path.c_str_utf8(), ULL(done),
           ULL(n));
    UpdateStatus(done, n);
  }
  // The flush runs whatever happened before, but its error is reported only when there is no
  // earlier one, so the first cause is kept.
  if (fflush(fp) != 0 && r == ERR_OK) {
    int err = errno;
    TLOG(ERR, Component(), "fflush(\"%s\"): Error code %d\n", b.path.c_str_utf8(), err);
    r = err == ENOSPC ? ERR_DISKFULL : ERR_SYS;
  }
  // Set after failures too, as the point to resume from: starting at 1000 with 500 more bytes
  // stored, both become 1500, and OpenTarget() then appends without cutting.
  b.offset = start + done;
  b.length = start + done;
  if (trace)
    TLOG_UNTAGGED(DEBUG, Component(), "%sbinary has been stored at '%s' with length %llu\n",
                  Indent(), b.path.c_str_utf8(), ULL(b.length));
  // fclose() stands first in the condition so that the file is closed even after an error;
  // RemoveCreated() may have to delete it next.
  if (fclose(fp) != 0 && r == ERR_OK) {
    int err = errno;
    r = err == ENOSPC ? ERR_DISKFULL : ERR_SYS;
  }
  free(buf);
  return r;
}
