// The icons and pictures: vector drawings in the one palette (palette.h) with the same stroke
// widths throughout, and the text setting the texts and buttons share.
#pragma once

#include "imagetable.h"

#include <QFont>
#include <QPainter>
#include <QStringList>

namespace art {

// Liberation Sans at a pixel size, unhinted so that it keeps its shapes at every size.
QFont font(int pixelSize, bool bold);

// Sets lines as a block centred vertically in the box, each line aligned on its own.
void drawTextBlock(QPainter& painter, const QRectF& box, const QFont& font, const QStringList& lines,
                   Qt::Alignment align, const QColor& colour);

// Draws the icon or picture the row's look names onto a canvas of the row's size. A look that
// carries "@2x" is drawn for a screen that shows it at half size: the drawing then works in
// shown points, each two pixels wide.
bool draw(QPainter& painter, const imagetable::Row& row, QString& error);

}  // namespace art
