/*
 * Checks how one shared ProfileManager turns filter files, given as folders, single files or JSON
 * text, into a set of profiles per user id, and how those sets judge paths and sizes. The fixture
 * writes files to drive C:, a test loads them for a user, takes a ProfileSet and queries it, where
 * 0 means not filtered and a negative code names the kind of rule that matched. JSON is first
 * written out as a filter file and then read like the others. The manager is state shared by all
 * cases: clearing it and adding single profiles happen between GetProfileManagerLock and
 * PutProfileManagerLock, while the folder loads and set lookups are called without that lock.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../win32_files/drive_fixture.h"
#include "filter.h"
#include "profile-manager.h"
#include "utility.h"

namespace {

// These rules overlap on purpose: b.tmp matches both the extension rule, reported as -518, and the
// name rule, reported as -517, so the code tells which profile decided.
const char kBlocksTmp[] = "[Version]\nmajor = 1\nminor = 0\n[File]\nblack_ext = \"tmp\"\n";
const char kBlocksName[] = "[Version]\nmajor = 1\nminor = 0\n[File]\nblack_name = \"b.tmp\"\n";
const char kBlocksExe[] = "[Version]\nmajor = 1\nminor = 0\n[File]\nblack_ext = \"exe\"\n";

// Profile folders on drive C:; the single manager is emptied before and after each case.
class Profiles : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    Manager().Initialize(std::string(), false);
    Manager().GetProfileManagerLock();
    Manager().Clear();
    Manager().PutProfileManagerLock();
  }
  // Clear comes before the drive is taken down, because it also deletes the files that JSON
  // profiles were written to.
  void TearDown() override {
    Manager().GetProfileManagerLock();
    Manager().Clear();
    Manager().PutProfileManagerLock();
    Manager().Initialize(std::string(), false);
    DriveTest::TearDown();
  }
  static ProfileManager& Manager() { return ProfileManager::GetInstance(); }
  // Turns a relative path with forward slashes into a drive path, so "p/lf" becomes C:\p\lf.
  static ustring Win(const std::string& rel) {
    std::string w = "C:\\" + rel;
    for (char& c : w)
      if (c == '/') c = '\\';
    return ustring(w);
  }
  // A profile folder holding the files given.
  ustring Folder(const std::string& rel, const std::vector<std::pair<std::string, std::string>>& files) {
    // The folder is made even when no files are given, which is how a test gets an existing but
    // empty one.
    MakeDir(rel);
    for (const auto& f : files) MakeFile(rel + "/" + f.first, f.second);
    return Win(rel);
  }
  // Profiles added in this order for `uid`, under the manager's lock as its callers hold it.
  ProfileSet AddInOrder(uint64_t uid, const std::vector<ustring>& files) {
    Manager().GetProfileManagerLock();
    // Ids restart at 0 on each call, so two users filled this way hold different profiles under
    // the same ids.
    uint64_t id = 0;
    for (const auto& f : files) Manager().AddProfileByFile(id++, "p", f, {uid});
    // Released before the lookup, which is called without the lock held.
    Manager().PutProfileManagerLock();
    ProfileSet set;
    EXPECT_EQ(0, Manager().GetUserProfileSet(uid, set));
    return set;
  }
};

}  // namespace

TEST_F(Profiles, AnEmptyFolderGivesNoSet) {
  ustring full = Folder("full", {{"p1", kBlocksTmp}});
  ustring empty = Folder("empty", {});
  ProfileSet set;
  ASSERT_EQ(0, Manager().LoadProfiles(0, full));
  ASSERT_EQ(0, Manager().GetUserProfileSet(0, set));
  ASSERT_EQ(set.size(), 1u);

  // The 0 says that the folder could be listed, not that it held a profile. The user's earlier
  // profile is dropped all the same, so the next lookup finds nothing.
  EXPECT_EQ(0, Manager().LoadProfiles(0, empty));
  EXPECT_EQ(-1, Manager().GetUserProfileSet(0, set));
  EXPECT_EQ(set.size(), 1u);  // the caller's set as it was
  EXPECT_EQ(-1, Manager().LoadUserProfileSet(0, empty, set));
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(Manager().GetHash(0), "");

  // A set that was never filled lets everything pass, even a file of 1 TiB, and has an empty hash.
  ProfileSet fresh;
  EXPECT_EQ(fresh.TestFilePath("/a/b.tmp"), 0);
  EXPECT_EQ(fresh.TestDirectoryPath("/a"), 0);
  EXPECT_EQ(fresh.TestFileSize(1ull << 40), 0);
  EXPECT_EQ(fresh.TestFullPathSize(1ull << 20), 0);
  EXPECT_EQ(fresh.GetHash(), "");
}

// A folder that cannot be listed leaves the manager as it was.
TEST_F(Profiles, AFolderThatCannotBeListedChangesNothing) {
  ASSERT_EQ(0, Manager().LoadProfiles(7, Folder("full", {{"p1", kBlocksTmp}})));
  // Unlike an empty folder, a failed listing must be noticed before the old profiles are dropped.
  // User 7 still has one profile below.
  EXPECT_EQ(-1, Manager().LoadProfiles(7, Win("missing")));
  ProfileSet set;
  EXPECT_EQ(-1, Manager().LoadUserProfileSet(7, Win("missing"), set));
  EXPECT_EQ(set.size(), 0u);
  ASSERT_EQ(0, Manager().GetUserProfileSet(7, set));
  EXPECT_EQ(set.size(), 1u);
}

TEST_F(Profiles, TheHashSortsTheDigestsOfTheFiles) {
  const std::string other = "[File]\nblack_ext = \"doc\"\n";
  ustring folder = Folder("p", {{"a", kBlocksTmp}, {"b", kBlocksTmp}, {"c", other}});
  ProfileSet set;
  ASSERT_EQ(0, Manager().LoadUserProfileSet(0, folder, set));
  ASSERT_EQ(set.size(), 3u);
  std::string same = HashMD5(kBlocksTmp), diff = HashMD5(other);
  EXPECT_EQ(same.size(), 32u);
  // The digests are joined in sorted order without removing duplicates: files a and b have the
  // same text, so theirs appears twice and the hash is 3 x 32 = 96 characters long. Listing order
  // therefore has no effect on it.
  std::string want = same < diff ? same + same + diff : diff + same + same;
  EXPECT_EQ(set.GetHash(), want);
  EXPECT_EQ(Manager().GetHash(0), want);
  EXPECT_EQ(Manager().GetHash(1), "");
  for (size_t i = 0; i < set.size(); ++i) {
    EXPECT_EQ(set[i]->GetName(), "");
    EXPECT_EQ(set[i]->GetId(), i);  // numbered in listing order
  }
}

// The file is read in text mode: CR LF counts as LF. A file that is no filter file keeps its
// digest and filters nothing; one that is gone hashes as empty text.
TEST_F(Profiles, TheDigestIsOfTheTextModeText) {
  const std::string lf = "[File]\nblack_ext = \"tmp\"\n";
  const std::string crlf = "[File]\r\nblack_ext = \"tmp\"\r\n";
  MakeDir("p");
  MakeFile("p/lf", lf);
  MakeFile("p/crlf", crlf);
  MakeFile("p/junk", "not a filter\r\n\x01\x02");
  // The length is given because a plain C string would end at the NUL: 7 bytes of "[File]\n", the
  // NUL and 4 of "tail" make 12.
  MakeFile("p/zero", std::string("[File]\n\0tail", 12));
  Profile p_lf, p_crlf, p_junk, p_gone, p_nul;
  // LoadFromFile returns 0 in each of these cases, also for junk and for a missing file, so its
  // result does not tell whether rules were loaded.
  EXPECT_EQ(0, p_lf.LoadFromFile(Win("p/lf")));
  EXPECT_EQ(0, p_crlf.LoadFromFile(Win("p/crlf")));
  EXPECT_EQ(0, p_junk.LoadFromFile(Win("p/junk")));
  EXPECT_EQ(0, p_gone.LoadFromFile(Win("p/gone")));
  EXPECT_EQ(0, p_nul.LoadFromFile(Win("p/zero")));
  EXPECT_EQ(p_lf.GetMd5(), HashMD5(lf));
  EXPECT_EQ(p_crlf.GetMd5(), p_lf.GetMd5());
  EXPECT_EQ(p_crlf.TestFilePath("/a/b.tmp"), -518);
  // Only the CR before the LF goes; the control bytes stay part of the hashed text.
  EXPECT_EQ(p_junk.GetMd5(), HashMD5("not a filter\n\x01\x02"));
  EXPECT_EQ(p_junk.TestFilePath("/a/b.tmp"), 0);
  EXPECT_EQ(p_gone.GetMd5(), HashMD5(""));
  // The text ends at the NUL, so the tail does not reach the digest.
  EXPECT_EQ(p_nul.GetMd5(), HashMD5("[File]\n"));
  EXPECT_EQ(p_lf.GetPath(), "C:\\p\\lf");
  Profile unloaded;
  EXPECT_EQ(unloaded.TestFilePath("/a/b.tmp"), 0);
  // An empty digest marks a profile that was never loaded, as distinct from a missing file, which
  // has the digest of empty text.
  EXPECT_EQ(unloaded.GetMd5(), "");
}

// The first profile that filters decides, even when a later one would filter too.
TEST_F(Profiles, TheFirstProfileThatFiltersDecides) {
  ustring tmp = Folder("p", {{"ext", kBlocksTmp}, {"name", kBlocksName}});
  ProfileSet ext_first = AddInOrder(1, {tmp + "\\ext", tmp + "\\name"});
  ProfileSet name_first = AddInOrder(2, {tmp + "\\name", tmp + "\\ext"});
  EXPECT_EQ(ext_first.TestFilePath("/a/b.tmp"), -518);
  EXPECT_EQ(name_first.TestFilePath("/a/b.tmp"), -517);
  // The name rule does not match c.tmp, so the question passes on to the second profile and its
  // extension rule.
  EXPECT_EQ(name_first.TestFilePath("/a/c.tmp"), -518);
  EXPECT_EQ(ext_first.TestFilePath("/a/b.txt"), 0);
  // The rules stand in the [File] section, so a directory with the same ending is not filtered.
  EXPECT_EQ(ext_first.TestDirectoryPath("/a.tmp"), 0);
}

TEST_F(Profiles, LoadingAnotherFolderLeavesCopiedSetsIntact) {
  ProfileSet first, second;
  ASSERT_EQ(0, Manager().LoadUserProfileSet(0, Folder("one", {{"p", kBlocksTmp}}), first));
  // Same user as before, so this load replaces the first folder's profiles in the manager. The set
  // taken earlier shares ownership of its profile and must go on filtering tmp.
  ASSERT_EQ(0, Manager().LoadUserProfileSet(0, Folder("two", {{"p", kBlocksExe}}), second));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].use_count(), 2u);  // the manager let go of it; the set and this copy hold it
  EXPECT_EQ(first.TestFilePath("/a/b.tmp"), -518);
  EXPECT_EQ(first.TestFilePath("/a/b.exe"), 0);
  EXPECT_EQ(second.TestFilePath("/a/b.tmp"), 0);
  EXPECT_EQ(second.TestFilePath("/a/b.exe"), -518);
  EXPECT_EQ(first.GetHash(), HashMD5(kBlocksTmp));
}

namespace {

// The rules a written filter file holds, read back through the filter language.
struct ReadBack {
  Filter f;
  int rc;
  // filter_init has to come before the read. The result is kept rather than checked here, so that
  // each test can report it, and the destructor cleans up even after a failed read.
  explicit ReadBack(const ustring& path) {
    filter_init(&f);
    rc = filter_read(&f, path.c_str());
  }
  ~ReadBack() { filter_destroy(&f); }
  // Adds up the values in the listed sets, not the number of sets in use. Comparing the total with
  // the expected count also catches a value that landed in the wrong set.
  size_t SetsUsed() const {
    const value_type_string_set* sets[] = {
        &f.Common.black_name, &f.Common.black_prefix, &f.Common.black_suffix,
        &f.Common.black_dir_prefix, &f.File.black_prefix, &f.File.black_suffix,
        &f.File.black_glob, &f.File.black_ext, &f.File.black_name, &f.Directory.black_name,
        &f.Directory.black_prefix, &f.Directory.black_suffix, &f.EA.black_ea_name};
    size_t n = 0;
    for (auto* s : sets) n += s->used;
    return n;
  }
};

Json::Value Parse(const std::string& text) {
  Json::CharReaderBuilder b;
  // newCharReader hands over ownership, hence the unique_ptr.
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  Json::Value v;
  std::string err;
  // An EXPECT, since the ASSERT macros return without a value and do not compile in a function
  // that has a result.
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &err)) << err;
  return v;
}

}  // namespace

TEST_F(Profiles, AJsonProfileBecomesAFilterFile) {
  ustring out = Win("thumbs.filter");
  ASSERT_EQ(0, ProfileManager::JsonValueToFilterFile(
                   Parse(R"({"filtered_max_upload_size": 1048576, "filtered_names": ["Thumbs.db"]})"),
                   out));
  ReadBack back(out);
  ASSERT_EQ(back.rc, 0) << ReadHost("thumbs.filter");
  // One value in total, so the name below is the only one written to any of these sets.
  EXPECT_EQ(back.SetsUsed(), 1u);
  ASSERT_EQ(back.f.File.black_name.used, 1u);
  EXPECT_STREQ(back.f.File.black_name.set[0], "Thumbs.db");
  EXPECT_EQ(back.f.File.max_size, 1048576u);
  EXPECT_EQ(back.f.Common.max_length, 0u);
  EXPECT_EQ(back.f.Common.max_path, 0u);
  EXPECT_EQ(back.f.Version.major, 0);
  EXPECT_EQ(back.f.Version.minor, 0);
  // Either a null pointer or an empty string counts as no forbidden characters.
  EXPECT_EQ(back.f.Common.black_char.str == nullptr || *back.f.Common.black_char.str == 0, true);

  // Loaded as a profile, the file filters by those rules.
  Profile p;
  p.LoadFromFile(out);
  EXPECT_EQ(p.TestFilePath("/x/Thumbs.db"), -517);
  // The limit itself is still allowed: 1048576 bytes pass, and one byte more gives -523.
  EXPECT_EQ(p.TestFileSize(1048577), -523);
  EXPECT_EQ(p.TestFileSize(1048576), 0);
}

TEST_F(Profiles, JsonMembersTable) {
  // Members of the wrong type and roots that are no object add no rules, yet the conversion still
  // succeeds and leaves a readable file. The array of mixed entries keeps two of its four, "tmp"
  // first.
  struct Case {
    const char* json;
    size_t sets;         // values in all sets
    uint64_t max_size;
    const char* first;   // the first value of the filled set, or null
  } cases[] = {
      {R"({"filtered_names": "Thumbs.db", "filtered_extensions": 5})", 0, 0, nullptr},
      {R"({"black_path_prefix_selective_sync": ["/photos", "/a b"]})", 2, 0, "/photos"},
      {R"({"filtered_extensions": ["tmp", 7, ["x"], {"y": 1}]})", 2, 0, "tmp"},
      {R"({"filtered_max_upload_size": "big"})", 0, 0, nullptr},
      {R"({"filtered_max_upload_size": -1})", 0, 0, nullptr},
      {R"([1, 2])", 0, 0, nullptr},
      {R"("just text")", 0, 0, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row writes a file of its own, so no row can pass on what an earlier one left.
    ustring out = Win("case" + std::to_string(n++));
    ASSERT_EQ(0, ProfileManager::JsonValueToFilterFile(Parse(c.json), out)) << c.json;
    ReadBack back(out);
    ASSERT_EQ(back.rc, 0) << c.json;
    EXPECT_EQ(back.SetsUsed(), c.sets) << c.json;
    EXPECT_EQ(back.f.File.max_size, c.max_size) << c.json;
    if (c.first) {
      // The rows that name a first value fill either the directory prefixes or the extensions. A
      // row filling another set would need this choice extended.
      const value_type_string_set* s = back.f.Common.black_dir_prefix.used
                                           ? &back.f.Common.black_dir_prefix
                                           : &back.f.File.black_ext;
      ASSERT_GT(s->used, 0u) << c.json;
      EXPECT_STREQ(s->set[0], c.first) << c.json;
    }
  }
}

// A JSON profile goes through a file of the temporary folder, which the clean-up removes.
TEST_F(Profiles, AProfileByContextIsCleanedUpWithTheManager) {
  ASSERT_EQ(0, Manager().Initialize("C:\\ptmp", true));
  EXPECT_TRUE(HostExists("ptmp"));
  Manager().GetProfileManagerLock();
  // The text opens with a comment line, so the JSON reader has to accept comments. The one profile
  // is given to users 4 and 5.
  int rc = Manager().AddProfileByContext(
      3, "office", "// from the NAS\n{\"filtered_extensions\": [\"tmp\"]}", {4, 5});
  Manager().PutProfileManagerLock();
  ASSERT_EQ(rc, 0);
  ProfileSet four, five;
  ASSERT_EQ(0, Manager().GetUserProfileSet(4, four));
  ASSERT_EQ(0, Manager().GetUserProfileSet(5, five));
  ASSERT_EQ(four.size(), 1u);
  // Both users share one Profile object, not two equal ones.
  EXPECT_EQ(four[0].get(), five[0].get());
  EXPECT_EQ(four[0]->GetId(), 3u);
  EXPECT_EQ(four[0]->GetName(), "office");
  EXPECT_EQ(four.TestFilePath("/a/b.tmp"), -518);
  // The host path is taken while the file exists, so that the same path can be tested again after
  // Clear.
  std::string host = w32::ToHostPath(ustring(four[0]->GetPath()).c_str());
  EXPECT_EQ(access(host.c_str(), F_OK), 0);

  Manager().GetProfileManagerLock();
  Manager().Clear();
  Manager().PutProfileManagerLock();
  EXPECT_NE(access(host.c_str(), F_OK), 0);
  // The failed lookup leaves `four` as it was, which lets the next check use the old copy.
  EXPECT_EQ(-1, Manager().GetUserProfileSet(4, four));
  EXPECT_EQ(four.TestFilePath("/a/b.tmp"), -518);  // the copied set keeps its profile
}

// Loading a folder and taking its set is one step: two threads loading two folders never
// receive the other folder's profiles.
TEST_F(Profiles, TwoThreadsLoadingTwoFoldersKeepTheirOwnSets) {
  // Both threads load for user 0, so each load replaces what the other thread has just put there.
  // A gap between loading and taking the set would hand over the wrong folder's profile.
  ustring one = Folder("one", {{"p", kBlocksTmp}});
  ustring two = Folder("two", {{"p", kBlocksExe}});
  // Atomic because both threads count in them; the checks wait until after the joins.
  std::atomic<int> wrong{0}, failed{0};
  auto loader = [&](const ustring& folder, const char* blocked) {
    for (int i = 0; i < 1000; ++i) {
      ProfileSet set;
      if (Manager().LoadUserProfileSet(0, folder, set) != 0 || set.size() != 1) {
        ++failed;
        continue;
      }
      // A set from the other folder would block the other extension and give 0 here.
      if (set.TestFilePath(ustring("/a/b.") + blocked) != -518) ++wrong;
    }
  };
  std::thread a(loader, one, "tmp"), b(loader, two, "exe");
  a.join();
  b.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}
