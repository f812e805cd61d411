// dravik.exe against the NAS simulator when things go wrong: a full drive, a file another
// program holds locked, names that differ only in case, a daemon killed in the middle of
// its transfers, and TLS with a verified and a pinned certificate.
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "e2e_fixture.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

// A notice's signed code: the daemon sends it as a 32-bit value.
int64_t Code(const Value& v) {
  if (v.kind != Value::INT) return 0;
  if (v.i <= 0xFFFFFFFFull) return static_cast<int32_t>(static_cast<uint32_t>(v.i));
  return static_cast<int64_t>(v.i);
}

// The SHA-256 fingerprint of a PEM certificate as the daemon compares them (lower-case hex).
std::string Fingerprint(const std::string& pem) {
  const std::string cmd = "openssl x509 -noout -fingerprint -sha256 -in '" + pem + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[512] = {0};
  const size_t n = fread(buf, 1, sizeof(buf) - 1, p);
  pclose(p);
  std::string out;
  const std::string text(buf, n);
  const size_t eq = text.find('=');
  if (eq == std::string::npos) return "";
  for (size_t i = eq + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(tolower(c));
  }
  return out;
}

// Every file below `root` with its size, the working directory's too.
std::map<std::string, uintmax_t> FilesBelow(const std::string& root) {
  std::map<std::string, uintmax_t> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) out["/" + fs::relative(it->path(), root).generic_string()] = it->file_size(ec);
  }
  return out;
}

std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

class SyncFaultsE2ETest : public SyncE2ETest {
 protected:
  void TearDown() override {
    if (holder) {
      kill(holder->pid(), SIGKILL);
      holder->wait();
    }
    SyncE2ETest::TearDown();
    if (mounted) umount2(small.c_str(), MNT_DETACH);
  }

  // As StartDaemon, with more environment (drives, the layer's runtime folder) and the
  // file-status database's lines in the log. A daemon started before counts: this one's
  // port is the report that follows.
  void StartDaemonWith(const std::map<std::string, std::string>& more_env) {
    dir.write("client.conf", fake_ui::ClientConf(ui.port()) + "ipc_token=" + kToken +
                                 "\nnotice_token=" + kNoticeToken + "\nworker_count=2\n");
    chmod(dir.file("client.conf").c_str(), 0600);
    dir.write("levels",
              "client_debug=7\nsyncer_debug=7\nworker_debug=7\nevent_debug=7\nevent_mgr_debug=7\n"
              "fstat_db_debug=7\ndefault_component=7\n");
    dir.write("filter", "");
    std::map<std::string, std::string> env{{"HOME", dir.host()},
                                           {"WIN32_DRIVE_T", dir.host()},
                                           {"WIN32_RUNTIME_DIR", runtime()}};
    for (const auto& kv : more_env) env[kv.first] = kv.second;
    const size_t reports_before = Reports("daemon_port").size();
    daemon.reset(new fake_ui::Process(DRAVIK_EXE, {dir.win("client.conf"), std::to_string(ui.port())}, env));
    // The predicate runs under the collector's lock: it counts in what it is handed.
    ui.WaitUntil([&](const std::vector<Value>& got) {
      size_t n = 0;
      for (const Value& v : got) n += v.kind == Value::MAP && v.has("daemon_port");
      return n > reports_before;
    });
    const std::vector<Value> got = Reports("daemon_port");
    ASSERT_GT(got.size(), reports_before) << "no port report from dravik";
    port = static_cast<int>(got.back().at("daemon_port").i);
    ASSERT_NE(0, port);
  }

  // The layer's share-mode locks of this test's processes, apart from every other test's.
  std::string runtime() {
    const std::string rt = dir.file("runtime");
    fs::create_directories(rt);
    chmod(rt.c_str(), 0700);
    return rt;
  }

