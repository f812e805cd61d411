#include "custom-delegate.h"

#include <QColor>
#include <QPainter>

CustomDelegate::CustomDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

CustomDelegate::~CustomDelegate() = default;

void CustomDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  painter->save();
  painter->setPen(QColor(211, 211, 211, 255));
  // The last pixel row inside the cell; the base painting may cover it (a selected row).
  painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
  painter->restore();
  QStyledItemDelegate::paint(painter, option, index);
}
