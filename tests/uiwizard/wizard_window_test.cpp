// The wizard's window offscreen: closing it in each mode, the welcome page's Start button and
// the finish page's layout at two display scales, and pictures of the pages (not compared).
// The fixture's name says the display: Dpi96Wizard (scale 1), Dpi144Wizard (scale 1.5); ctest
// runs each group with its QT_FONT_DPI.
#include <QAbstractButton>
#include <QSignalSpy>
#include <QDir>
#include <QTimer>
#include <QTranslator>
#include <cmath>

#include "client-manager.h"
#include "finish-page.h"
#include "ui-theme.h"
#include "uiwizard_support.h"
#include "welcome-page.h"
#include "wizard.h"

namespace {

using uiapp::PollUntil;
using uiapp::Spin;

// Common ground for the window tests. The two classes below add nothing of their own: their names
// only let ctest pick the group that fits the display it started. A test there passes its scale
// and picture folder to CheckWelcome or CheckFinish, which build a fresh Wizard in mode 0 on the
// fixture's hub and compare its geometry with unscaled numbers multiplied by the scale.
class WizardWindow : public uiwizard::WizardHubTest {
 protected:
  void Picture(QWidget* w, const QString& group, const QString& name) {
    QString dir = QString(UIWIZARD_PICTURE_DIR) + "/" + group;
    QDir().mkpath(dir);
    EXPECT_TRUE(w->grab().save(dir + "/" + name + ".png")) << name.toStdString();
  }
  // Runs the application's loop until the wizard quits it (0) or 5 s pass (7).
  static int RunLoop(const std::function<void()>& inside) {
    // Queued instead of called directly, because quit() and exit() have no effect until exec() is
    // running.
    QTimer::singleShot(0, inside);
    QTimer::singleShot(5000, [] { QCoreApplication::exit(7); });
    return QCoreApplication::exec();
  }
  void CheckWelcome(double scale, const QString& group);
  void CheckFinish(double scale, const QString& group);
};

class Dpi96Wizard : public WizardWindow {};
class Dpi144Wizard : public WizardWindow {};

void WizardWindow::CheckWelcome(double scale, const QString& group) {
  // Every expected number below is multiplied by the scale, so a process started with another
  // QT_FONT_DPI has to stop here.
  ASSERT_NEAR(scale, UiTheme::getInstance().getScale(), 0.01);
  Wizard w(0, hub.get());
  EXPECT_EQ(QSize(static_cast<int>(620 * scale), static_cast<int>(420 * scale)), w.size());
  w.show();
  QPushButton* start = w.welcomePage()->startButton();
  // The button's position is relative to its parent, so the checks below mean window coordinates
  // only once the wizard itself is the parent.
  ASSERT_TRUE(PollUntil([&] { return start->parentWidget() == &w && start->isVisible(); }));
  for (auto b : {QWizard::BackButton, QWizard::NextButton, QWizard::FinishButton, QWizard::CancelButton})
    EXPECT_FALSE(w.button(b)->isVisible()) << b;
  // 310 is half of the 620 wide window: at scale 1.5 the button's middle is expected at 465. The
  // tolerance absorbs an odd width.
  EXPECT_NEAR(310 * scale, start->x() + start->width() / 2.0, 1.0);
  EXPECT_EQ(static_cast<int>(370 * scale), start->y());
  Picture(&w, group, "welcome");
  start->click();
  EXPECT_TRUE(PollUntil([&] { return w.currentId() == Wizard::CONNECTION_PAGE && !start->isVisible(); }));
  EXPECT_TRUE(w.button(QWizard::NextButton)->isVisible());
}

void WizardWindow::CheckFinish(double scale, const QString& group) {
  Wizard w(0, hub.get());
  // Straight to the finish page: the connection page lets no one past without a NAS.
  w.setStartId(Wizard::FINISH_PAGE);
  // The start page has to be set by now, since showing a QWizard is what enters its first page.
  w.show();
  Spin();
  ASSERT_EQ(Wizard::FINISH_PAGE, w.currentId());
  Spin();
  EXPECT_FALSE(w.button(QWizard::BackButton)->isVisible());
  FinishPage* f = w.finishPage();
  const int tallest = std::max(f->folderCaption()->height(), f->trayCaption()->height());
  // The caption's height is taken back to unscaled units and the sum is cut to an integer before
  // and after scaling. At scale 1.5 with a 31 pixel caption: 170 + 20.67 gives 190, and 190 * 1.5
  // gives 285, where adding in pixels would give 286.
  const int y = static_cast<int>(static_cast<int>(170 + tallest / scale) * scale);
  EXPECT_EQ(y, f->folderPicture()->y());
  EXPECT_EQ(y, f->trayPicture()->y());
  EXPECT_EQ(static_cast<int>(70 * scale), f->folderPicture()->x());
  EXPECT_EQ(static_cast<int>(325 * scale), f->trayPicture()->x());
  Picture(&w, group, "finish");
}

TEST_F(Dpi96Wizard, WelcomeShowsOnlyTheStartButton) { CheckWelcome(1.0, "dpi96"); }
TEST_F(Dpi144Wizard, WelcomeShowsOnlyTheStartButton) { CheckWelcome(1.5, "dpi144"); }
TEST_F(Dpi96Wizard, FinishPlacesThePicturesBelowTheCaptions) { CheckFinish(1.0, "dpi96"); }
TEST_F(Dpi144Wizard, FinishPlacesThePicturesBelowTheCaptions) { CheckFinish(1.5, "dpi144"); }

// Gives the folder caption a text that wraps to two lines.
class LongCaption : public QTranslator {
 public:
  // No translation file is loaded, so the base class would call itself empty, and Qt may pass over
  // an empty translator.
  bool isEmpty() const override { return false; }
  QString translate(const char*, const char* source, const char*, int) const override {
    if (QString(source) == "Access files from your folder")
      return "Access the files that are kept in sync from your own folder on this computer at any time you like";
    // A null string tells Qt that there is no translation here, so the other texts keep their
    // usual wording.
    return QString();
  }
};

TEST_F(Dpi96Wizard, AWrappedCaptionMovesBothPicturesDown) {
  FinishPage plain(nullptr);
  LongCaption tr;
  QCoreApplication::installTranslator(&tr);
  // The table is rebuilt while the translator is installed, and `wrapped` is built after that;
  // `plain` already has the normal caption.
  initUiStringTable();
  FinishPage wrapped(nullptr);
  QCoreApplication::removeTranslator(&tr);
  // Puts the normal texts back, so that later tests in this process do not get the long caption.
  initUiStringTable();
  auto tallest = [](const FinishPage& p) { return std::max(p.folderCaption()->height(), p.trayCaption()->height()); };
  const int extra = tallest(wrapped) - tallest(plain);
  // More than half a caption's height means a real second line. Without it the position check
  // below would compare two nearly equal layouts and prove nothing.
  ASSERT_GT(extra, plain.folderCaption()->height() / 2)
      << "the caption did not wrap far enough: " << wrapped.folderCaption()->height();
  EXPECT_EQ(plain.trayCaption()->height(), wrapped.trayCaption()->height());
  EXPECT_NEAR(plain.folderPicture()->y() + extra, wrapped.folderPicture()->y(), 1);
  EXPECT_EQ(wrapped.folderPicture()->y(), wrapped.trayPicture()->y());
}

TEST_F(Dpi96Wizard, EachModeOnItsStartPage) {
  // Indexed by mode; modes 1 and 3 both begin on the connection page.
  const int starts[] = {Wizard::WELCOME_PAGE, Wizard::CONNECTION_PAGE, Wizard::FOLDER_PAGE, Wizard::CONNECTION_PAGE};
  for (int mode = 0; mode < 4; ++mode) {
    Wizard w(mode, hub.get());
    const Qt::WindowFlags flags = w.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint) && flags.testFlag(Qt::WindowCloseButtonHint)) << mode;
    for (Qt::WindowType no : {Qt::WindowMinimizeButtonHint, Qt::WindowMaximizeButtonHint, Qt::WindowContextHelpButtonHint})
      EXPECT_FALSE(flags.testFlag(no)) << mode << " " << no;
    EXPECT_EQ(uiString(13), w.windowTitle());
    EXPECT_EQ(mode == 0, w.testOption(QWizard::NoBackButtonOnLastPage)) << mode;
    EXPECT_TRUE(w.testOption(QWizard::NoCancelButton));
    EXPECT_EQ(uiString(154), w.buttonText(QWizard::NextButton));
    w.show();
    Spin();
    EXPECT_EQ(starts[mode], w.currentId()) << mode;
    Picture(&w, "dpi96", QString("mode%1-start").arg(mode));
  }
}