  // Every value the tray received that has `key`.
  std::vector<Value> Reports(const std::string& key) {
    std::vector<Value> out;
    for (const Value& v : ui.Got())
      if (v.kind == Value::MAP && v.has(key)) out.push_back(v);
    return out;
  }
  // A notice "notify" == kind whose `field` is `code` (and, when given, whose `id_key` is `id`).
  bool Noticed(const std::string& kind, const std::string& field, int64_t code,
               const std::string& id_key = "", uint64_t id = 0) {
    for (const Value& v : Reports("notify")) {
      if (v.at("notify").s != kind || !v.has(field) || Code(v.at(field)) != code) continue;
      if (!id_key.empty() && (!v.has(id_key) || v.at(id_key).i != id)) continue;
      return true;
    }
    return false;
  }
  std::string Notices() {
    std::string out;
    for (const Value& v : Reports("notify")) out += v.str() + "\n";
    return out.size() > 3000 ? out.substr(out.size() - 3000) : out;
  }

  Value ConnectionRequest(int id, NasSim& nas, std::initializer_list<std::pair<const char*, Value>> more) {
    Value v = Request({{"action", "link_connection"},
                       {"connection_id", id},
                       {"server_ip", "127.0.0.1"},
                       {"server_port", nas.port()},
                       {"session", kSession},
                       {"username", "alice"},
                       {"computer_name", "DESK"},
                       {"package_version", 3400}});
    for (const auto& m : more) v[m.first] = m.second;
    return v;
  }
  // A session's configuration folder as the tray writes it.
  std::string Conf(int session) {
    const std::string name = "conf" + std::to_string(session);
    fs::create_directories(dir.file(name + "/conf"));
    dir.write(name + "/conf/whitelist.filter", "[File]\nwhite_ext = \"*\"\n");
    for (const char* f : {"blacklist.filter", "force-hash-check-list.filter"}) dir.write(name + "/conf/" + f, "");
    return dir.win(name);
  }
  void AddSession(int session, int connection, uint64_t view, const std::string& win_folder) {
    ASSERT_EQ("{\"ack\": \"ok\"}", AskText({{"action", "add_session"},
                                            {"connection_id", connection},
                                            {"session_id", session},
                                            {"view_id", static_cast<int>(view)},
                                            {"node_id", static_cast<int>(kNode)},
                                            {"remote_path", "/Sync"},
                                            {"share_name", "Sync"},
                                            {"config_path", Conf(session)},
                                            {"sync_folder", win_folder}}));
    ASSERT_EQ("{\"ack\": \"ok\"}", AskText({{"action", "resume"}, {"session_id", session}}));
  }

  std::string More() { return Failures() + "notices:\n" + Notices(); }

  // A NAS request of `cmd` that ended with `outcome`.
  bool SimSaw(NasSim& nas, int cmd, const std::string& outcome) {
    for (const Json::Value& r : nas.Requests(cmd))
      if (r["outcome"].asString() == outcome) return true;
    return false;
  }

  // A download onto a full drive S: (the host folder `small`): an "error" notice with -22
  // and nothing of the file left in the sync folder; once there is room again the file
  // arrives whole. `fill` and `free` make the drive full and give the room back.
  void FullDiskRow(const std::map<std::string, std::string>& env, const std::function<void()>& fill,
                   const std::function<void()>& free) {
    local = small + "/sync";
    fs::create_directories(local);
    Write(share + "/a.txt", "alpha");
    StartView();
    std::map<std::string, std::string> all = env;
    all["WIN32_DRIVE_S"] = small;
    StartDaemonWith(all);
    ASSERT_EQ("{\"ack\": \"ok\"}", AskText({{"action", "link"}}));
    ASSERT_EQ("{\"ack\": \"ok\"}", Ask(ConnectionRequest(1, sim, {})).str());
    AddSession(1, 1, kView, "S:\\sync");
    ASSERT_TRUE(SidesEqual()) << More();

    fill();
    const std::string big = Pattern(300000, 1);
    ASSERT_NE(0u, sim.CreateFile(kView, "/big.bin", big)) << sim.error();
    ASSERT_TRUE(Eventually([&] { return Noticed("error", "error_type", -22); })) << More();
    EXPECT_EQ(0u, Read(local).count("/big.bin"));
    // A retry may have opened its next partial file, and may be writing it as we look; between
    // two tries nothing received is left in it.
    std::string left;
    EXPECT_TRUE(Eventually([&] {
      left.clear();
      for (const auto& f : FilesBelow(local))
        if (f.first != "/a.txt" && f.second != 0) left += f.first + " " + std::to_string(f.second) + "; ";
      return left.empty();
    }, 20)) << "left behind: " << left;

    free();
    EXPECT_TRUE(Eventually([&] { return Read(local)["/big.bin"] == "F:" + big; })) << More();
    EXPECT_TRUE(SidesEqual()) << More();
    // The working directory keeps nothing of the transfer.
    EXPECT_TRUE(Eventually([&] { return FilesBelow(local).size() == 2; }, 20)) << More();
  }

