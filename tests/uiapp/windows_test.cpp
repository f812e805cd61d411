// The help and about windows, alone and as the hub opens them.
#include <QAbstractButton>
#include <QPointer>
#include <QTextBrowser>
#include <QTranslator>

#include "about-window.h"
#include "help-window.h"
#include "ui-language.h"
#include "uiapp_support.h"

namespace {

using uiapp::HubTest;

// Translates two texts of the string table, as an installed catalogue would.
class TestTranslator : public QTranslator {
 public:
  // A QTranslator without a loaded catalogue calls itself empty, and Qt then sends no
  // language-change event when it is installed.
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* source, const char* = nullptr, int = -1) const override {
    // A null string means "no translation here", so Qt goes on to other translators and finally to
    // the source text.
    if (QLatin1String(context) != QLatin1String("global")) return QString();
    // The literal is split because b and e are hex digits and would otherwise be read as part of
    // the escape before them.
    if (QLatin1String(source) == QLatin1String("About")) return QString::fromUtf8("\xc3\x9c" "ber");
    if (QLatin1String(source) == QLatin1String("Version")) return QStringLiteral("Fassung");
    // A probe: the about window is expected to keep the product name as it is, so XX must not
    // appear in the texts checked in AboutBoxTranslated.
    if (QLatin1String(source) == QLatin1String("Kestrova Tessary")) return QStringLiteral("XX");
    return QString();
  }
};

// Pins the language so that the help page and the texts do not depend on the machine running the
// tests. Single tests then choose another language or install a translator.
class WindowsTest : public HubTest {
 protected:
  void SetUp() override {
    // LC_ALL overrides the other locale variables. It is set before HubTest::SetUp() because that
    // is where the QApplication is created on first use.
    setenv("LC_ALL", "en_US.UTF-8", 1);
    HubTest::SetUp();
    // "def" follows the system's language, which with the locale above means enu. It also replaces
    // a language chosen by an earlier test.
    setUILanguage(QStringLiteral("def"));
  }
  std::string HelpFile(const std::string& code) const { return root_host + "/app/help/help_" + code + ".html"; }
};

TEST_F(WindowsTest, HelpPageOfTheSystemsLanguage) {
  std::filesystem::create_directories(root_host + "/app/help");
  testsupport::WriteHostFile(HelpFile("enu"),
                             "<html><body><p>Hilfe \xe2\x80\x93 \xe6\x96\x87\xe6\xa1\xa3</p>"
                             "<a href=\"https://127.0.0.1/doc\">doc</a></body></html>");
  HelpWindow w;
  EXPECT_EQ(QString::fromStdString(HelpFile("enu")), w.helpFilePath());
  // The page declares no character set, so matching text proves that the file is read as UTF-8.
  // The paragraph's end turns into the line break before the link text.
  EXPECT_EQ(QString::fromUtf8("Hilfe \xe2\x80\x93 \xe6\x96\x87\xe6\xa1\xa3\ndoc"), w.browser()->toPlainText());
  EXPECT_TRUE(w.browser()->openExternalLinks());
  EXPECT_EQ(QStringLiteral("Kestrova Tessary"), w.windowTitle());
  EXPECT_EQ(Qt::ApplicationModal, w.windowModality());
  EXPECT_FALSE(w.windowFlags() & Qt::WindowContextHelpButtonHint);
  EXPECT_EQ(QSize(700, 500), w.size());
  EXPECT_EQ(&w, w.browser()->parentWidget());
}

TEST_F(WindowsTest, AChosenLanguageAndAMissingFile) {
  std::filesystem::create_directories(root_host + "/app/help");
  testsupport::WriteHostFile(HelpFile("enu"), "<p>english</p>");
  // Only the English page exists. The window must still name the German file and stay empty
  // instead of falling back to English.
  setUILanguage(QStringLiteral("deu"));
  HelpWindow w;
  EXPECT_EQ(QString::fromStdString(HelpFile("deu")), w.helpFilePath());
  EXPECT_TRUE(w.browser()->toPlainText().isEmpty());
  EXPECT_FALSE(w.browser()->openExternalLinks());
}

TEST_F(WindowsTest, HelpAndAboutOpenOnceAndCloseByHiding) {
  ClientManager hub;
  hub.slotShowHelpPage_StartFromTray();
  // A QPointer turns null when its object is deleted, so it can tell a window that was closed by
  // hiding from one that was destroyed.
  QPointer<HelpWindow> help = hub.helpWindow();
  ASSERT_FALSE(help.isNull());
  EXPECT_TRUE(help->isVisible());
  help->close();
  EXPECT_FALSE(help.isNull());
  EXPECT_FALSE(help->isVisible());
  hub.slotShowHelpPage_StartFromTray();
  // The same pointer as before: the second request shows the existing window again and does not
  // build a new one.
  EXPECT_EQ(help.data(), hub.helpWindow());
  EXPECT_TRUE(help->isVisible());

  hub.slotShowAbout_StartFromTray();
  QPointer<AboutWindow> about = hub.aboutWindow();
  ASSERT_FALSE(about.isNull());
  EXPECT_TRUE(about->isVisible());
  about->close();
  EXPECT_FALSE(about.isNull());
  EXPECT_FALSE(about->isVisible());
  hub.slotShowAbout_StartFromTray();
  EXPECT_EQ(about.data(), hub.aboutWindow());
  EXPECT_TRUE(about->isVisible());
  help->hide();
  about->hide();
}

TEST_F(WindowsTest, AboutBox) {
  AboutWindow w;
  EXPECT_TRUE(w.text().contains(QStringLiteral("Kestrova Tessary Version 3.1-3320")));
  EXPECT_EQ(QStringLiteral("<font size = 4 ><b>Kestrova Tessary Version 3.1-3320 </b></font>"), w.text());
  EXPECT_EQ(QStringLiteral("About Kestrova Tessary"), w.windowTitle());
  EXPECT_EQ(QStringLiteral("<font size = 3 >") + uiString(uiStringIndex(QStringLiteral("msg_about"))) + "</font>",
            w.informativeText());
  EXPECT_EQ(QStringLiteral("Arial"), w.font().family());
  EXPECT_EQ(Qt::ApplicationModal, w.windowModality());
  ASSERT_EQ(1, w.buttons().size());
  EXPECT_EQ(QMessageBox::Ok, w.standardButton(w.buttons()[0]));
  // Without focus the only button is not drawn as selected.
  EXPECT_EQ(Qt::NoFocus, w.buttons()[0]->focusPolicy());
  EXPECT_TRUE(w.styleSheet().contains(QStringLiteral("background-color: white;")));
}

TEST_F(WindowsTest, AboutBoxTranslated) {
  TestTranslator tr;
  QCoreApplication::installTranslator(&tr);
  // The string table holds texts already looked up, so it has to be rebuilt after the translator
  // is installed for the new words to show.
  initUiStringTable();
  {
    AboutWindow w;
    EXPECT_EQ(QString::fromUtf8("\xc3\x9c" "ber Kestrova Tessary"), w.windowTitle());
    EXPECT_TRUE(w.text().contains(QStringLiteral("Kestrova Tessary Fassung 3.1-3320"))) << w.text().toStdString();
  }
  // The translator is a local object and the table is shared by the whole process. Both steps are
  // needed, or later tests would still see the translated words.
  QCoreApplication::removeTranslator(&tr);
  initUiStringTable();
}

}  // namespace
