/*
 * Resolves a name to an image file or to an entry of the compiled-in table, and hands it out as
 * image, pixmap or text. loadNamedImage and loadNamedPixmap share findNamed, which tries a file
 * first; imageText looks only in the table. The table has to be in ascending order of id, because
 * findEmbedded does a binary search.
 */
#include "images.h"

#include "embeddedimages.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>

namespace resources {
namespace {

// The number after "#", as strtol would read it, kept to its low 16 bits. Reducing at every
// digit keeps the arithmetic exact for any number of digits.
std::uint16_t idFromName(QStringView digits) {
  qsizetype at = 0;
  auto isCSpace = [](QChar c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
  };
  while (at < digits.size() && isCSpace(digits[at])) ++at;
  bool negative = false;
  if (at < digits.size() && (digits[at] == u'+' || digits[at] == u'-')) {
    negative = digits[at] == u'-';
    ++at;
  }
  // For "65744" the value reaches 6574, then 65744, which the mask cuts to 65744 - 65536 = 208.
  // Without any digit it stays 0, an id the table parser refuses.
  std::uint32_t value = 0;
  for (; at < digits.size() && digits[at] >= u'0' && digits[at] <= u'9'; ++at)
    value = (value * 10 + (digits[at].unicode() - u'0')) & 0xFFFF;
  // "-1" becomes 65535; the mask keeps "-0" at 0 instead of 0x10000.
  if (negative) value = (0x10000 - value) & 0xFFFF;
  return static_cast<std::uint16_t>(value);
}

const embedded::Image* findEmbedded(std::uint16_t id) {
  const embedded::Image* end = embedded::images + embedded::imageCount;
  const embedded::Image* found = std::lower_bound(
      embedded::images, end, id, [](const embedded::Image& image, std::uint16_t key) { return image.id < key; });
  // lower_bound stops at the first id that is not smaller, which may be the end or a larger id, so
  // both are checked.
  return found != end && found->id == id ? found : nullptr;
}

// The image of that name, with its pixels per point (1 for a file).
struct Found {
  QImage image;
  int pixelsPerPoint = 1;
};

Found findNamed(const QString& name) {
  if (name.isEmpty()) return {};

  // An empty or unreadable file does not end the search: a name with "#" then still reaches the
  // embedded images.
  if (QFileInfo(name).isFile()) {
    QFile file(name);
    if (file.open(QIODevice::ReadOnly)) {
      const QByteArray bytes = file.readAll();
      if (!bytes.isEmpty()) return {QImage::fromData(bytes)};
    }
  }

  if (!name.startsWith(u'#')) return {};
  const embedded::Image* image = findEmbedded(idFromName(QStringView(name).mid(1)));
  if (!image) return {};
  return {QImage::fromData(image->png, static_cast<int>(image->size), "PNG"), image->pixelsPerPoint};
}

}  // namespace

QImage loadNamedImage(const QString& name) { return findNamed(name).image; }

QPixmap loadNamedPixmap(const QString& name) {
  const Found found = findNamed(name);
  QPixmap pixmap = QPixmap::fromImage(found.image);
  // An image 200 pixels wide with ratio 2 is laid out 100 wide.
  pixmap.setDevicePixelRatio(found.pixelsPerPoint);
  return pixmap;
}

QString imageText(const QString& name) {
  if (!name.startsWith(u'#')) return {};
  const embedded::Image* image = findEmbedded(idFromName(QStringView(name).mid(1)));
  return image != nullptr ? QString::fromUtf8(image->text) : QString();
}

QList<int> embeddedImageIds() {
  QList<int> ids;
  ids.reserve(static_cast<qsizetype>(embedded::imageCount));
  for (std::size_t i = 0; i < embedded::imageCount; ++i) ids.append(embedded::images[i].id);
  return ids;
}

}  // namespace resources
