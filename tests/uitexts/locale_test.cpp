// The language codes, the choice of a code for a locale, the catalogues behind the codes and
// the debug lines of the choice.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QFile>
#include <QLocale>
#include <QStringList>
#include <QTranslator>
#include <QXmlStreamReader>

#include <set>
#include <string>
#include <vector>

#include "kvel-locale.h"
#include "qt_app.h"
#include "ui-string-table.h"

namespace {

// Checks how a locale name becomes a language code, which codes exist, what their catalogues hold
// and what the choice logs. The mapping tests pass their own "is installed" predicate, so a
// missing catalogue can be tried without touching the resources. The DebugLines tests divert Qt's
// messages into a vector through a global pointer and check the shape of each line. The system
// locale test changes the environment first, so it needs a process where no application object was
// made before it. The order of this list matters, since it is compared index by index with the
// table.
const QStringList kCodes = {"enu", "cht", "chs", "jpn", "deu", "krn", "fra", "ita", "esn", "ptb",
                            "rus", "dan", "nor", "sve", "nld", "plk", "hun", "ptg", "trk", "csy"};

// Every code has its catalogue but those named.
std::function<bool(const QString&)> InstalledBut(QStringList missing) {
  // The list is captured by value because the predicate outlives this call. A code outside kCodes
  // counts as not installed even when it is not named as missing.
  return [missing](const QString& code) { return kCodes.contains(code) && !missing.contains(code); };
}

TEST(Locale, NamesToCodes) {
  struct Case {
    const char* name;
    const char* code;
    QStringList missing;
  };
  // The cases pin an order of lookup: the whole name first, then the language part. So "pt" gives
  // ptg, but "pt_pt_x" matches no whole name and falls to the language part, which gives ptb.
  // "de_AT" reaches deu the same way. An unknown language, an empty name or a chosen code without
  // its catalogue ends at enu.
  const std::vector<Case> cases = {
      {"zh_TW", "cht", {}},  {"zh_tw", "cht", {}},   {"zh_HK", "cht", {}}, {"zh_MO", "cht", {}},
      {"zh_CN", "chs", {}},  {"zh_SG", "chs", {}},   {"zh", "chs", {}},    {"pt_PT", "ptg", {}},
      {"pt", "ptg", {}},     {"pt_BR", "ptb", {}},   {"nb_NO", "nor", {}}, {"nn_NO", "nor", {}},
      {"no", "nor", {}},     {"en_GB", "enu", {}},   {"en_US", "enu", {}}, {"fi_FI", "enu", {}},
      {"ko_KR", "krn", {}},  {"ko_KR", "enu", {"krn"}}, {"pt_PT", "enu", {"ptg"}},
      {"DE_de", "deu", {}},  {"de_AT", "deu", {}},   {"ja_JP", "jpn", {}}, {"fr_CA", "fra", {}},
      {"it_IT", "ita", {}},  {"es_MX", "esn", {}},   {"ru_RU", "rus", {}}, {"da_DK", "dan", {}},
      {"sv_SE", "sve", {}},  {"nl_BE", "nld", {}},   {"pl_PL", "plk", {}}, {"hu_HU", "hun", {}},
      {"tr_TR", "trk", {}},  {"cs_CZ", "csy", {}},   {"C", "enu", {}},     {"", "enu", {}},
      // Exact names only: a script or a third part leaves the map to the language part.
      {"zh_tw_x", "chs", {}}, {"pt_pt_x", "ptb", {}}, {"_tw", "enu", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QString(c.code), kvel_locale_internal::DefaultLanguageFor(c.name, InstalledBut(c.missing)))
        << c.name << " without " << c.missing.join(",").toStdString();
}

TEST(Locale, CodeTable) {
  EXPECT_EQ(QString("enu"), KvelLocale::languageAt(0));
  EXPECT_EQ(QString("csy"), KvelLocale::languageAt(19));
  // Twenty codes fill indexes 0 to 19, so 20 is the first one past the end. The largest unsigned
  // value is tried too, because it would become -1 if it were converted to int.
  EXPECT_EQ(QString(""), KvelLocale::languageAt(20));
  EXPECT_EQ(QString(""), KvelLocale::languageAt(21));
  EXPECT_EQ(QString(""), KvelLocale::languageAt(~0u));
  for (int i = 0; i < kCodes.size(); ++i) EXPECT_EQ(kCodes[i], KvelLocale::languageAt(i));
  EXPECT_EQ(kCodes, KvelLocale::supportedLanguages());
  EXPECT_EQ(QString("enu"), KvelLocale::defaultLanguage());
}

TEST(Locale, EveryCodeHasItsCatalogue) {
  uitest::App();
  for (const QString& code : kCodes) {
    EXPECT_TRUE(KvelLocale::isLanguageInstalled(code)) << code.toStdString();
    QTranslator tr;
    // Loading is checked apart from the installed check, since a resource can exist without being
    // a valid catalogue.
    EXPECT_TRUE(tr.load(":/" + code + ".qm")) << code.toStdString();
  }
  // Codes match exactly: upper case, an added suffix or a path leading elsewhere must not pass.
  // "def" is a language setting without a catalogue of its own.
  for (const char* none : {"", "def", "xyz", "ENU", "enu.qm", "../enu"})
    EXPECT_FALSE(KvelLocale::isLanguageInstalled(none)) << none;
}

// Installed, a catalogue without translations leaves every text English.
TEST(Locale, UntranslatedCatalogueShowsEnglish) {
  uitest::App();
  initUiStringTable();
  QTranslator tr;
  ASSERT_TRUE(tr.load(":/deu.qm"));
  QCoreApplication::installTranslator(&tr);
  // EXPECT lets the loop run to its end, so the translator is removed even when a text differs.
  for (int id = 0; id < kUiStringCount; ++id) EXPECT_EQ(QString::fromLatin1(uiStringSource(id)), uiString(id)) << id;
  QCoreApplication::removeTranslator(&tr);
}

// The catalogues' template holds exactly the table's texts, as source texts of "global"
// without translations (lupdate refreshes it when the table changes).
TEST(Locale, TemplateHoldsTheTableTexts) {
  initUiStringTable();
  // Some texts stand under several ids, such as "Cancel" under 76 and 279. Sets on both sides
  // reduce such repeats to one entry before comparing.
  std::set<std::string> table;
  for (int id = 0; id < kUiStringCount; ++id) table.insert(uiStringSource(id));

  QFile file(UI_CATALOGUE_TEMPLATE);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QXmlStreamReader xml(&file);
  std::set<std::string> sources;
  QString context;
  int translated = 0;
  while (!xml.atEnd()) {
    xml.readNext();
    if (!xml.isStartElement()) continue;
    // A context's name comes before its messages, so the value kept here applies to the sources
    // that follow. Reading the text leaves the reader on the end tag of the same element, so the
    // checks below do not match it by accident.
    if (xml.name() == QLatin1String("name")) context = xml.readElementText();
    if (xml.name() == QLatin1String("source")) {
      EXPECT_EQ(QString("global"), context);
      sources.insert(xml.readElementText().toStdString());
    }
    if (xml.name() == QLatin1String("translation") && !xml.readElementText().isEmpty()) ++translated;
  }
  // The loop also ends on a parse error, so without this check a broken file would be compared by
  // its first part only.
  ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  EXPECT_EQ(table, sources);
  EXPECT_EQ(0, translated);
}

struct Captured {
  QtMsgType type;
  std::string text;
};
// A Qt message handler is a plain function without a context argument, so the running test's
// vector is reached through this global. While it is null, messages are dropped.
std::vector<Captured>* g_captured = nullptr;

void Capture(QtMsgType type, const QMessageLogContext&, const QString& msg) {
  if (g_captured) g_captured->push_back({type, msg.toStdString()});
}

class DebugLines : public ::testing::Test {
 protected:
  void SetUp() override {
    // The target is set before the handler goes in, and TearDown takes the handler out before
    // clearing it, so no message of the test is lost.
    g_captured = &lines_;
    old_ = qInstallMessageHandler(Capture);
  }
  void TearDown() override {
    qInstallMessageHandler(old_);
    g_captured = nullptr;
  }
  // "kvel-locale.cpp:<digits> " + rest, the line number read off.
  static bool Shaped(const std::string& line, const std::string& rest) {
    const std::string head = "kvel-locale.cpp:";
    if (line.compare(0, head.size(), head) != 0) return false;
    size_t at = head.size(), digits = 0;
    while (at < line.size() && isdigit(static_cast<unsigned char>(line[at]))) ++at, ++digits;
    // At least one digit is required, and the rest must match to the end of the line.
    // "kvel-locale.cpp:42 name=[pt_br] " passes for "name=[pt_br] ", while the same line without
    // the 42 fails.
    return digits > 0 && line.compare(at, std::string::npos, " " + rest) == 0;
  }

  std::vector<Captured> lines_;
  QtMessageHandler old_ = nullptr;
};

TEST_F(DebugLines, ChoiceWritesNameTwiceAndResult) {
  EXPECT_EQ(QString("ptb"), kvel_locale_internal::DefaultLanguageFor("pt_BR", InstalledBut({})));
  // The test's predicate logs nothing, which leaves three lines. ASSERT is needed because the
  // lines are indexed below.
  ASSERT_EQ(3u, lines_.size());
  for (const Captured& c : lines_) EXPECT_EQ(QtDebugMsg, c.type);
  EXPECT_TRUE(Shaped(lines_[0].text, "locale_name=[pt_BR\n] ")) << lines_[0].text;
  EXPECT_TRUE(Shaped(lines_[1].text, "name=[pt_br] ")) << lines_[1].text;
  EXPECT_TRUE(Shaped(lines_[2].text, "result=[ptb\n] ")) << lines_[2].text;
}

TEST_F(DebugLines, InstalledCheckWritesTheResourceWhenItExists) {
  EXPECT_TRUE(KvelLocale::isLanguageInstalled("fra"));
  EXPECT_FALSE(KvelLocale::isLanguageInstalled("xyz"));
  // Two checks leave one line, as the missing catalogue writes none.
  ASSERT_EQ(1u, lines_.size());
  EXPECT_TRUE(Shaped(lines_[0].text, "resource=[:/fra.qm] ")) << lines_[0].text;
}

TEST_F(DebugLines, SystemChoiceAddsTheInstalledCheck) {
  // The code is taken from the call itself, so the test holds under whatever locale the machine
  // has.
  const std::string code = KvelLocale::getDefaultLanguage().toStdString();
  ASSERT_EQ(4u, lines_.size());
  EXPECT_TRUE(Shaped(lines_[2].text, "resource=[:/" + code + ".qm] ")) << lines_[2].text;
  EXPECT_TRUE(Shaped(lines_[3].text, "result=[" + code + "\n] ")) << lines_[3].text;
}

// The system locale as Qt reads it from the environment, before anything asked for it.
TEST(SystemLocale, GermanEnvironmentGivesDeu) {
  // These variables are consulted ahead of LANG, so one left set could hide the value given below.
  for (const char* v : {"LC_ALL", "LC_MESSAGES", "LC_NUMERIC", "LC_CTYPE", "LC_COLLATE", "LC_TIME",
                        "LC_MONETARY", "LANGUAGE"})
    unsetenv(v);
  setenv("LANG", "de_DE.UTF-8", 1);
  uitest::App();
  // Checks the premise first, so that a failure to pick up the environment is not mistaken for a
  // wrong mapping.
  ASSERT_EQ(QString("de_DE"), QLocale::system().name());
  EXPECT_EQ(QString("deu"), KvelLocale::getDefaultLanguage());
}

}  // namespace