  std::unique_ptr<fake_ui::Process> holder;
  std::string small;
  bool mounted = false;
};

// The drive is a small file system of its own that the test fills.
TEST_F(SyncFaultsE2ETest, FullDiskIsReportedAndTheFileArrivesOnceThereIsRoom) {
  small = dir.file("small");
  fs::create_directories(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "no small file system to fill here: mount: " << std::strerror(errno)
                 << " (the layer's full-disk setting stands in: FullDiskBySettingOfTheLayer)";
  mounted = true;
  FullDiskRow({}, [&] { Write(small + "/filler", std::string(800 * 1024, 'f')); },
              [&] { fs::remove(small + "/filler"); });
}

// Where no file system can be mounted: the layer's full-disk setting, switched by a control
// file that the dravik.exe child reads.
TEST_F(SyncFaultsE2ETest, FullDiskBySettingOfTheLayer) {
  small = dir.file("small");
  fs::create_directories(small);
  const std::string control = dir.file("full-disk");
  FullDiskRow({{"WIN32_FULL_DISK", control}}, [&] { Write(control, "S\n"); },
              [&] { fs::remove(control); });
}

// A file another program holds open without sharing: the NAS's change of it is reported
// with a "locked_file" notice (-23) and lands once the program lets go.
TEST_F(SyncFaultsE2ETest, LockedFileIsReportedAndSyncsOnceReleased) {
  Write(share + "/a.txt", "alpha");
  Write(share + "/held.txt", "first");
  StartView();
  StartDaemonWith({});
  Link();
  ASSERT_TRUE(SidesEqual()) << More();

  holder.reset(new fake_ui::Process(LOCK_HOLDER, {dir.win("sync\\held.txt"), dir.file("held.marker")},
                                    {{"WIN32_DRIVE_T", dir.host()}, {"WIN32_RUNTIME_DIR", runtime()}}));
  ASSERT_TRUE(Eventually([&] { return dir.exists("held.marker"); }, 20)) << holder->err();
  ASSERT_NE(0u, sim.ModifyFile(kView, "/held.txt", "second, from the NAS")) << sim.error();
  const auto locked_notice = [&] {
    for (const Value& v : Reports("notify"))
      if (v.at("notify").s == "locked_file" && v.has("error") && Code(v.at("error").at("code")) == -23 &&
          v.at("path").s == "/held.txt" && v.at("session_id").i == 1)
        return true;
    return false;
  };
  ASSERT_TRUE(Eventually(locked_notice)) << More();
  EXPECT_EQ("F:first", Read(local)["/held.txt"]);

  kill(holder->pid(), SIGKILL);
  holder->wait();
  holder.reset();
  EXPECT_TRUE(Eventually([&] { return Read(local)["/held.txt"] == "F:second, from the NAS"; })) << More();
  EXPECT_TRUE(SidesEqual()) << More();
}

// The local volume does not tell names apart by case, the NAS does: a rename that only
// changes case, on either side, leaves one file in the new case with its content.
TEST_F(SyncFaultsE2ETest, CaseOnlyRenamesKeepOneFileWithItsContent) {
  Write(share + "/B.txt", "bravo");
  FirstSync();
  fs::rename(local + "/a.txt", local + "/A.txt");
  ASSERT_NE(0u, sim.Rename(kView, "/B.txt", "/b.txt")) << sim.error();
  const auto settled = [&] {
    const Tree l = Read(local), s = Read(share);
    return l == s && l.count("/A.txt") && l.count("/b.txt");
  };
  EXPECT_TRUE(Eventually(settled)) << More();
  Tree l = Read(local);
  EXPECT_EQ("F:alpha", l["/A.txt"]);
  EXPECT_EQ("F:bravo", l["/b.txt"]);
  EXPECT_EQ(0u, l.count("/a.txt"));
  EXPECT_EQ(0u, l.count("/B.txt"));
  EXPECT_EQ(l, Read(share)) << More();
}

// The other way round on the NAS: the creation's path (/C.txt) comes first in the tree's
// order, before the removal of /c.txt, which names the same local file.
TEST_F(SyncFaultsE2ETest, NasCaseOnlyRenameToUpperCaseKeepsTheFile) {
  Write(share + "/c.txt", "charlie");
  FirstSync();
  ASSERT_NE(0u, sim.Rename(kView, "/c.txt", "/C.txt")) << sim.error();
  EXPECT_TRUE(Eventually([&] {
    const Tree l = Read(local);
    return l == Read(share) && l.count("/C.txt");
  })) << More();
  Tree l = Read(local);
  EXPECT_EQ("F:charlie", l["/C.txt"]) << More();
  EXPECT_EQ(0u, l.count("/c.txt"));
}

// dravik killed while a large download and a large upload are under way, then started and
// linked again: both sides converge, with no partial file and no conflict copy.
TEST_F(SyncFaultsE2ETest, KilledMidSyncConvergesAfterRestart) {
  StartView();
  StartDaemonWith({});
  Link();
  Write(local + "/a.txt", "unchanged");
  ASSERT_TRUE(SidesEqual()) << More();

  const std::string down = Pattern(16 << 20, 2), up = Pattern(16 << 20, 3);
  // The download breaks off half way (its data stays for a resume) and the upload is held
  // once the NAS has it whole; the daemon dies with both unfinished.
  ASSERT_TRUE(sim.Set(NasSim::Obj({{"download_cut", 8 << 20}, {"download_cut_times", 1}})));
  ASSERT_TRUE(sim.Script(23, NasSim::Obj({{"hang", true}})));
  ASSERT_NE(0u, sim.CreateFile(kView, "/down.bin", down)) << sim.error();
  // Whole, or the upload held could be of the empty file the write shows first: that
  // version, applied once released, is one the restarted daemon never recorded, and it
  // rightly keeps the local file as a conflict copy.
  PutWhole(local, "/up.bin", up);
  ASSERT_TRUE(Eventually([&] { return SimSaw(sim, 27, "cut") && SimSaw(sim, 23, "hung"); })) << More();
  ASSERT_EQ(0, kill(daemon->pid(), SIGKILL));
  EXPECT_EQ(1000 + SIGKILL, daemon->wait());
  ASSERT_TRUE(sim.ClearScripts());
  ASSERT_TRUE(sim.Release(23));

  StartDaemonWith({});
  Link();
  EXPECT_TRUE(Eventually([&] {
    Tree l = Read(local);
    return l == Read(share) && l["/down.bin"] == "F:" + down && l["/up.bin"] == "F:" + up;
  }, 120)) << More();
  const Tree l = Read(local);
  EXPECT_EQ((std::vector<std::string>{"/a.txt", "/down.bin", "/up.bin"}), [&] {
    std::vector<std::string> names;
    for (const auto& kv : l) names.push_back(kv.first);
    return names;
  }()) << More();
  for (const auto& kv : Read(share)) EXPECT_EQ(std::string::npos, kv.first.find("_Conflict")) << kv.first;
}

// Two connections over TLS: one verified against the test CA, one that accepts an untrusted
// certificate by its pinned fingerprint. When the second NAS shows another certificate, that
// connection is refused (-24) and nothing of it syncs until "reload_connection" brings the
// new fingerprint.
TEST_F(SyncFaultsE2ETest, TlsVerifiedAndPinnedConnections) {
  NasSim sim2;
  ASSERT_TRUE(sim2.Start()) << sim2.error();
  Json::Value sessions(Json::arrayValue);
  sessions.append(kSession);
  ASSERT_TRUE(sim2.Model(NasSim::Obj({{"sessions", sessions}})));
  ASSERT_TRUE(sim2.SetUser(1000, {100}, true));
  const uint64_t kView2 = 8;
  const std::string share2 = dir.file("share2"), local2 = dir.file("sync2");
  fs::create_directories(share2);
  fs::create_directories(local2);
  Write(share + "/one.txt", "over verified TLS");
  Write(share2 + "/two.txt", "over pinned TLS");
  StartView();
  ASSERT_EQ(share2, sim2.AddView(kView2, kNode, "/Sync", share2)) << sim2.error();
  fs::copy_file(sim.ca_file(), dir.file("certs.pem"));
  const std::string main_pin = Fingerprint(sim2.cert_file()), foreign_pin = Fingerprint(sim2.foreign_cert_file());
  ASSERT_EQ(64u, main_pin.size());
  ASSERT_NE(main_pin, foreign_pin);

  StartDaemonWith({});
  ASSERT_EQ("{\"ack\": \"ok\"}", AskText({{"action", "link"}}));
  ASSERT_EQ("{\"ack\": \"ok\"}", Ask(ConnectionRequest(1, sim, {{"use_ssl", 1}, {"ssl_server_hostname", "127.0.0.1"}})).str());
  const auto pinned = [&](const std::string& pin) {
    return ConnectionRequest(2, sim2, {{"use_ssl", 1}, {"ssl_allow_untrust", 1}, {"ssl_cert_fingerprint", pin}});
  };
  ASSERT_EQ("{\"ack\": \"ok\"}", Ask(pinned(main_pin)).str());
  AddSession(1, 1, kView, dir.win("sync"));
  AddSession(2, 2, kView2, dir.win("sync2"));
  EXPECT_TRUE(SidesEqual()) << More();
  EXPECT_TRUE(Eventually([&] { return Read(local2) == Read(share2); })) << More();
  EXPECT_LT(0, sim.Status()["tls_handshakes"].asInt());
  EXPECT_LT(0, sim2.Status()["tls_handshakes"].asInt());

  // The second NAS now shows a certificate of its own and drops every channel, so the next
  // ones meet it.
  ASSERT_TRUE(sim2.Set(NasSim::Obj({{"tls_cert", "foreign"}})));
  ASSERT_TRUE(sim2.Call(NasSim::Obj({{"op", "drop_connections"}}))["ok"].asBool());
  ASSERT_NE(0u, sim2.CreateFile(kView2, "/after-change.txt", "held back")) << sim2.error();
  ASSERT_NE(0u, sim.CreateFile(kView, "/still.txt", "the first goes on")) << sim.error();
  EXPECT_TRUE(Eventually([&] { return Noticed("error", "error_type", -24, "connection_id", 2); })) << More();
  EXPECT_TRUE(Eventually([&] { return Read(local)["/still.txt"] == "F:the first goes on"; })) << More();
  EXPECT_EQ(0u, Read(local2).count("/after-change.txt"));
  EXPECT_FALSE(Noticed("error", "error_type", -24, "connection_id", 1)) << Notices();

  ASSERT_EQ("{\"ack\": \"ok\"}", Ask([&] {
              Value v = pinned(foreign_pin);
              v["action"] = "reload_connection";
              return v;
            }()).str());
  EXPECT_TRUE(Eventually([&] { return Read(local2)["/after-change.txt"] == "F:held back"; })) << More();
  EXPECT_TRUE(Eventually([&] { return Read(local2) == Read(share2); })) << More();
}

}  // namespace