TEST_F(Dpi96Wizard, ClosingTheFirstRunBeforeTheCommitEndsTheProgram) {
  QGuiApplication::setQuitOnLastWindowClosed(false);  // only the wizard's own quit ends the loop
  hub->tray()->show();
  Wizard* w = new Wizard(0, hub.get());
  w->show();
  // This flag decides what closing does in mode 0: with false the program ends, with true, as in
  // the next test, only the window closes.
  hub->setServiceStarted(false);
  EXPECT_EQ(0, RunLoop([&] { w->reject(); }));
  EXPECT_FALSE(hub->tray()->isVisible());
  EXPECT_EQ(QDialog::Rejected, w->result());
  delete w;
}

TEST_F(Dpi96Wizard, ClosingTheFirstRunAfterTheCommitOnlyClosesIt) {
  Wizard* w = new Wizard(0, hub.get());
  w->show();
  hub->setServiceStarted(true);
  // Here 7 is the passing result: reject() did not quit the loop, so a timer had to end it.
  EXPECT_EQ(7, RunLoop([&] { w->reject(); }));
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(QDialog::Accepted, w->result());
  // Were this on, Qt would quit by itself once the last visible window closed, and the loop would
  // return 0.
  EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
  delete w;
}

TEST_F(Dpi96Wizard, ModesOneToThreeRejectWithoutAWrite) {
  QGuiApplication::setQuitOnLastWindowClosed(false);  // the tray program's setting
  for (int mode = 1; mode < 4; ++mode) {
    Wizard w(mode, hub.get());
    QSignalSpy rejected(&w, &QDialog::rejected);
    w.show();
    // The inner timer ends the loop 20 ms after the reject, so no mode has to wait for the 5 s
    // limit. A quit caused by reject() would come first and give 0.
    EXPECT_EQ(7, RunLoop([&] {
      w.reject();
      QTimer::singleShot(20, [] { QCoreApplication::exit(7); });
    })) << mode;
    EXPECT_EQ(1, rejected.size());
    std::list<ConnectionEntry> rows;
    // Read back from the database itself: a rejected wizard must leave no connection entry behind.
    SystemDB::getConnectionEntryList(rows);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(QDialog::Rejected, w.result());
  }
}

}  // namespace
