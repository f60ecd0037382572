// The one way screens get images: by "#"-name (or a file name), through the embedded images.
#pragma once

#include <QPixmap>
#include <QString>

namespace scene {

// Null when no image of that name exists.
QPixmap loadPixmap(const QString& name);

}  // namespace scene
