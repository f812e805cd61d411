// The UI string table: its keys and texts, the translation lookup with its rewriting, and
// the lookup by key.
#include <gtest/gtest.h>

#include <QTranslator>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qt_app.h"
#include "ui-string-table.h"

namespace {

// Compares the UI string table with a tab-separated list, then checks lookup by id, by key,
// through a translator and from several threads. The fixture makes the application and fills the
// table before each of its tests, and both last for the whole process. The test of the unfilled
// table therefore does without the fixture and needs a process where nothing has filled the table
// yet. Translations come from an in-memory translator installed on the application, which a test
// removes again before it checks the result.
struct Listed {
  int id;
  std::string key;
  std::string text;  // empty where the wording is the table's own
};

std::vector<Listed> ReadList() {
  std::vector<Listed> list;
  // A file that cannot be opened gives an empty list, which the caller's count check then reports.
  std::ifstream in(UI_STRINGS_DATA);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Listed l;
    std::string id;
    std::getline(fields, id, '\t');
    std::getline(fields, l.key, '\t');
    // Without a delimiter this takes the rest of the line, tabs included. A row that ends after
    // its key leaves the text empty.
    std::getline(fields, l.text);
    // An id that does not start with a number throws, which fails the test instead of skipping the
    // row.
    l.id = std::stoi(id);
    list.push_back(l);
  }
  return list;
}

class StringTable : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::App();
    initUiStringTable();
  }
};

TEST_F(StringTable, KeysAndTextsMatchTheList) {
  const std::vector<Listed> list = ReadList();
  ASSERT_EQ(static_cast<size_t>(kUiStringCount), list.size());
  std::set<std::string> keys;
  int given = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const Listed& l = list[i];
    // Row i must carry id i. Together with the count check above, this proves that the list covers
    // every id from 0 up without gaps or repeats.
    ASSERT_EQ(static_cast<int>(i), l.id) << "the list is in id order";
    ASSERT_NE(nullptr, uiStringKey(l.id));
    EXPECT_EQ(l.key, uiStringKey(l.id)) << "id " << l.id;
    keys.insert(uiStringKey(l.id));
    ASSERT_NE(nullptr, uiStringSource(l.id));
    const std::string text = uiStringSource(l.id);
    EXPECT_FALSE(text.empty()) << "id " << l.id;
    if (!l.text.empty()) {
      ++given;
      EXPECT_EQ(l.text, text) << "id " << l.id << " " << l.key;
    }
    // Read as unsigned char, a byte above 0x7f stays a large value instead of turning negative.
    // Tabs and line breaks are refused as well.
    for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "id " << l.id << ": plain ASCII";
    for (unsigned char c : l.key) {
      // Finding the prefix at position 0 is a "starts with" test. It selects which letter case the
      // key may use, while digits and underscores are fine in both.
      const bool installer = l.key.rfind("NSIS_", 0) == 0;
      EXPECT_TRUE(c == '_' || (c >= '0' && c <= '9') || (installer ? (c >= 'A' && c <= 'Z') : (c >= 'a' && c <= 'z')))
          << l.key;
    }
  }
  EXPECT_EQ(static_cast<size_t>(kUiStringCount), keys.size()) << "keys are distinct";
  // Rows without a wording are only checked for being non-empty, so this count notices when the
  // list loses a text and its check weakens.
  EXPECT_EQ(171, given);
  EXPECT_EQ(nullptr, uiStringKey(-1));
  EXPECT_EQ(nullptr, uiStringKey(kUiStringCount));
}

// Texts the table writes in its own words, where only their kind is fixed.
TEST_F(StringTable, OwnTextsOfTheirKind) {
  const QString tip = uiString(237);
  EXPECT_TRUE(tip.startsWith("File name or file extension (")) << tip.toStdString();
  EXPECT_TRUE(tip.endsWith(")"));
  EXPECT_TRUE(tip.contains("*.")) << "a wildcard extension";
  EXPECT_TRUE(tip.contains(".exe")) << "a program file name";
  const QString notice = uiString(290);
  EXPECT_TRUE(notice.contains("Kestrova"));
  EXPECT_TRUE(notice.contains("Copyright"));
  // The three installer keys in upper case, every other key in lower case.
  int upper = 0;
  for (int i = 0; i < kUiStringCount; ++i)
    if (QString(uiStringKey(i)).startsWith("NSIS_")) ++upper;
  EXPECT_EQ(3, upper);
}

TEST_F(StringTable, UntranslatedTextIsTheEnglishOne) {
  EXPECT_EQ(QString("An unknown issue has occurred, please restart Tessary."), uiString(117));
  EXPECT_EQ(QString("Kestrova Tessary"), uiString(13));
  // The placeholder comes back as it is; filling %1 is left to the caller.
  EXPECT_EQ(QString("Please restart %1 to apply the new language settings."), uiString(298));
  EXPECT_EQ(QString(), uiString(-1));
  EXPECT_EQ(QString(), uiString(kUiStringCount));
}

TEST(StringTableBeforeFill, GivesNothing) {
  uitest::App();
  // Before the fill, lookups answer with an empty text, null or -1 instead of failing.
  EXPECT_EQ(QString(), uiString(117));
  EXPECT_EQ(nullptr, uiStringKey(117));
  EXPECT_EQ(-1, uiStringIndex("msg_error"));
  initUiStringTable();
  // A second fill must leave ids and texts as they were.
  initUiStringTable();
  EXPECT_EQ(117, uiStringIndex("msg_error"));
  EXPECT_EQ(QString("OK"), uiString(118));
}

