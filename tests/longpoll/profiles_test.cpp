// The Syncer's refresh of the user's rights and filter profiles from a pull reply: the group
// text and the access rescan when it changes, the administrator flag and uid, the profile
// hash comparison, "get_profile" and the renewal of the profile folder with its failures.
#include <dirent.h>

#include <algorithm>
#include <filesystem>

#include "longpoll_fixture.h"
#include "win32.h"

namespace syncertest {
namespace {

// Drives a Syncer against a simulated NAS and checks what a pull reply changes in a session: the
// profile files on disk, the profile set in the Registry, and the administrator flag, uid and
// group text in the event database. The Syncer works on a context that holds a copy of the
// Registry entry, so tests that install a set in the Registry call Take afterwards to bring it
// into that copy. PullEvent and ReloadServerFilter fetch profiles only when the hashes differ,
// while ReloadProfile takes no reply and starts the fetch directly. Counted requests and log lines
// then show which path ran.
const char kProfileA[] = "[Version]\nmajor = 1\nminor = 0\n[File]\nblack_ext = \"tmp\"\n";
const char kProfileB[] = "[Version]\nmajor = 1\nminor = 0\n[File]\nblack_ext = \"exe\"\n";
const char kProfileC[] = "[Version]\nmajor = 1\nminor = 0\n[File]\nblack_name = \"c.bin\"\n";

// The names in a host folder, sorted ("." and ".." left out); empty when it does not exist.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error_code the iterator becomes the end iterator for a missing folder instead of
  // throwing. An empty result therefore means "missing or empty", and tests that must tell the two
  // apart need another check.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    out.push_back(e.path().filename().string());
  // Directory order is unspecified, and the tests compare whole vectors.
  std::sort(out.begin(), out.end());
  return out;
}

// Binary mode keeps CR LF as it is, which the line-end test depends on. A file that cannot be
// opened reads as "".
std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates or overwrites the file, but not its folder: the parent has to exist, and a failed open
// goes unreported here.
void WriteHost(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// An empty vector still gives a "profile_list" member, with no elements. That differs from a plain
// PObject(), which lacks the member; the hash cases use both.
PObject ReplyWithHashes(const std::vector<std::string>& hashes) {
  PObject r;
  PObject::array_type list;
  for (const std::string& h : hashes) {
    PObject p;
    p["hash"] = ustring(h.c_str());
    list.push_back(p);
  }
  r["profile_list"] = list;
  return r;
}

class ProfilesTest : public SyncerTest {
 protected:
  // A profile set whose profiles carry these digests.
  static shared_pointer<ProfileSet> SetOf(const std::vector<std::string>& md5s) {
    // The profiles get a digest and no rules, so such a set serves hash comparisons but not path
    // filtering.
    shared_pointer<ProfileSet> set(new ProfileSet());
    for (const std::string& m : md5s) {
      shared_pointer<Profile> p(new Profile());
      p->SetMD5(m);
      set->push_back(p);
    }
    return set;
  }
  // Returns the shared pointer itself, null when the session has no set. Tests compare pointers to
  // see whether a new set was installed, and holding one keeps the old set alive after its
  // replacement.
  static shared_pointer<ProfileSet> StoredSet(uint64_t sess) {
    Registry::Entry e;
    EXPECT_EQ(1, Registry::GetInstance().Find(sess, e));
    return e.server_black_lists;
  }
  // Failures come back as texts of their own, so an expectation that misses shows whether the
  // session or only the key was absent.
  static std::string Config(uint64_t sess, const char* key) {
    Registry::Entry e;
    if (Registry::GetInstance().Find(sess, e) != 1) return "<no session>";
    ustring v;
    if (e.event_db->getConfigStrByKey(ustring(key), v) != 0) return "<none>";
    return U(v);
  }
  std::string WorkingDir(uint64_t sess) const {
    return dir.file("s" + std::to_string(sess) + "/.KestrovaWorkingDirectory");
  }
  // Asks the simulated NAS for the digest, so the expected value is computed on the server's side
  // and not by the client code under test.
  std::string ProfileHash(const std::string& content) {
    return sim.Digest(content)["profile_md5"].asString();
  }
  // One session with the Syncer's context on it and the pipeline watched.
  void OneSession() {
    // The session belongs to the connection, so the connection is added first. Take comes last
    // because it needs the registered session.
    AddConnection(Info());
    AddSession(1);
    WatchPipeline();
    Take(1);
  }
  // Counts the recorded filter replacements; calls_m guards the list.
  size_t Replaced() {
    std::lock_guard<std::mutex> l(calls_m);
    return replaced.size();
  }
};

// The two flags keep "none" apart from "empty": has_set false installs a null set and has_list
// false leaves "profile_list" out of the reply, whatever the vectors hold.
struct HashCase {
  const char* name;
  bool has_set;
  std::vector<std::string> set;
  bool has_list;
  std::vector<std::string> reply;
  bool changed;
};

TEST_F(ProfilesTest, ProfileHashesAreComparedSortedAndConcatenated) {
  // Each side is sorted and joined to one text. {"a2","b1"} and {"b1","a2"} both give "a2b1", so
  // nothing changed; {"a2"} against {"a2","a2"} compares "a2" with "a2a2" and differs. A missing
  // list or set counts as "".
  const std::vector<HashCase> cases = {
      {"same hashes in another order", true, {"a2", "b1"}, true, {"b1", "a2"}, false},
      {"no list for a set with profiles", true, {"a2", "b1"}, false, {}, true},
      {"no list and no set", false, {}, false, {}, false},
      {"empty list and an empty set", true, {}, true, {}, false},
      {"one profile more on the NAS", true, {"a2"}, true, {"a2", "a2"}, true},
      {"a profile for a session without one", false, {}, true, {"x"}, true},
      {"concatenations equal, profiles not", true, {"ab", "c"}, true, {"a", "bc"}, false},
  };
  AddConnection(Info());
  AddSession(1);
  for (const HashCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The set goes into the Registry before Take, because the comparison uses the Syncer's copy of
    // the entry.
    Registry::GetInstance().SetProfileSet(1, c.has_set ? SetOf(c.set) : shared_pointer<ProfileSet>());
    Take(1);
    PObject reply = c.has_list ? ReplyWithHashes(c.reply) : PObject();
    EXPECT_EQ(c.changed, syncer->IsProfileChanged(reply));
  }
  // The last row shows what the comparison is: the texts, not the lists.
  EXPECT_TRUE(LogHas("client hash = 'abc'; server hash = 'abc'\n"));

  // Equal hashes: no "get_profile".
  Registry::GetInstance().SetProfileSet(1, SetOf({"a2", "b1"}));
  Take(1);
  PObject reply = ReplyWithHashes({"b1", "a2"});
  EXPECT_EQ(0, syncer->ReloadServerFilter(reply));
  EXPECT_EQ(0u, sim.Requests(SCMD_GET_PROFILE).size());

  // No list for a set with profiles: they are fetched, and the NAS has none now.
  PObject without;
  // The client text is "a2b1" and the server text is "", so a fetch follows. The simulated NAS was
  // given no profiles, hence the new set exists but is empty.
  EXPECT_EQ(0, syncer->ReloadServerFilter(without));
  EXPECT_EQ(1u, sim.Requests(SCMD_GET_PROFILE).size());
  ASSERT_TRUE(static_cast<bool>(StoredSet(1)));
  EXPECT_EQ(0u, StoredSet(1)->size());
  // There is no Take in between, so this also shows that the renewal updated the Syncer's own copy
  // and not just the Registry.
  EXPECT_FALSE(syncer->IsProfileChanged(without));
}

TEST_F(ProfilesTest, ProfilesOfThePullLandInReplyOrderAndTheNextPullFetchesNone) {
  ASSERT_TRUE(sim.SetProfiles({kProfileA, kProfileB, kProfileC}));
  OneSession();
  // A file under a name the new profiles do not use: it would survive if the folder were merged
  // into instead of replaced.
  WriteHost(ProfileFolder(1) + "/old", "[Version]\nmajor = 1\nminor = 0\n");
  const shared_pointer<ProfileSet> before = StoredSet(1);
  ASSERT_EQ(0, syncer->PullEvent());

  // Files are named by their index in the reply, so the contents below also prove the order.
  EXPECT_EQ((std::vector<std::string>{"0", "1", "2"}), Names(ProfileFolder(1)));
  EXPECT_EQ(kProfileA, ReadHost(ProfileFolder(1) + "/0"));
  EXPECT_EQ(kProfileB, ReadHost(ProfileFolder(1) + "/1"));
  EXPECT_EQ(kProfileC, ReadHost(ProfileFolder(1) + "/2"));
  EXPECT_TRUE(Names(WorkingDir(1)).empty()) << "the received files were moved away";
  // Lists the parent folder, since asking Names for profiles.bak itself could not tell a removed
  // folder from an empty one.
  const std::vector<std::string> db_folder = Names(dir.file("s1db"));
  EXPECT_EQ(0, std::count(db_folder.begin(), db_folder.end(), "profiles.bak"));
  EXPECT_EQ(0, std::count(db_folder.begin(), db_folder.end(), "profiles.tmp"));

  const shared_pointer<ProfileSet> set = StoredSet(1);
  ASSERT_TRUE(static_cast<bool>(set));
  EXPECT_TRUE(set != before);
  EXPECT_EQ(3u, set->size());
  std::vector<std::string> hashes = {ProfileHash(kProfileA), ProfileHash(kProfileB),
                                     ProfileHash(kProfileC)};
  // GetHash joins the sorted digests. The order of the files 0, 1 and 2 plays no part in it, so
  // the expected digests are sorted as well.
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(hashes[0] + hashes[1] + hashes[2], set->GetHash());
  // Profile A blocks the extension "tmp", so the path is refused only if the loaded rules are in
  // use, not just the digests.
  EXPECT_EQ(-518, set->TestFilePath(ustring("/x/a.tmp"))) << "the profiles filter";
  {
    std::lock_guard<std::mutex> l(calls_m);
    ASSERT_EQ(1u, replaced.size()) << "the filters are re-applied once";
    EXPECT_EQ(std::make_pair(uint64_t(1), false), replaced[0]);
  }
  const Json::Value gets = sim.Requests(SCMD_GET_PROFILE);
  ASSERT_EQ(1u, gets.size());
  EXPECT_EQ("get_profile", gets[0]["object"]["action"].asString());
  EXPECT_EQ(kSession, gets[0]["object"]["session"].asString());

  // The second pull sees the digests stored by the first. The request count stays at 1, which
  // shows that the computed hash equals what the NAS lists.
  Take(1);
  ASSERT_EQ(0, syncer->PullEvent());
  EXPECT_EQ(1u, sim.Requests(SCMD_GET_PROFILE).size()) << "the hashes match now";
}

TEST_F(ProfilesTest, AFailedMoveOfTheOldFolderKeepsItAndFailsThePull) {
  ASSERT_TRUE(sim.SetProfiles({kProfileA}));
  OneSession();
  WriteHost(ProfileFolder(1) + "/old", kProfileB);
  // A handle on the folder that does not share deletion: the folder cannot be moved.
  const std::string folder = dir.win("s1db") + "/profiles";
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all. FILE_SHARE_DELETE is
  // left out on purpose: adding it would let the move succeed and the test would lose its fault.
  HANDLE h = CreateFileW(ustring(folder.c_str()).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ(ERR_SYS, syncer->ReloadProfile());
  CloseHandle(h);
  EXPECT_TRUE(LogHas("Update profile failed.\n"));
  EXPECT_TRUE(LogHas("Cannot neither move or copy from '"));
  EXPECT_EQ((std::vector<std::string>{"old"}), Names(ProfileFolder(1)));
  EXPECT_EQ(kProfileB, ReadHost(ProfileFolder(1) + "/old"));
  // The session started without a set, so null here means that the failed renewal left the entry
  // alone.
  EXPECT_FALSE(static_cast<bool>(StoredSet(1))) << "no set was installed";
  EXPECT_EQ(0u, Replaced());
  EXPECT_TRUE(Names(WorkingDir(1)).empty());

  // Through the pull: the failure is the pull's, and its events wait for the next one.
  ASSERT_NE(0u, sim.CreateFile(View(1), "/e.txt", "e"));
  h = CreateFileW(ustring(folder.c_str()).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  Take(1);
  EXPECT_EQ(ERR_SYS, syncer->PullEvent());
  CloseHandle(h);
  EXPECT_TRUE(Pushed().empty());
  // The sync id must not advance on a failed pull, or the next one would start after /e.txt and
  // never deliver it.
  EXPECT_EQ(0u, StoredSyncId(1));
}

// One scripted reply of the NAS with the error ReloadProfile has to return and the log text it has
// to add.
struct GetProfileFailure {
  const char* name;
  Json::Value behaviour;
  int result;
  const char* logged;
};

TEST_F(ProfilesTest, AFailedGetProfileLeavesTheFolderAndRemovesWhatCame) {
  // "merge" puts the error into a reply that still carries the files, so received files exist and
  // have to be cleaned up. The other two rows are a plain error reply and a dropped connection.
  const std::vector<GetProfileFailure> cases = {
      {"error with the files", NasSim::Obj({{"merge", NasSim::Obj({{"error", NasSim::Obj({{"code", 0x3002}})}})}}),
       ERR_PERMISS, "ReloadProfile: response: "},
      {"quota error", NasSim::Obj({{"error", 0x4001}}), ERR_QUOTA, "ReloadProfile: response: "},
      {"dropped", NasSim::Obj({{"drop", true}}), ERR_IO, "ProtoGetProfile: fail to get profiles. -2.\n"},
  };
  ASSERT_TRUE(sim.SetProfiles({kProfileA, kProfileB}));
  OneSession();
  WriteHost(ProfileFolder(1) + "/old", kProfileC);
  for (const GetProfileFailure& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim.Script(SCMD_GET_PROFILE, c.behaviour));
    // The first two cases log the same text, so the count has to grow by one; a plain search would
    // find the line of the earlier case.
    const size_t before = LogCount(c.logged);
    EXPECT_EQ(c.result, syncer->ReloadProfile());
    EXPECT_EQ(before + 1, LogCount(c.logged));
    // The one "old" file is written before the loop and has to survive all three failures in turn.
    EXPECT_EQ((std::vector<std::string>{"old"}), Names(ProfileFolder(1)));
    EXPECT_TRUE(Names(WorkingDir(1)).empty()) << "received files are removed";
    EXPECT_FALSE(static_cast<bool>(StoredSet(1)));
    EXPECT_EQ(0u, Replaced());
  }
  EXPECT_TRUE(LogHas("ProtoGetProfile:(-2)\n"));
  // The first reply did carry the files.
  const Json::Value gets = sim.Requests(SCMD_GET_PROFILE);
  // Three cases and three requests: a failed fetch, even a dropped one, is not repeated within the
  // call.
  ASSERT_EQ(3u, gets.size());
}

TEST_F(ProfilesTest, StaleFoldersOfAnEarlierRunDoNotStopTheUpdate) {
  ASSERT_TRUE(sim.SetProfiles({kProfileA}));
  OneSession();
  const std::string bak = ProfileFolder(1) + ".bak";
  const std::string tmp = ProfileFolder(1) + ".tmp";
  // Made through the layer, as an earlier run of the daemon would have.
  ASSERT_EQ(0, FSMKDir(ustring((dir.win("s1db") + "/profiles.bak").c_str()), false));
  WriteHost(bak + "/0", kProfileC);
  ASSERT_EQ(0, FSMKDir(ustring((dir.win("s1db") + "/profiles.tmp").c_str()), false));
  // "0" clashes with the name of the new profile and "7" does not. If the stale folder were
  // reused, the first could show old content and the second would remain as an extra file.
  WriteHost(tmp + "/0", kProfileB);
  WriteHost(tmp + "/7", kProfileC);
  ASSERT_EQ(0, syncer->ReloadProfile());
  EXPECT_EQ((std::vector<std::string>{"0"}), Names(ProfileFolder(1))) << "nothing of the old .tmp";
  EXPECT_EQ(kProfileA, ReadHost(ProfileFolder(1) + "/0"));
  EXPECT_TRUE(Names(bak).empty());
  EXPECT_TRUE(Names(tmp).empty());
  ASSERT_TRUE(static_cast<bool>(StoredSet(1)));
  EXPECT_EQ(ProfileHash(kProfileA), StoredSet(1)->GetHash());

  // A folder that a failed restore left missing is simply renewed.
  std::filesystem::remove_all(ProfileFolder(1));
  // A different profile than before, so the content check below cannot pass on anything left from
  // the first renewal.
  ASSERT_TRUE(sim.SetProfiles({kProfileB}));
  ASSERT_EQ(0, syncer->ReloadProfile());
  EXPECT_EQ((std::vector<std::string>{"0"}), Names(ProfileFolder(1)));
  EXPECT_EQ(kProfileB, ReadHost(ProfileFolder(1) + "/0"));
}

TEST_F(ProfilesTest, RenewalChangesOnlyTheProfileSetOfTheSession) {
  ASSERT_TRUE(sim.SetProfiles({kProfileA}));
  OneSession();
  // The control thread pauses the session and switches it read-only while the Syncer
  // works on its copy of the entry.
  ASSERT_EQ(1, Registry::GetInstance().SetPause(1, true));
  ASSERT_EQ(1, Registry::GetInstance().SetReadOnly(1, true));
  ASSERT_EQ(0, syncer->ReloadProfile());
  Registry::Entry e;
  ASSERT_EQ(1, Registry::GetInstance().Find(1, e));
  EXPECT_TRUE(e.pause) << "the pause stays";
  EXPECT_TRUE(e.read_only);
  ASSERT_TRUE(static_cast<bool>(e.server_black_lists));
  EXPECT_EQ(1u, e.server_black_lists->size());
  // Pointer equality: the Registry and the Syncer's context share one set, not two equal ones.
  EXPECT_TRUE(e.server_black_lists == syncer->GetContext().entry.server_black_lists);

  // An empty list gives a new, empty set: no old profile keeps filtering.
  const shared_pointer<ProfileSet> old = e.server_black_lists;
  ASSERT_TRUE(sim.SetProfiles({}));
  ASSERT_EQ(0, syncer->ReloadProfile());
  const shared_pointer<ProfileSet> now = StoredSet(1);
  ASSERT_TRUE(static_cast<bool>(now));
  EXPECT_TRUE(now != old);
  EXPECT_EQ(0u, now->size());
  EXPECT_EQ("", now->GetHash());
  // The same path that profile A refuses now passes with 0.
  EXPECT_EQ(0, now->TestFilePath(ustring("/x/a.tmp")));
  EXPECT_EQ(1u, old->size()) << "a worker's copy of the old set stays whole";
  EXPECT_TRUE(Names(ProfileFolder(1)).empty());
}

TEST_F(ProfilesTest, ProfileWithWindowsLineEndsLandsUnchangedAndMatchesTheNasHash) {
  // Profile A with CR LF line ends, so the two digests can be compared further down.
  const std::string crlf =
      "[Version]\r\nmajor = 1\r\nminor = 0\r\n[File]\r\nblack_ext = \"tmp\"\r\n";
  ASSERT_TRUE(sim.SetProfiles({crlf}));
  OneSession();
  ASSERT_EQ(0, syncer->PullEvent());
  EXPECT_EQ(crlf, ReadHost(ProfileFolder(1) + "/0")) << "the bytes as they came";
  // The "hash" that the NAS lists for the file.
  const std::string nas_hash = ProfileHash(crlf);
  ASSERT_TRUE(static_cast<bool>(StoredSet(1)));
  EXPECT_EQ(nas_hash, StoredSet(1)->GetHash());
  EXPECT_EQ(ProfileHash(std::string(kProfileA)), nas_hash) << "CR LF read as LF";
  // The file keeps its CR LF while the hash reads it as LF. If the client hashed differently from
  // the NAS, the texts would never match and each pull would fetch the profiles again.
  Take(1);
  ASSERT_EQ(0, syncer->PullEvent());
  EXPECT_EQ(1u, sim.Requests(SCMD_GET_PROFILE).size());
}

// ---------------------------------------------------------------- rights

TEST_F(ProfilesTest, AdministratorFlagAndUidAreStoredWhenReported) {
  OneSession();
  PObject admin;
  admin["is_admin"] = static_cast<PObject::integer_type>(1);
  admin["uid"] = static_cast<PObject::integer_type>(1234);
  EXPECT_EQ(0, syncer->ReloadGroupSet(admin));
  EXPECT_EQ("1", Config(1, "is_admin"));
  EXPECT_TRUE(LogHas("User is admin '1'\n"));
  uint32_t uid = 0;
  // The context's event_db is the session's database, so this reads back what ReloadGroupSet
  // stored.
  ASSERT_EQ(0, syncer->GetContext().entry.event_db->getUid(uid));
  EXPECT_EQ(1234u, uid);

  PObject none;
  EXPECT_EQ(0, syncer->ReloadGroupSet(none));
  EXPECT_EQ("1", Config(1, "is_admin")) << "a reply without it leaves it";
  PObject user;
  // A reported 0 must be stored, unlike a missing member, which leaves the old value; otherwise a
  // user who lost the rights would stay an administrator.
  user["is_admin"] = static_cast<PObject::integer_type>(0);
  EXPECT_EQ(0, syncer->ReloadGroupSet(user));
  EXPECT_EQ("0", Config(1, "is_admin"));

  // From the NAS's own pull reply.
  ASSERT_TRUE(sim.SetUser(77, {5, 6}, true));
  ASSERT_EQ(0, syncer->PullEvent());
  EXPECT_EQ("1", Config(1, "is_admin"));
  // The group text is the count followed by the ids, with a space after each number: {5, 6} gives
  // "2 5 6 ".
  EXPECT_EQ("2 5 6 ", Config(1, "group"));
  ASSERT_EQ(0, syncer->GetContext().entry.event_db->getUid(uid));
  EXPECT_EQ(77u, uid);
}

// Builds the "group" member as an array of integers, the form ReloadGroupSet accepts as a list of
// groups.
PObject Groups(const std::vector<uint64_t>& ids) {
  PObject r;
  PObject::array_type a;
  for (uint64_t id : ids) a.push_back(PObject(static_cast<PObject::integer_type>(id)));
  r["group"] = a;
  return r;
}

TEST_F(ProfilesTest, AChangedGroupSetChecksEveryKnownItemAgain) {
  OneSession();
  FileEventDB& db = *syncer->GetContext().entry.event_db;
  // The fields get distinct values, so the checks on the event below catch a field that was
  // dropped or swapped on the way from the record.
  DBFileInfo file;
  file.path = ustring("/a.txt");
  file.syncID = 4;
  file.maxSyncID = 4;
  file.fileSize = 3;
  file.fileCheckSum = ustring("hash-a");
  file.serverAclAttribute = ustring("acl-a");
  file.serverAclHash = ustring("aclhash-a");
  file.serverUnixUid = 1000;
  file.serverUnixMode = 420;
  file.serverSharePrivRoList = ustring("ro");
  ASSERT_EQ(0, db.setEventInfo(file));
  DBFileInfo folder;
  folder.path = ustring("/d");
  folder.fileType = 1;
  folder.syncID = 2;
  // The folder's syncID and maxSyncID differ, so the check for 5 on m_max_id shows which of them
  // it comes from.
  folder.maxSyncID = 5;
  ASSERT_EQ(0, db.setEventInfo(folder));
  // Held back locally: one for access rights, one by selective sync.
  ASSERT_EQ(0, mkdir(dir.file("s1/d").c_str(), 0755));
  // The file really exists locally, since its held-back event is expected to return as an upload.
  WriteHost(dir.file("s1/d/x.txt"), "x");
  FilteredEvent acl;
  acl.is_exist = true;
  acl.filter_type = FilteredEvent::FILTERED_ACL;
  acl.path = ustring("/d/x.txt");
  acl.name = ustring("x.txt");
  ASSERT_EQ(0, db.setLocalFilteredEvent(acl));
  // The control: a copy that differs in path, name and filter type. A changed group affects access
  // rights, not the user's selection, so this event must stay held back.
  FilteredEvent sel = acl;
  sel.filter_type = FilteredEvent::FILTERED_SELECTIVE_SYNC;
  sel.path = ustring("/s.txt");
  sel.name = ustring("s.txt");
  ASSERT_EQ(0, db.setLocalFilteredEvent(sel));

  // The first report only records the set.
  PObject first = Groups({100, 101});
  EXPECT_EQ(0, syncer->ReloadGroupSet(first));
  EXPECT_EQ("2 100 101 ", Config(1, "group"));
  EXPECT_FALSE(LogHas("RescanEventDB"));
  EXPECT_EQ(0u, Pending(1));
  PObject same = Groups({100, 101});
  EXPECT_EQ(0, syncer->ReloadGroupSet(same));
  EXPECT_FALSE(LogHas("RescanEventDB")) << "unchanged";

  // Dropping group 101 turns "2 100 101 " into "1 100 ". The texts differ and the earlier one was
  // not missing, so the rescan starts.
  PObject later = Groups({100});
  EXPECT_EQ(0, syncer->ReloadGroupSet(later));
  EXPECT_EQ("1 100 ", Config(1, "group"));
  EXPECT_TRUE(LogHas("Group change from '2 100 101 ' to '1 100 '\n"));
  EXPECT_TRUE(LogHas("reload local filtered events (type = 1) from database for path '/'\n"));

  std::map<std::string, Event> got;
  // The database's own row of "/", the two records, and the held-back access event.
  for (int i = 0; i < 4; ++i) {
    Event e;
    ASSERT_TRUE(TakeEvent(e));
    // Keyed by path, so the test does not depend on the order in which the events arrive.
    got[U(e.m_path)] = e;
    EventManager::getInstance().DoneEvent(&worker, e);
  }
  Event extra;
  EXPECT_NE(0, EventManager::getInstance().PullEvent(&worker, extra)) << "nothing else: not /s.txt";
  ASSERT_EQ(1u, got.count("/"));
  EXPECT_EQ(static_cast<uint32_t>(Event::F_SERVER | Event::F_DIR), got["/"].m_mode);
  ASSERT_EQ(1u, got.count("/a.txt"));
  const Event& a = got["/a.txt"];
  EXPECT_EQ(Event::EV_MODIFY, a.m_type);
  EXPECT_EQ(static_cast<uint32_t>(Event::F_SERVER), a.m_mode);
  EXPECT_EQ(4u, a.m_sync_id);
  EXPECT_EQ(3u, a.m_data_size);
  EXPECT_EQ("hash-a", U(a.m_data_hash));
  EXPECT_EQ("acl-a", U(a.m_privilege.kvel_acl.kvel_acl));
  EXPECT_EQ("aclhash-a", U(a.m_privilege.kvel_acl.kvel_acl_hash));
  EXPECT_EQ(1000u, a.m_privilege.unix_mode.uid);
  EXPECT_EQ(420u, a.m_privilege.unix_mode.mode);
  EXPECT_EQ("ro", U(a.m_privilege.share_priv.share_priv_ro_list));
  ASSERT_EQ(1u, got.count("/d"));
  EXPECT_EQ(static_cast<uint32_t>(Event::F_SERVER | Event::F_DIR), got["/d"].m_mode);
  EXPECT_EQ(Event::EV_MODIFY, got["/d"].m_type);
  EXPECT_EQ(5u, got["/d"].m_max_id);
  ASSERT_EQ(1u, got.count("/d/x.txt")) << "the held-back access event, as an upload";
  EXPECT_TRUE(got["/d/x.txt"].isLocalEvent());

  // A member that is not an array counts as no group.
  PObject odd;
  odd["group"] = ustring("100");
  EXPECT_EQ(0, syncer->ReloadGroupSet(odd));
  EXPECT_EQ("0 ", Config(1, "group"));
}

}  // namespace
}  // namespace syncertest
