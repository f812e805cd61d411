// Pictures of the selective-sync dialog (not compared) at display scales 1 and 1.5, each scale
// in a process of its own (ctest sets QT_FONT_DPI per fixture name).
#include <QListWidget>

#include "selective_sync_fixture.h"

namespace folderstest {
namespace {

// Takes the selective-sync dialog through its loading state, the merged folder tree, the
// file-filter tab and the wizard mode, with a picture at each stop. One dialog serves the first
// three pictures and a second one the last. Listing answers are fed in by hand, so the order of
// answers, clicks and grabs decides what each picture shows.
class SelectivePictures : public SelectiveSyncTest {
 protected:
  void Shoot(const char* group, double scale) {
    ASSERT_DOUBLE_EQ(scale, UiTheme::getInstance().getScale());
    const QString dir = QStringLiteral(UIFOLDERS_PICTURE_DIR "/") + group;
    QDir().mkpath(dir);
    WriteImage("tray_ico_normal_2.png", 16, 16, QColor(0, 134, 229));
    WriteImage("bt_folder.png", 20, 20, QColor(240, 190, 60));
    WriteImage("loading.png", 18, 18, QColor(255, 255, 255));
    WriteImage("bt_icon_create2.png", 18, 18, QColor(0, 134, 229));
    WriteImage("bt_del.png", 20, 20, QColor(200, 60, 60));
    WriteImage("bt_del_disable.png", 20, 20, QColor(200, 200, 200));
    for (const char* d : {"Documents", "Music", "Photos", "Projects"}) Mkdir(QString("D:/sync/") + d);
    // One value under each of the five pattern keys of [File] gives the five table rows asserted
    // below; the folder rule and the size add no row.
    WriteSessionFile("[Version]\nmajor = 1\nminor = 1\n\n[Common]\nblack_dir_prefix = \"/Archive/2019\"\n\n"
                     "[File]\nblack_name = \"Thumbs.db\"\nblack_ext = \"iso\"\nblack_prefix = \"~$\"\n"
                     "black_suffix = \".tmp\"\nblack_glob = \"*backup*\"\nmax_size = 2147483648\n\n");

    ASSERT_TRUE(Open(false));
    dialog->show();
    QApplication::processEvents();
    // Grabbed before the first answer, while the root listing is still pending.
    EXPECT_TRUE(dialog->grab().save(dir + "/selective-folder-loading.png"));

    Answer("/", Names({"Archive", "Documents", "Photos", "Shared"}));
    Item("/Documents")->setExpanded(true);
    Answer("/Documents", Names({"Letters", "Taxes"}));
    Click("/Documents/Taxes", Qt::Unchecked);
    // Music is not in the answer; its item comes from the local folder made above.
    Click("/Music", Qt::Unchecked);
    // The rule on /Archive/2019 shows as a disabled item until the listing of Archive.
    Item("/Archive")->setHidden(false);
    Item("/Archive")->setExpanded(true);
    // Expanding Archive starts a listing that gets no answer here, so it is marked done by hand to
    // keep the loading state out of the picture.
    Chooser()->setListingDone(true);
    QApplication::processEvents();
    EXPECT_TRUE(dialog->grab().save(dir + "/selective-folder-merged.png"));

    dialog->tabPanel()->tabList()->setCurrentRow(1);
    QApplication::processEvents();
    ASSERT_EQ(5, dialog->filePanel()->table()->rowCount());
    EXPECT_TRUE(dialog->grab().save(dir + "/selective-file-filter.png"));
    dialog->close();

    // Destroyed first, because Open builds the new dialog before it lets go of the old one.
    dialog.reset();
    ASSERT_TRUE(Open(true));
    dialog->show();
    Answer("/", Names({"Documents", "Shared"}));
    EXPECT_TRUE(dialog->grab().save(dir + "/selective-wizard.png"));
  }
};

class Dpi96Selective : public SelectivePictures {};
class Dpi144Selective : public SelectivePictures {};

TEST_F(Dpi96Selective, Dialog) { Shoot("scale-1", 1.0); }
TEST_F(Dpi144Selective, Dialog) { Shoot("scale-1.5", 1.5); }

}  // namespace
}  // namespace folderstest
