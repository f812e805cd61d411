// The binary encoding against JSON text for one large reply: a map holding an array of
// 10 000 records of 10 members each, encoded and decoded by PStream and by jsoncpp, in
// memory and over a real Channel on 127.0.0.1 (the sender writes from its own thread).
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "memory_channel.h"
#include "pobject.h"
#include "stream.h"

namespace {

// Times two encodings of the same records, first as pure CPU work on memory buffers and then
// across a loopback socket. The record trees are built once on first use and shared read-only, so
// set-up stays outside the timed loops. The in-memory decoders start from one encoded copy made
// before timing, while the socket runs have a second thread resending the message and time only
// the receiving side. Throughput is computed from each format's own message size, so compare times
// per message rather than bytes per second.
const int kRecords = 10000;

// Fills 32 hex digits from four 32-bit words; the buffer's 33rd byte holds the terminator. The
// unsigned products wrap modulo 2^32, so the text is the same on each run: i = 1 gives 9e3779b1,
// 00009e37, 5bd1e994 and 00000001.
std::string Hash(int i) {
  char buf[33];
  snprintf(buf, sizeof buf, "%08x%08x%08x%08x", i * 2654435761u, i * 40503u, i ^ 0x5bd1e995, i);
  return buf;
}

// The folder number repeats after 97 records while the file number does not: i = 100 gives
// /share/projects/folder3/file100.dat.
std::string Path(int i) { return "/share/projects/folder" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".dat"; }

// Builds the tree on the first call and returns the same object afterwards. Its values must stay
// in step with JsonRecords(), or the two formats no longer carry the same data.
const PObject& Records() {
  static PObject top = [] {
    PObject o;
    o["type"] = "records";
    // The reference points into o, so the records are appended in place, without a second copy of
    // the array.
    PObject::array_type& list = o["list"].asArray();
    list.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) {
      PObject r;
      r["id"] = static_cast<PObject::integer_type>(i);
      r["name"] = ("file" + std::to_string(i) + ".dat").c_str();
      r["path"] = Path(i).c_str();
      // Record 3 gets 3017. The unsigned long long literals here and below keep the arithmetic in
      // 64 bits; sync_id starts at 5000000000, which does not fit in 32.
      r["size"] = static_cast<PObject::integer_type>(1000ull * i + 17);
      r["mtime"] = static_cast<PObject::integer_type>(1700000000ull + i);
      r["hash"] = Hash(i).c_str();
      r["is_dir"] = static_cast<PObject::integer_type>(i % 5 == 0);
      r["owner"] = "user" + std::to_string(i % 13);
      r["version"] = static_cast<PObject::integer_type>(i % 7);
      r["sync_id"] = static_cast<PObject::integer_type>(5000000000ull + i);
      list.push_back(std::move(r));
    }
    return o;
  }();
  return top;
}

// The jsoncpp twin of Records(), with the same keys and values. A member added to one has to be
// added to the other.
const Json::Value& JsonRecords() {
  static Json::Value top = [] {
    Json::Value o(Json::objectValue);
    o["type"] = "records";
    // The array is assigned before the reference is taken, so list refers to the element stored
    // inside o.
    Json::Value& list = o["list"] = Json::Value(Json::arrayValue);
    for (int i = 0; i < kRecords; ++i) {
      Json::Value r(Json::objectValue);
      r["id"] = Json::UInt64(i);
      r["name"] = "file" + std::to_string(i) + ".dat";
      r["path"] = Path(i);
      r["size"] = Json::UInt64(1000ull * i + 17);
      r["mtime"] = Json::UInt64(1700000000ull + i);
      r["hash"] = Hash(i);
      r["is_dir"] = Json::UInt64(i % 5 == 0);
      r["owner"] = "user" + std::to_string(i % 13);
      r["version"] = Json::UInt64(i % 7);
      r["sync_id"] = Json::UInt64(5000000000ull + i);
      list.append(r);
    }
    return o;
  }();
  return top;
}

// Gives the decode benchmarks their input and the loopback run its message size. A failed send
// aborts, because no measurement makes sense without the bytes.
std::string Encoded() {
  MemoryChannel c;
  PStream s;
  if (s.Send(c, Records()) != 0) abort();
  return c.out;
}

std::string JsonText() {
  Json::StreamWriterBuilder b;
  // An empty indentation makes jsoncpp write compact text without line breaks, so the JSON size is
  // not inflated by whitespace.
  b["indentation"] = "";
  return Json::writeString(b, JsonRecords());
}

void BM_PStreamEncode(benchmark::State& state) {
  const PObject& o = Records();
  MemoryChannel c;
  // Reserving up front and only clearing inside the loop keeps the buffer's capacity, so its
  // growth is not charged to the encoder.
  c.out.reserve(2 << 20);
  for (auto _ : state) {
    c.out.clear();
    PStream s;
    if (s.Send(c, o) != 0) state.SkipWithError("send failed");
    benchmark::DoNotOptimize(c.out.data());
  }
  // The buffer still holds the last message here, and its size stands for each iteration because
  // the input never changes.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.out.size()));
  state.counters["encoded_bytes"] = static_cast<double>(c.out.size());
}
BENCHMARK(BM_PStreamEncode)->Unit(benchmark::kMillisecond);

