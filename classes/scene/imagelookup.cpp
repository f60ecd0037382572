#include "imagelookup.h"

#include <QGuiApplication>
#include <QHash>

#include <algorithm>
#include <cmath>

#include "images.h"

namespace scene {
namespace {

// The embedded images carry two pixels per point, for screens of device pixel ratio 2. Where
// the screens have fewer, the image is averaged down to them once, here, so that a screen of
// ratio 1 holds and draws no more pixels than it can show.
QPixmap fittedToScreens(QPixmap image) {
  const qreal screenRatio = std::max<qreal>(1, std::ceil(qGuiApp != nullptr ? qGuiApp->devicePixelRatio() : 1));
  if (image.devicePixelRatio() <= screenRatio) return image;
  const QSizeF points = image.deviceIndependentSize();
  const QSize pixels(static_cast<int>(std::lround(points.width() * screenRatio)),
                     static_cast<int>(std::lround(points.height() * screenRatio)));
  QPixmap fitted = image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  fitted.setDevicePixelRatio(screenRatio);
  return fitted;
}

}  // namespace

// Decoded, fitted to the screens and converted for drawing once per name, like a texture cache:
// screens ask for the same images again and again, and every sprite of one image shares its
// pixels (a QPixmap copy is shallow, and no one paints into these).
QPixmap loadPixmap(const QString& name) {
  static QHash<QString, QPixmap> cache;
  auto cached = cache.constFind(name);
  if (cached == cache.constEnd()) {
    QPixmap image = resources::loadNamedPixmap(name);
    if (image.isNull()) return {};
    cached = cache.insert(name, fittedToScreens(std::move(image)));
  }
  return *cached;
}

QString imageText(const QString& name) { return resources::imageText(name).replace(u'\n', u' '); }

}  // namespace scene
