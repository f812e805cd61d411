// Pictures of the pair widget (not compared) at display scales 1 and 1.5, each scale in a
// process of its own (ctest sets QT_FONT_DPI per fixture name).
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

#include "folder-tree-widgets.h"
#include "qt_poll.h"
#include "set-sync-folder.h"
#include "uifolders_fixture.h"

namespace folderstest {
namespace {

class PicturesTest : public FoldersTest {
 protected:
  void Shoot(const char* group, double scale) {
    // The scale comes from the process environment, so a mismatch must end the run before pictures
    // land in the wrong group's folder.
    ASSERT_DOUBLE_EQ(scale, UiTheme::getInstance().getScale());
    const QString dir = QStringLiteral(UIFOLDERS_PICTURE_DIR "/") + group;
    QDir().mkpath(dir);
    Mkdir(Home() + "/Documents");
    Mkdir(Home() + "/Music");
    Mkdir("D:/projects/alpha");
    Mkdir("Y:/sessions");
    auto widget = std::make_unique<SetSyncFolder>(false, nullptr);
    ShareListInfo shares;
    shares.conn_id = 1;
    shares.views = {MakeView(1, "home"), MakeView(2, "photos", true), MakeView(3, "synced"), MakeView(4, "music")};
    widget->initialize(shares, PageEntry());
    // Truncated to whole pixels: at 1.5 the size is 894 by 379.
    widget->resize(int(596 * scale), int(253 * scale));
    widget->show();
    // The current server item is read below, so the list has to have arrived first.
    ASSERT_TRUE(testsupport::PollEventsUntil([&] { return !widget->serverListPending(); }));
    QApplication::processEvents();
    EXPECT_EQ(QString("Tessary (home)"), widget->serverTree()->currentItem()->text(0));
    EXPECT_TRUE(widget->grab().save(dir + "/pair-initialized.png"));

    KvelTreeWidget* local = widget->localTree();
    local->collapseAll();
    QTreeWidgetItem* y = nullptr;
    for (int i = 0; i < local->topLevelItemCount(); ++i)
      if (local->topLevelItem(i)->text(0) == "Y:\\") y = local->topLevelItem(i);
    ASSERT_NE(nullptr, y);
    y->setExpanded(true);
    ASSERT_GT(y->childCount(), 0);
    local->setCurrentItem(y->child(0));
    // Selecting this folder changes the current item but leaves the widget without a local path.
    EXPECT_EQ(QString(), widget->local_path);
    QApplication::processEvents();
    EXPECT_TRUE(widget->grab().save(dir + "/pair-greyed-selected.png"));

    QTreeWidgetItem* d = nullptr;
    for (int i = 0; i < local->topLevelItemCount(); ++i)
      if (local->topLevelItem(i)->text(0) == "D:\\") d = local->topLevelItem(i);
    ASSERT_NE(nullptr, d);
    d->setExpanded(true);
    local->setCurrentItem(d->child(0));
    widget->localBlock()->actionButton()->click();
    QApplication::processEvents();
    // Without an item in editing the last picture would not show the naming state.
    ASSERT_NE(nullptr, widget->editingItem());
    EXPECT_TRUE(widget->grab().save(dir + "/pair-naming-new-folder.png"));
  }
};

class Dpi96Folders : public PicturesTest {};
class Dpi144Folders : public PicturesTest {};

TEST_F(Dpi96Folders, PairWidget) { Shoot("scale-1", 1.0); }
TEST_F(Dpi144Folders, PairWidget) { Shoot("scale-1.5", 1.5); }

}  // namespace
}  // namespace folderstest