// `free_timed`: whether freeing the decoded value counts. Freeing the large array block makes
// glibc consolidate its free lists, a cost that depends more on the allocator than on the
// decoder, so both forms are shown.
void BM_PStreamDecode(benchmark::State& state) {
  const bool free_timed = state.range(0) != 0;
  const std::string bytes = Encoded();
  MemoryChannel c(bytes);
  for (auto _ : state) {
    // Rewinds the channel to the start of the message; without this the second iteration would
    // begin reading at its end.
    c.pos = 0;  // the parser below reads its text in place too
    PStream s;
    // Held on the heap so that reset() below can free the whole tree at a chosen point, inside or
    // outside the timed part.
    std::unique_ptr<PObject> o(new PObject);
    if (s.Recv(c, *o) != 0) state.SkipWithError("recv failed");
    benchmark::DoNotOptimize(o.get());
    if (!free_timed) state.PauseTiming();
    o.reset();
    if (!free_timed) state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_PStreamDecode)->Arg(0)->Arg(1)->ArgName("free_timed")->Unit(benchmark::kMillisecond);

void BM_JsonWrite(benchmark::State& state) {
  const Json::Value& v = JsonRecords();
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  // One writer serves the whole run, so building it from the settings is not timed.
  std::unique_ptr<Json::StreamWriter> w(b.newStreamWriter());
  size_t size = 0;
  for (auto _ : state) {
    std::ostringstream out;
    w->write(v, &out);
    // str() copies the stream's text, and that copy is part of the measured time.
    std::string text = out.str();
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
  state.counters["encoded_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_JsonWrite)->Unit(benchmark::kMillisecond);

void BM_JsonParse(benchmark::State& state) {
  const bool free_timed = state.range(0) != 0;
  const std::string text = JsonText();
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  for (auto _ : state) {
    std::unique_ptr<Json::Value> v(new Json::Value);
    std::string errors;
    // The parser takes a begin and end pointer into the same string on each pass, so no input copy
    // is timed.
    if (!r->parse(text.data(), text.data() + text.size(), v.get(), &errors))
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v.get());
    if (!free_timed) state.PauseTiming();
    v.reset();
    if (!free_timed) state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonParse)->Arg(0)->Arg(1)->ArgName("free_timed")->Unit(benchmark::kMillisecond);

// ---- over a real Channel on 127.0.0.1 -----------------------------------------------------

// A connected pair of Channels; `sender` keeps writing messages from its own thread (the
// socket buffer holds it back) until the receiving side is closed.
class Loopback {
 public:
  // Connects both ends on the calling thread. The zeroed port lets the kernel choose a free one,
  // which getsockname then reports. Opening the outgoing side before accept() does not deadlock,
  // since the listen backlog completes the connection. The sender starts last, once both channels
  // are open.
  explicit Loopback(std::function<bool(Channel&)> send_one) : in(81920), out(81920) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      abort();
    if (out.Open("127.0.0.1", ntohs(a.sin_port)) != 0) abort();
    int s = accept(l, nullptr, nullptr);
    ::close(l);
    if (s < 0 || in.Open(static_cast<CH_SOCK_T>(s), true) != 0) abort();
    // send_one is copied into the thread, but whatever it captured by reference must outlive this
    // object.
    sender = std::thread([this, send_one] {
      while (send_one(out)) {
      }
    });
  }
  // The order matters: closing the receiving end releases a sender blocked on a full socket, the
  // join waits until it has left its loop, and only then is the channel it was using closed.
  ~Loopback() {
    in.Close();  // the sender's next write fails
    sender.join();
    out.Close();
  }
  Channel in;

 private:
  Channel out;
  std::thread sender;
};

void BM_PStreamLoopback(benchmark::State& state) {
  // Needed only for its size, but the call also builds Records() before the sender thread first
  // uses it.
  const std::string bytes = Encoded();
  Loopback link([](Channel& c) {
    PStream s;
    return s.Send(c, Records()) == 0;
  });
  for (auto _ : state) {
    PStream s;
    std::unique_ptr<PObject> o(new PObject);
    if (s.Recv(link.in, *o) != 0) state.SkipWithError("recv failed");
    benchmark::DoNotOptimize(o.get());
    o.reset();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
// Wall-clock time is used because this thread spends part of each iteration waiting for the
// sender, which CPU time would leave out.
BENCHMARK(BM_PStreamLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// The JSON text with a 4-byte length in front, parsed as it arrives.
void BM_JsonLoopback(benchmark::State& state) {
  const std::string text = JsonText();
  // text is captured by reference and declared before link, so link is destroyed first and its
  // thread has ended before the string goes away. The && chain stops at the first failing call,
  // which also ends the sender's loop.
  Loopback link([&text](Channel& c) {
    return c.WriteInt32(static_cast<uint32_t>(text.size())) == 0 &&
           c.Write(text.data(), text.size()) == 0 && c.FlushWrite(0) == 0;
  });
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string buf;
  for (auto _ : state) {
    uint32_t n = 0;
    if (link.in.ReadInt32(&n) != 0) state.SkipWithError("read failed");
    // The messages have equal length, so only the first resize allocates. The text is complete in
    // buf before the parser starts.
    buf.resize(n);
    if (link.in.Read(&buf[0], n) != 0) state.SkipWithError("read failed");
    std::unique_ptr<Json::Value> v(new Json::Value);
    std::string errors;
    if (!r->parse(buf.data(), buf.data() + buf.size(), v.get(), &errors))
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v.get());
    v.reset();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
