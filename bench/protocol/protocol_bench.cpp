// The binary encoding against JSON text for one large reply: a map holding an array of
// 10 000 records of 10 members each, encoded and decoded by PStream and by jsoncpp.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "memory_channel.h"
#include "pobject.h"
#include "stream.h"

namespace {

const int kRecords = 10000;

std::string Hash(int i) {
  char buf[33];
  snprintf(buf, sizeof buf, "%08x%08x%08x%08x", i * 2654435761u, i * 40503u, i ^ 0x5bd1e995, i);
  return buf;
}

std::string Path(int i) { return "/share/projects/folder" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".dat"; }

const PObject& Records() {
  static PObject top = [] {
    PObject o;
    o["type"] = "records";
    PObject::array_type& list = o["list"].asArray();
    list.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) {
      PObject r;
      r["id"] = static_cast<PObject::integer_type>(i);
      r["name"] = ("file" + std::to_string(i) + ".dat").c_str();
      r["path"] = Path(i).c_str();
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

const Json::Value& JsonRecords() {
  static Json::Value top = [] {
    Json::Value o(Json::objectValue);
    o["type"] = "records";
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

std::string Encoded() {
  MemoryChannel c;
  PStream s;
  if (s.Send(c, Records()) != 0) abort();
  return c.out;
}

std::string JsonText() {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, JsonRecords());
}

void BM_PStreamEncode(benchmark::State& state) {
  const PObject& o = Records();
  MemoryChannel c;
  c.out.reserve(2 << 20);
  for (auto _ : state) {
    c.out.clear();
    PStream s;
    if (s.Send(c, o) != 0) state.SkipWithError("send failed");
    benchmark::DoNotOptimize(c.out.data());
  }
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
    c.pos = 0;  // the parser below reads its text in place too
    PStream s;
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
  std::unique_ptr<Json::StreamWriter> w(b.newStreamWriter());
  size_t size = 0;
  for (auto _ : state) {
    std::ostringstream out;
    w->write(v, &out);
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

}  // namespace

BENCHMARK_MAIN();
