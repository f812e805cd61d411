// The item delegate of the tables of file versions and downloads: every cell painted as usual
// over a light grey line along its bottom edge, so that each row is underlined across the
// table.
#pragma once
#include <QStyledItemDelegate>

class CustomDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit CustomDelegate(QObject* parent);
  ~CustomDelegate() override;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
