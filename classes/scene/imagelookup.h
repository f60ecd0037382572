// The one way screens get images: by "#"-name (or a file name), through the embedded images.
#pragma once

#include <QPixmap>
#include <QString>

namespace scene {

// Null when no image of that name exists.
QPixmap loadPixmap(const QString& name);

// What the image of that name reads, on one line (the lines of a text of several joined by
// spaces), for screen readers; empty for an image without text.
QString imageText(const QString& name);

}  // namespace scene
