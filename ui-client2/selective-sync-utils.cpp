#include "selective-sync-utils.h"

#include "blackwhitelist.h"
#include "ui-theme.h"

void fillTreeItem(KvelTreeWidgetItem* item, const ustring& parent_path, const ustring& name, bool checked,
                  int presence) {
  item->setData(0, Qt::DecorationRole, UiTheme::getInstance().getPixmap(23));
  item->setText(0, QString::fromUtf8(name.c_str_utf8()));
  item->setFlags(Qt::ItemFlags(0x71));
  item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  item->addPresenceFlags(presence);
  item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
  item->setPath(parent_path == "/" ? parent_path + name : parent_path + "/" + name);
}

void buildDefaultFilter(ustring /*local_folder*/, BlackList2* filter) {
  if (!filter) return;
  Filter* rules = const_cast<Filter*>(filter->GetFilter());
  ustring dot(".");
  BlackList2::InsertFilter(&rules->Common, BlackList2::FILTER_KEY_PREFIX, dot);
  filter->ReturnFilter();
}
