// Drawing one image of the table onto a transparent canvas of the row's size.
#pragma once

#include "imagetable.h"

#include <QImage>
#include <QString>

namespace drawing {

// The fonts every text is set in: Liberation Sans, loaded from the font files so that the
// images do not depend on the machine's font configuration. False when they are missing.
bool loadFonts(QString& error);

// Draws the row. On failure (unknown drawing, text that does not fit) returns a null image and
// says why in error.
QImage draw(const imagetable::Row& row, QString& error);

// The smallest size a text or button row needs, for choosing the sizes in the table.
QSize neededSize(const imagetable::Row& row);

}  // namespace drawing
