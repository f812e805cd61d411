// The folder tree widgets on their own: the name editor, the order of Escape, the title.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <memory>
#include <string>
#include <vector>

#include "folder-tree-widgets.h"
#include "uifolders_fixture.h"

namespace folderstest {
namespace {

// Holds a one-row tree inside a chooser block. The block's title, action button and icon are set
// before buildUi, and it is shown before a test opens an editor.
class TreeWidgetsTest : public FoldersTest {
 protected:
  void SetUp() override {
    FoldersTest::SetUp();
    tree = new KvelTreeWidget(nullptr);
    block.reset(new KvelFolderChooser(tree));
    block->setTitle("DESK-PC");
    block->setShowTitle(true);
    block->setHasActionButton(true);
    block->setActionIcon(UiTheme::getInstance().getPixmap(42));
    block->buildUi();
    block->resize(260, 230);
    item = new FileSystemTreeWidgetItem;
    item->setText(0, "name");
    // Tree items are not editable by default; without this flag editItem opens no editor.
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    tree->addTopLevelItem(item);
    block->show();
  }
  void TearDown() override {
    // The block goes before the base fixture is torn down, while what that set up still stands.
    block.reset();
    FoldersTest::TearDown();
  }
  // Starts editing the row and lets pending events run before looking for the editor. The result
  // can be null, so callers assert on it first.
  QLineEdit* OpenEditor() {
    tree->editItem(item, 0);
    QApplication::processEvents();
    return VisibleEditor(tree);
  }

  KvelTreeWidget* tree = nullptr;
  std::unique_ptr<KvelFolderChooser> block;
  FileSystemTreeWidgetItem* item = nullptr;
};

TEST_F(TreeWidgetsTest, TheNameEditorRefusesALeadingDotAndSeparators) {
  struct Case {
    const char* typed;
    const char* shown;
  } cases[] = {
      {".hidden", "hidden"}, {"a.b", "a.b"}, {"..x", "x"}, {"a\\b", "ab"}, {"a/b", "ab"}, {"/\\.x.y", "x.y"},
  };
  // The old name is selected when the editor opens, so typing replaces it. A dot is refused only
  // while nothing precedes it: in "/\.x.y" both separators and the first dot are dropped, x is
  // taken, and the second dot stays, giving "x.y".
  for (const Case& c : cases) {
    QLineEdit* editor = OpenEditor();
    ASSERT_NE(nullptr, editor);
    EXPECT_EQ(QString("name"), editor->selectedText());
    QTest::keyClicks(editor, c.typed);
    EXPECT_EQ(QString(c.shown), editor->text()) << c.typed;
    // Escape discards the typed text, so the next case starts from "name" again.
    QTest::keyClick(editor, Qt::Key_Escape);
    QApplication::processEvents();
  }
  EXPECT_EQ(QString("name"), item->text(0));
}

TEST_F(TreeWidgetsTest, EscapeReachesTheOwnerBeforeTheEditorCloses) {
  std::vector<std::string> order;
  QObject::connect(block->delegate(), &ItemDelegate::sigKeyPressed, [&](QKeyEvent*) { order.push_back("key"); });
  QObject::connect(block->delegate(), &QAbstractItemDelegate::closeEditor, [&](QWidget*) { order.push_back("close"); });
  QLineEdit* editor = OpenEditor();
  ASSERT_NE(nullptr, editor);
  QTest::keyClicks(editor, "changed");
  QTest::keyClick(editor, Qt::Key_Escape);
  // The exact list also shows that typing "changed" sent no key signal of its own.
  EXPECT_EQ(std::vector<std::string>({"key", "close"}), order);
  EXPECT_EQ(QString("name"), item->text(0));
}

TEST_F(TreeWidgetsTest, KeysReachTheOwnerAndRowsHaveTheirHeight) {
  std::vector<int> keys;
  QObject::connect(tree, &KvelTreeWidget::sigKeyPressEvent, [&](QKeyEvent* e) { keys.push_back(e->key()); });
  tree->setCurrentItem(item);
  QTest::keyClick(tree, Qt::Key_F2);
  EXPECT_EQ(std::vector<int>({Qt::Key_F2}), keys);
  QStyleOptionViewItem option;
  // The cast drops the fraction: a scale of 1.3 gives 36.4, so 36.
  EXPECT_EQ(int(28 * UiTheme::getInstance().getScale()),
            block->delegate()->sizeHint(option, tree->model()->index(0, 0)).height());
  EXPECT_EQ(QString("WIZARDTREEBLOCK"), block->findChild<QWidget*>("WIZARDTREEBLOCK")->objectName());
  QSignalSpy clicked(block.get(), &KvelFolderChooser::sigActionBtnClicked);
  block->actionButton()->click();
  EXPECT_EQ(1, clicked.count());
}

TEST_F(TreeWidgetsTest, ALongTitleIsElidedAndShownWholeAgainWhenThereIsRoom) {
  const QString title = "A-computer-name-that-is-far-too-long-for-the-header-of-the-block";
  auto* long_tree = new KvelTreeWidget(nullptr);
  QWidget holder;
  auto* layout = new QVBoxLayout(&holder);
  auto* chooser = new KvelFolderChooser(long_tree);
  chooser->setTitle(title);
  chooser->setShowTitle(true);
  chooser->buildUi();
  // The layout makes the chooser a child of holder, which deletes it at the end of the test.
  layout->addWidget(chooser);
  holder.resize(200, 230);
  holder.show();
  QApplication::processEvents();
  // Hiding and showing again at the settled width keeps the check from relying on the label
  // following a resize by itself.
  chooser->hide();
  chooser->show();
  const QString shown = chooser->titleLabel()->text();
  EXPECT_NE(title, shown);
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  // The full title is kept apart from the label's shortened text, so it can come back at 1600
  // pixels.
  EXPECT_EQ(title, chooser->title());

  holder.resize(1600, 230);
  QApplication::processEvents();
  chooser->hide();
  chooser->show();
  EXPECT_EQ(title, chooser->titleLabel()->text());
}

}  // namespace
}  // namespace folderstest
