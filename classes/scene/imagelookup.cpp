#include "imagelookup.h"

#include <QHash>
#include <QImage>

#include "resources/images.h"

namespace scene {

// Decoded once per name, like a texture cache: screens ask for the same images again and again.
QPixmap loadPixmap(const QString& name) {
  static QHash<QString, QImage> cache;
  auto cached = cache.constFind(name);
  if (cached == cache.constEnd()) {
    const QImage image = resources::loadNamedImage(name);
    if (image.isNull()) return {};
    cached = cache.insert(name, image);
  }
  return QPixmap::fromImage(*cached);
}

}  // namespace scene
