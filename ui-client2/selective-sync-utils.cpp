// Stand-in of the default filter builder's unit: the tree item and the fill function as the
// folder tree needs them; the default rules only keep out names beginning with ".".
#include "selective-sync-utils.h"

#include <QIcon>

#include "blackwhitelist.h"
#include "filter.h"
#include "ui-theme.h"

const char kKvelFakeNodePath[] = ":kvel_fake_node";

KvelTreeWidgetItem::~KvelTreeWidgetItem() = default;

void fillTreeItem(KvelTreeWidgetItem* item, const ustring& parent_path, const ustring& name, bool checked,
                  int presence) {
  if (!item) return;
  item->setData(0, Qt::DecorationRole, QIcon(UiTheme::getInstance().getPixmap(23)));
  item->setText(0, QString::fromUtf8(name.c_str_utf8()));
  item->setFlags(Qt::ItemFlags(0x71));
  item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  item->addPresence(presence);
  item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
  item->setPath(parent_path == ustring("/") ? parent_path + name : parent_path + ustring("/") + name);
}

void buildDefaultFilter(ustring, BlackList2* filter) {
  if (!filter) return;
  Filter* rules = const_cast<Filter*>(filter->GetFilter());
  ustring dot(".");
  BlackList2::InsertFilter(&rules->Common, BlackList2::FILTER_KEY_PREFIX, dot);
  filter->ReturnFilter();
}