// A catalogue in memory: answers every text of "global" with `answer`, and records what it
// was asked.
class FixedTranslator : public QTranslator {
 public:
  explicit FixedTranslator(QString answer) : answer_(std::move(answer)) {}
  QString translate(const char* context, const char* source, const char* disambiguation,
                    int n) const override {
    ++calls;
    // A std::string cannot be built from null, so a null source is recorded under a name of its
    // own.
    last_source = source ? source : "(null)";
    saw_disambiguation = saw_disambiguation || disambiguation != nullptr;
    last_n = n;
    // A null string means "no translation" to Qt, so texts of other contexts keep their source.
    if (qstrcmp(context, "global") != 0) return QString();
    return answer_;
  }
  // Nothing is loaded from a file, so the base class would report an empty translator, and
  // installTranslator returns false for one.
  bool isEmpty() const override { return false; }

  // The records are mutable because the overridden translate is const.
  mutable int calls = 0;
  mutable std::string last_source;
  mutable bool saw_disambiguation = false;
  mutable int last_n = 0;

 private:
  QString answer_;
};

TEST_F(StringTable, TranslationIsRewrittenCaseSensitively) {
  // In plain characters the answer is a\nb\tc\Nd\xe\\n. Only the pairs \n and \t are replaced, so
  // \N and \x stay. A doubled backslash is no escape: the first one is kept, and the second forms
  // a line break with the n.
  FixedTranslator tr(QString::fromLatin1("a\\nb\\tc\\Nd\\xe\\\\n"));
  ASSERT_TRUE(QCoreApplication::installTranslator(&tr));
  const QString got = uiString(117);
  QCoreApplication::removeTranslator(&tr);
  EXPECT_EQ(QString::fromLatin1("a\nb\tc\\Nd\\xe\\\n"), got);
  EXPECT_EQ(1, tr.calls);
  EXPECT_EQ("An unknown issue has occurred, please restart Tessary.", tr.last_source);
  EXPECT_FALSE(tr.saw_disambiguation);
  // A count of -1 is Qt's value for a text without a plural form.
  EXPECT_EQ(-1, tr.last_n);
}

TEST_F(StringTable, EmptyTranslationFallsBackToEnglish) {
  // The braces matter: with parentheses this line would declare a function.
  FixedTranslator tr{QString()};
  ASSERT_TRUE(QCoreApplication::installTranslator(&tr));
  const QString got = uiString(118);
  QCoreApplication::removeTranslator(&tr);
  EXPECT_EQ(QString("OK"), got);
}

TEST_F(StringTable, IndexByKey) {
  struct Case {
    QString key;
    int id;
  };
  // ASCII case is ignored, but the whole key must match: "err_auth" gives 145, "err_auth_short"
  // gives 309 and "err_aut" gives -1. The key with an embedded NUL is ten characters long, and a
  // lookup that stopped at the NUL would wrongly find 145.
  const Case cases[] = {
      {"ERR_AUTH", 145},
      {"err_auth", 145},
      {"err_auth_short", 309},
      {"Btn_Ok", 118},
      {"nsis_not_admin_confirm", 142},
      {"NSIS_TESSARY_INSTALLED_NEWER", 120},
      {"manage_proxy_server_port", 0},
      {"label_downloading", 349},
      {"btn_cancel", 76},
      {"management_proxy_cancel_btn", 279},
      {"tray_management_page", 157},
      {"msg_summary", 252},
      {"network_management_page_btn", 343},
      {"", -1},
      {"no_such_key", -1},
      {"err_auth ", -1},
      {" err_auth", -1},
      {"err_aut", -1},
      {QString::fromLatin1("err_auth\0x", 10), -1},
      {QString::fromUtf8("\xc3\xa9rr_auth"), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.id, uiStringIndex(c.key)) << c.key.toStdString();
}

// Entries that share a wording must not be merged, since each id has its own key.
TEST_F(StringTable, SharedTextsStaySeparateEntries) {
  for (int id : {76, 279}) EXPECT_EQ(QString("Cancel"), uiString(id)) << id;
  for (int id : {157, 252, 343}) EXPECT_EQ(QString("Settings"), uiString(id)) << id;
  EXPECT_EQ(QString("btn_cancel"), uiStringKey(76));
  EXPECT_EQ(QString("management_proxy_cancel_btn"), uiStringKey(279));
  EXPECT_EQ(QString("tray_management_page"), uiStringKey(157));
  EXPECT_EQ(QString("msg_summary"), uiStringKey(252));
  EXPECT_EQ(QString("network_management_page_btn"), uiStringKey(343));
}

// Worker threads read while the main thread fills the table again.
TEST_F(StringTable, ReadFromSeveralThreads) {
  std::atomic<bool> wrong{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&wrong, t] {
      for (int round = 0; round < 200; ++round) {
        // The thread number shifts the ids, so the four readers look at different entries in the
        // same round: with t = 2, round 3 reads id 23.
        const int id = (round * 7 + t) % kUiStringCount;
        if (uiString(id) != QString::fromLatin1(uiStringSource(id)) || uiStringIndex(uiStringKey(id)) > id)
          wrong = true;
        if (uiStringIndex("err_auth_short") != 309) wrong = true;
      }
    });
  // The refills overlap the readers, so an entry that was briefly cleared or half written would
  // show up as wrong.
  for (int round = 0; round < 50; ++round) initUiStringTable();
  // The readers hold a reference to the flag, so they must end before it is read and goes out of
  // scope.
  for (auto& r : readers) r.join();
  EXPECT_FALSE(wrong);
}

}  // namespace
