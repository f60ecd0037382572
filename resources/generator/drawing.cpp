/*
 * Turns one table row into an image, or into an error message. draw picks the path by the row's
 * kind: texts and buttons are laid out here, while icons and pictures go to art::draw on a canvas
 * prepared the same way. Texts and buttons are measured before anything is painted, and one that
 * does not fit its row fails instead of being clipped or shrunk. Measuring and painting use the
 * same font from art::font, so loadFonts has to succeed first for the sizes to be those of the
 * intended faces. Failure is a null image with error filled in.
 */
#include "drawing.h"

#include "art.h"
#include "palette.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace drawing {
namespace {

// Room left free around every text, so that no anti-aliased edge touches the image border.
constexpr int kTextMargin = 2;

const char* const kFontFiles[] = {
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf",
};

struct TextStyle {
  int pixelSize = 0;
  Qt::Alignment align = Qt::AlignHCenter;
  bool bold = false;
};

// Expects "<size> <left|center|right> [bold]". The style is filled in as parsing proceeds and bold
// is never reset, so pass a fresh TextStyle and ignore it when the result is false.
bool parseTextStyle(const QStringList& look, TextStyle& style) {
  if (look.size() < 2 || look.size() > 3) return false;
  bool numeric = false;
  style.pixelSize = look[0].toInt(&numeric);
  if (!numeric || style.pixelSize < 6) return false;
  if (look[1] == QLatin1String("left"))
    style.align = Qt::AlignLeft;
  else if (look[1] == QLatin1String("center"))
    style.align = Qt::AlignHCenter;
  else if (look[1] == QLatin1String("right"))
    style.align = Qt::AlignRight;
  else
    return false;
  if (look.size() == 3) {
    if (look[2] != QLatin1String("bold")) return false;
    style.bold = true;
  }
  return true;
}

// The extent of the lines as set: advance widths, and the block from the first line's ascent
// to the last line's descent.
QSizeF textExtent(const QFont& font, const QStringList& lines) {
  const QFontMetricsF metrics(font);
  qreal width = 0;
  for (const QString& line : lines) {
    QPainterPath ink;
    ink.addText(0, 0, font, line);
    // Ink can reach past the advance width, and trailing spaces have advance but no ink, so the
    // widest of both counts.
    width = std::max({width, metrics.horizontalAdvance(line), ink.boundingRect().right()});
  }
  // Line spacing applies only between lines: three lines add two spacings, a single line none.
  const qreal height = metrics.ascent() + metrics.descent() + (lines.size() - 1) * metrics.lineSpacing();
  return {width, height};
}

// Rounds up before adding the margin on both sides: 40.2 by 13.5 with margin 2 becomes 45 by 18.
QSize paddedSize(const QSizeF& extent, int margin) {
  return {static_cast<int>(std::ceil(extent.width())) + 2 * margin,
          static_cast<int>(std::ceil(extent.height())) + 2 * margin};
}

// A transparent image of the row's size in points, with the row's pixels per point; a painter
// on it draws in points.
QImage canvas(const imagetable::Row& row) {
  const int pixelsPerPoint = imagetable::pixelsPerPoint(row);
  // A 100 by 40 row at two pixels per point gets 200 by 80 pixels, yet is still painted in 100 by
  // 40 coordinates.
  QImage image(row.size * pixelsPerPoint, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(pixelsPerPoint);
  // A new QImage holds uninitialised pixels, so it must be cleared before painting.
  image.fill(Qt::transparent);
  return image;
}

QImage drawText(const imagetable::Row& row, QString& error) {
  TextStyle style;
  if (!parseTextStyle(row.look, style)) {
    error = QStringLiteral("bad text look \"%1\"").arg(row.look.join(u' '));
    return {};
  }
  const QFont font = art::font(style.pixelSize, style.bold);
  // Empty parts are kept, so blank lines take up height and an empty text still counts as one
  // line.
  const QStringList lines = row.text.split(u'\n');
  const QSize needed = paddedSize(textExtent(font, lines), kTextMargin);
  if (needed.width() > row.size.width() || needed.height() > row.size.height()) {
    error = QStringLiteral("the text needs %1x%2").arg(needed.width()).arg(needed.height());
    return {};
  }

  QImage image = canvas(row);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  art::drawTextBlock(
      painter,
      QRectF(kTextMargin, kTextMargin, row.size.width() - 2 * kTextMargin, row.size.height() - 2 * kTextMargin), font,
      lines, style.align, row.colour);
  return image;
}

// The looks are filled by position, so the order of these fields must not change.
struct ButtonLook {
  QColor fillTop, fillBottom, border, label;
};

// Disabled has no colours of its own; it is the normal look passed through palette::whitened. On
// an unknown style or state, look stays untouched.
bool buttonLook(const QString& style, const QString& state, ButtonLook& look) {
  ButtonLook normal;
  ButtonLook pressed;
  if (style == QLatin1String("primary")) {
    normal = {QColor(247, 152, 56), palette::orange, QColor(222, 115, 12), palette::white};
    pressed = {QColor(214, 112, 14), QColor(190, 94, 4), QColor(160, 78, 0), QColor(255, 236, 216)};
  } else if (style == QLatin1String("secondary") || style == QLatin1String("tab")) {
    normal = {palette::white, QColor(238, 238, 238), palette::greyLight, palette::greyButtonTitle};
    pressed = {QColor(218, 218, 218), QColor(204, 204, 204), QColor(160, 160, 160), QColor(70, 70, 70)};
  } else {
    return false;
  }
  if (state == QLatin1String("normal"))
    look = normal;
  else if (state == QLatin1String("pressed"))
    look = pressed;
  else if (state == QLatin1String("disabled"))
    look = {palette::whitened(normal.fillTop, 0.55), palette::whitened(normal.fillBottom, 0.55),
            palette::whitened(normal.border, 0.55), palette::whitened(normal.label, 0.55)};
  else
    return false;
  return true;
}

// look: "<primary|secondary|tab> <normal|pressed|disabled> <font size> [bold]"
QImage drawButton(const imagetable::Row& row, QString& error) {
  ButtonLook look;
  TextStyle label;
  // The size test must come first, as it guards the indexing. The rest is rearranged for
  // parseTextStyle: "primary normal 18 bold" is parsed as "18 center bold", and a fifth word makes
  // it fail.
  if (row.look.size() < 3 || !buttonLook(row.look[0], row.look[1], look) ||
      !parseTextStyle(QStringList{row.look[2], QStringLiteral("center")} + row.look.mid(3), label)) {
    error = QStringLiteral("bad button look \"%1\"").arg(row.look.join(u' '));
    return {};
  }
  const QFont font = art::font(label.pixelSize, label.bold);
  const QSize needed = neededSize(row);
  if (needed.width() > row.size.width() || needed.height() > row.size.height()) {
    error = QStringLiteral("the label needs %1x%2").arg(needed.width()).arg(needed.height());
    return {};
  }

  QImage image = canvas(row);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal stroke = 2;
  // The pen is centred on the outline, so insetting by half the stroke keeps the whole border
  // inside the image: 120 by 40 leaves a body of 118 by 38.
  const QRectF body = QRectF(QPointF(0, 0), row.size).adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
  const qreal radius = row.size.height() * 0.24;
  QLinearGradient fill(body.topLeft(), body.bottomLeft());
  fill.setColorAt(0, look.fillTop);
  fill.setColorAt(1, look.fillBottom);
  painter.setPen(QPen(look.border, stroke));
  painter.setBrush(fill);
  painter.drawRoundedRect(body, radius, radius);
  art::drawTextBlock(painter, body, font, {row.text}, Qt::AlignHCenter, look.label);
  return image;
}

}  // namespace

// Stops at the first file that fails; addApplicationFont reports failure as -1. Qt needs the GUI
// application object to exist before this call.
bool loadFonts(QString& error) {
  for (const char* file : kFontFiles) {
    if (QFontDatabase::addApplicationFont(QString::fromLatin1(file)) < 0) {
      error = QStringLiteral("cannot load the font %1 (Debian package fonts-liberation2)").arg(QLatin1String(file));
      return false;
    }
  }
  return true;
}

// The result is in points, like row.size. Icons, pictures and looks that do not parse give back
// the row's own size, so a bad look shows up only when drawing.
QSize neededSize(const imagetable::Row& row) {
  TextStyle style;
  if (row.kind == imagetable::Kind::Text && parseTextStyle(row.look, style))
    return paddedSize(textExtent(art::font(style.pixelSize, style.bold), row.text.split(u'\n')), kTextMargin);
  if (row.kind == imagetable::Kind::Button && row.look.size() >= 3 &&
      parseTextStyle(QStringList{row.look[2], QStringLiteral("center")} + row.look.mid(3), style)) {
    // A label keeps clear of the rounded corners.
    const QSize text = paddedSize(textExtent(art::font(style.pixelSize, style.bold), {row.text}), 0);
    // Leaves 16 points at each side and 6 above and below: a 60 by 20 label needs 92 by 32.
    return {text.width() + 32, text.height() + 12};
  }
  return row.size;
}

QImage draw(const imagetable::Row& row, QString& error) {
  switch (row.kind) {
    case imagetable::Kind::Text: return drawText(row, error);
    case imagetable::Kind::Button: return drawButton(row, error);
    case imagetable::Kind::Icon:
    case imagetable::Kind::Picture: break;
  }
  QImage image = canvas(row);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (!art::draw(painter, row, error)) return {};
  return image;
}

}  // namespace drawing
