#include "imagelookup.h"

#include <QHash>
#include <QImage>

#include "resources/images.h"

namespace scene {

// Decoded and converted for drawing once per name, like a texture cache: screens ask for the
// same images again and again, and every sprite of one image shares its pixels (a QPixmap copy
// is shallow, and no one paints into these).
QPixmap loadPixmap(const QString& name) {
  static QHash<QString, QPixmap> cache;
  auto cached = cache.constFind(name);
  if (cached == cache.constEnd()) {
    const QImage image = resources::loadNamedImage(name);
    if (image.isNull()) return {};
    cached = cache.insert(name, QPixmap::fromImage(image));
  }
  return *cached;
}

}  // namespace scene
