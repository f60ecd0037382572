#include "art.h"

#include "palette.h"

#include <QFontMetricsF>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTransform>
#include <cmath>
#include <functional>
#include <map>

namespace art {
namespace {

// Stroke widths, in drawing units (points of the shown size).
constexpr qreal kLine = 2.5;        // outlines and line icons
constexpr qreal kRidge = 5.0;       // ridges of the large fingerprint
constexpr qreal kRidgeSmall = 2.2;  // ridges of the small fingerprints

QPen roundPen(const QColor& colour, qreal width) {
  return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// ---- fingerprint --------------------------------------------------------------------------

// A fingertip seen from the front: an upright ellipse holding a loop of ridges. The ridges are
// nested arches around the core whose legs run down until they meet the fingertip's edge.
struct Fingertip {
  QPointF centre;
  qreal halfWidth = 0;
  qreal halfHeight = 0;
  int ridges = 0;
  qreal firstRadius = 0;
  qreal spacing = 0;
  qreal stroke = 0;
};

// Where a vertical line at x leaves the bottom of the fingertip, kept clear of the edge.
qreal bottomEdge(const Fingertip& tip, qreal x) {
  const qreal across = std::min(std::abs(x - tip.centre.x()) / tip.halfWidth, 1.0);
  return tip.centre.y() + tip.halfHeight * std::sqrt(1 - across * across) - tip.stroke;
}

QPointF coreOf(const Fingertip& tip) { return {tip.centre.x(), tip.centre.y() - tip.halfHeight * 0.14}; }

// The painter-path of ridge i.
QPainterPath ridge(const Fingertip& tip, int i) {
  const QPointF core = coreOf(tip);
  const qreal radius = tip.firstRadius + i * tip.spacing;
  const qreal rise = radius * 1.12;
  const qreal flare = radius * 0.10 + tip.stroke * 0.3;
  QPainterPath path;
  const qreal leftFoot = core.x() - radius - flare;
  const qreal rightFoot = core.x() + radius + flare;
  path.moveTo(leftFoot, bottomEdge(tip, leftFoot));
  path.quadTo(core.x() - radius, (core.y() + bottomEdge(tip, leftFoot)) / 2 + 4, core.x() - radius, core.y());
  path.arcTo(QRectF(core.x() - radius, core.y() - rise, 2 * radius, 2 * rise), 180, -180);
  path.quadTo(core.x() + radius, (core.y() + bottomEdge(tip, rightFoot)) / 2 + 4, rightFoot,
              bottomEdge(tip, rightFoot));
  return path;
}

// Breaks in the ridges, as dash patterns in stroke widths (the last dash runs to the ridge's
// end): a print without them looks drawn with a compass.
const QList<qreal> kBreaks[] = {
    {},
    {9, 2.4, 1000, 1},
    {21, 2.4, 8, 2.4, 1000, 1},
    {5, 2.4, 30, 2.4, 1000, 1},
    {26, 2.4, 13, 2.4, 1000, 1},
    {16, 2.4, 24, 2.4, 1000, 1},
    {34, 2.4, 1000, 1},
};

void drawRidges(QPainter& painter, const Fingertip& tip, const QColor& colour) {
  for (int i = 0; i < tip.ridges; ++i) {
    QPen pen = roundPen(colour, tip.stroke);
    const QList<qreal>& breaks = kBreaks[i % std::size(kBreaks)];
    if (!breaks.isEmpty()) pen.setDashPattern(breaks);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(ridge(tip, i));
  }
}

// The top of the highest ridge and the lowest point of any ridge.
std::pair<qreal, qreal> ridgeSpan(const Fingertip& tip) {
  const qreal top = coreOf(tip).y() - (tip.firstRadius + (tip.ridges - 1) * tip.spacing) * 1.12 - tip.stroke / 2;
  const qreal bottom = bottomEdge(tip, tip.centre.x() - tip.firstRadius) + tip.stroke / 2;
  return {std::floor(top), std::ceil(bottom)};
}

Fingertip largePrint() { return {QPointF(100, 103), 68, 89, 6, 6, 10.5, kRidge}; }

// A tick in a green disc: the mark of success.
void drawCheckBadge(QPainter& painter, const QPointF& centre, qreal radius, qreal stroke) {
  painter.setPen(QPen(palette::white, stroke * 0.8));
  painter.setBrush(palette::green);
  painter.drawEllipse(centre, radius, radius);
  painter.setPen(roundPen(palette::white, stroke));
  painter.setBrush(Qt::NoBrush);
  const qreal r = radius;
  QPainterPath tick;
  tick.moveTo(centre + QPointF(-0.45 * r, 0.02 * r));
  tick.lineTo(centre + QPointF(-0.12 * r, 0.34 * r));
  tick.lineTo(centre + QPointF(0.46 * r, -0.30 * r));
  painter.drawPath(tick);
}

// A cross in a red disc: the mark of failure.
void drawCrossBadge(QPainter& painter, const QPointF& centre, qreal radius, qreal stroke) {
  painter.setPen(QPen(palette::white, stroke * 0.8));
  painter.setBrush(palette::red);
  painter.drawEllipse(centre, radius, radius);
  painter.setPen(roundPen(palette::white, stroke));
  const qreal d = radius * 0.36;
  painter.drawLine(centre + QPointF(-d, -d), centre + QPointF(d, d));
  painter.drawLine(centre + QPointF(-d, d), centre + QPointF(d, -d));
}

// "print <stage 1..5> [check]": the large fingerprint filled from the bottom up to stage
// fifths; the part still to come is shown as a pale outline. Laid out on a 200 by 200 canvas.
bool drawPrint(QPainter& painter, const QSizeF& size, const QStringList& args, const imagetable::Row&, QString& error) {
  bool numeric = false;
  const int stage = args.value(0).toInt(&numeric);
  const bool check = args.value(1) == QLatin1String("check");
  if (!numeric || stage < 1 || stage > 5 || args.size() > 2 || (args.size() == 2 && !check)) {
    error = QStringLiteral("print needs a stage 1 to 5 and an optional check");
    return false;
  }
  painter.scale(size.width() / 200, size.height() / 200);
  const Fingertip tip = largePrint();
  if (stage < 5) drawRidges(painter, tip, palette::greyFaint);
  const auto [top, bottom] = ridgeSpan(tip);
  const qreal filledFrom = stage == 5 ? 0 : std::round(bottom - (bottom - top) * stage / 5.0);
  painter.save();
  painter.setClipRect(QRectF(0, filledFrom, 200, 200 - filledFrom));
  drawRidges(painter, tip, palette::orange);
  painter.restore();
  if (check) drawCheckBadge(painter, QPointF(156, 160), 25, 5);
  return true;
}

// "print-icon": the small orange fingerprint of the list rows.
bool drawPrintIcon(QPainter& painter, const QSizeF& size, const QStringList&, const imagetable::Row&, QString&) {
  const qreal s = std::min(size.width(), size.height()) / 48.0;
  painter.scale(s, s);
  drawRidges(painter, {QPointF(24, 24.5), 17, 21.5, 4, 2, 4.1, kRidgeSmall}, palette::orange);
  return true;
}

// ---- the key ------------------------------------------------------------------------------

QLinearGradient verticalGradient(const QRectF& box, std::initializer_list<std::pair<qreal, QColor>> stops) {
  QLinearGradient gradient(box.topLeft(), box.bottomLeft());
  for (const auto& [at, colour] : stops) gradient.setColorAt(at, colour);
  return gradient;
}

// The sensor: a ring in the accent colour around a dark pad with a hint of ridges.
void drawSensor(QPainter& painter, const QPointF& centre, qreal radius, qreal ring) {
  painter.setPen(QPen(palette::orange, ring));
  painter.setBrush(QColor(34, 35, 39));
  painter.drawEllipse(centre, radius, radius);
  painter.setPen(roundPen(QColor(110, 113, 122), std::max(1.0, radius * 0.09)));
  painter.setBrush(Qt::NoBrush);
  for (int i = 0; i < 3; ++i) {
    const qreal r = radius * (0.22 + 0.22 * i);
    painter.drawArc(QRectF(centre.x() - r, centre.y() - r * 0.9, 2 * r, 2 * r), 200 * 16, -220 * 16);
  }
}

// A key lying on its side, plug to the left: the metal plug, the body with its key ring hole
// and the sensor.
struct FlatKey {
  QRectF body;
  qreal plugLength = 0;
};

QPointF sensorOf(const FlatKey& key) { return {key.body.right() - key.body.height() * 1.05, key.body.center().y()}; }

void drawFlatKey(QPainter& painter, const FlatKey& key) {
  const QRectF& body = key.body;
  const qreal h = body.height();
  const QRectF plug(body.left() - key.plugLength, body.top() + h * 0.2, key.plugLength + h * 0.3, h * 0.6);
  painter.setPen(QPen(palette::metalDark, 1.2));
  painter.setBrush(
      verticalGradient(plug, {{0, palette::metal}, {0.5, QColor(240, 241, 243)}, {1, palette::metalDark}}));
  painter.drawRoundedRect(plug, 1.5, 1.5);
  painter.setPen(Qt::NoPen);
  painter.setBrush(palette::metalDark);
  const qreal hole = plug.height() * 0.22;
  for (int i = 0; i < 2; ++i)
    painter.drawRect(
        QRectF(plug.left() + key.plugLength * (0.2 + 0.38 * i), plug.center().y() - hole / 2, hole * 1.3, hole));

  QPainterPath shape;
  shape.addRoundedRect(body, h * 0.32, h * 0.32);
  QPainterPath ring;
  ring.addEllipse(QPointF(body.right() - h * 0.3, body.center().y()), h * 0.11, h * 0.11);
  shape = shape.subtracted(ring);
  painter.setPen(Qt::NoPen);
  painter.setBrush(
      verticalGradient(body, {{0, palette::charcoalLight}, {0.45, palette::charcoal}, {1, QColor(38, 40, 44)}}));
  painter.drawPath(shape);
  drawSensor(painter, sensorOf(key), h * 0.3, std::max(1.5, h * 0.07));
}

// "key-upright": the key standing with its plug down, ready to go into a port.
bool drawKeyUpright(QPainter& painter, const QSizeF& size, const QStringList&, const imagetable::Row&, QString&) {
  const qreal w = size.width();
  const QRectF body(w * 0.16, 4, w * 0.68, size.height() * 0.70);
  const QRectF plug(w * 0.29, body.bottom() - 6, w * 0.42, size.height() - body.bottom() + 4);
  painter.setPen(QPen(palette::metalDark, 1.5));
  QLinearGradient metal(plug.topLeft(), plug.topRight());
  metal.setColorAt(0, palette::metalDark);
  metal.setColorAt(0.45, QColor(242, 243, 245));
  metal.setColorAt(1, palette::metal);
  painter.setBrush(metal);
  painter.drawRoundedRect(plug, 2, 2);
  painter.setPen(Qt::NoPen);
  painter.setBrush(palette::metalDark);
  for (int i = 0; i < 2; ++i)
    painter.drawRect(QRectF(plug.left() + plug.width() * (0.2 + 0.38 * i), plug.bottom() - plug.height() * 0.45,
                            plug.width() * 0.22, plug.height() * 0.2));

  QPainterPath shape;
  shape.addRoundedRect(body, body.width() * 0.3, body.width() * 0.3);
  QPainterPath hole;
  hole.addEllipse(QPointF(body.center().x(), body.top() + body.width() * 0.28), body.width() * 0.1, body.width() * 0.1);
  shape = shape.subtracted(hole);
  QLinearGradient plastic(body.topLeft(), body.topRight());
  plastic.setColorAt(0, palette::charcoalLight);
  plastic.setColorAt(0.5, palette::charcoal);
  plastic.setColorAt(1, QColor(38, 40, 44));
  painter.setBrush(plastic);
  painter.drawPath(shape);
  drawSensor(painter, QPointF(body.center().x(), body.top() + body.height() * 0.58), body.width() * 0.28, 3);
  return true;
}

// "key-status <check|cross>": the small key of the frame with the connection's mark. Laid out
// on a 44 by 44 canvas.
bool drawKeyStatus(QPainter& painter, const QSizeF& size, const QStringList& args, const imagetable::Row&,
                   QString& error) {
  const bool check = args.value(0) == QLatin1String("check");
  if (args.size() != 1 || (!check && args[0] != QLatin1String("cross"))) {
    error = QStringLiteral("key-status needs check or cross");
    return false;
  }
  painter.scale(size.width() / 44, size.height() / 44);
  drawFlatKey(painter, {QRectF(11, 6, 32, 20), 9});
  if (check)
    drawCheckBadge(painter, QPointF(31, 32), 10.5, 2.5);
  else
    drawCrossBadge(painter, QPointF(31, 32), 10.5, 2.5);
  return true;
}

// ---- the hand -----------------------------------------------------------------------------

QPainterPath rounded(const QRectF& box, qreal radius) {
  QPainterPath path;
  path.addRoundedRect(box, radius, radius);
  return path;
}

// A hand with the index finger stretched out and the other fingers folded. It is laid out
// pointing up with the fingertip at (0, 0) and the wrist below, then turned by angle and
// placed with its fingertip at tip.
void drawHand(QPainter& painter, const QPointF& tip, qreal angle, qreal scale) {
  painter.save();
  painter.translate(tip);
  painter.rotate(angle);
  painter.scale(scale, scale);
  const qreal line = kLine / scale;
  const QPen outline(palette::greyDark, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(outline);
  painter.setBrush(palette::white);
  // Drawn from the back to the front, each part with its own outline: the wrist and the back
  // of the hand, the folded fingers, the thumb, the stretched index finger.
  painter.drawPath(rounded(QRectF(-4, 96, 46, 44), 6).united(rounded(QRectF(-12, 52, 60, 62), 18)).simplified());
  const qreal knuckleTop[] = {58, 50, 44};
  for (int i = 2; i >= 0; --i) painter.drawPath(rounded(QRectF(8 + i * 13, knuckleTop[2 - i], 15, 36), 7.5));
  painter.drawPath(QTransform().translate(-6, 98).rotate(38).map(rounded(QRectF(-10, -44, 19, 50), 9.5)));
  painter.drawPath(rounded(QRectF(-11, 0, 22, 84), 11));
  painter.setPen(roundPen(palette::greyLine, line * 0.8));
  painter.drawLine(QPointF(-4, 30), QPointF(4, 30));
  // The cuff of the sleeve.
  painter.setPen(outline);
  painter.setBrush(palette::orange);
  painter.drawRoundedRect(QRectF(-10, 128, 58, 18), 4, 4);
  painter.restore();
}

// "hand": a hand touching the sensor of a key, for "touch your key". Laid out on a 200 by 200
// canvas.
bool drawHandOnKey(QPainter& painter, const QSizeF& size, const QStringList&, const imagetable::Row&, QString&) {
  painter.scale(size.width() / 200, size.height() / 200);
  const FlatKey key{QRectF(30, 136, 134, 46), 24};
  drawFlatKey(painter, key);
  const QPointF sensor = sensorOf(key);
  // Waves of the touch on both sides of the fingertip.
  painter.setPen(roundPen(palette::orange, kLine));
  painter.setBrush(Qt::NoBrush);
  for (int i = 0; i < 2; ++i) {
    const qreal r = 24 + i * 9;
    painter.drawArc(QRectF(sensor.x() - r, sensor.y() - r - 4, 2 * r, 2 * r), 125 * 16, 45 * 16);
    painter.drawArc(QRectF(sensor.x() - r, sensor.y() - r - 4, 2 * r, 2 * r), 10 * 16, 45 * 16);
  }
  drawHand(painter, sensor + QPointF(0, -3), 180 + 20, 1.0);
  return true;
}

// ---- small icons --------------------------------------------------------------------------

// "bin <dark|grey|white>": the delete button of a list row.
bool drawBin(QPainter& painter, const QSizeF& size, const QStringList& args, const imagetable::Row&, QString& error) {
  QColor fill;
  QColor edge = Qt::transparent;
  const QString shade = args.value(0);
  if (shade == QLatin1String("dark"))
    fill = palette::ink;
  else if (shade == QLatin1String("grey"))
    fill = palette::greyLine;
  else if (shade == QLatin1String("white")) {
    fill = palette::white;
    edge = palette::greyLight;
  } else {
    error = QStringLiteral("bin needs dark, grey or white");
    return false;
  }
  const qreal s = size.width() / 40.0;
  painter.scale(s, s);
  QPainterPath bin;
  bin.addRoundedRect(QRectF(9, 9, 22, 3.6), 1.4, 1.4);  // lid
  QPainterPath handle;
  handle.addRoundedRect(QRectF(15.5, 5.5, 9, 5), 2, 2);
  QPainterPath handleHole;
  handleHole.addRect(QRectF(17.7, 7.6, 4.6, 3));
  bin = bin.united(handle.subtracted(handleHole));
  QPainterPath body;
  body.moveTo(11, 14.6);
  body.lineTo(29, 14.6);
  body.lineTo(27.6, 32);
  body.quadTo(27.4, 34.5, 25, 34.5);
  body.lineTo(15, 34.5);
  body.quadTo(12.6, 34.5, 12.4, 32);
  body.closeSubpath();
  QPainterPath slits;
  for (int i = 0; i < 3; ++i) slits.addRoundedRect(QRectF(15.3 + i * 4, 18, 1.6, 12.5), 0.8, 0.8);
  bin = bin.united(body.subtracted(slits));
  painter.setPen(edge.alpha() ? QPen(edge, 1.4) : Qt::NoPen);
  painter.setBrush(fill);
  painter.drawPath(bin);
  return true;
}

// "warning": the orange triangle with an exclamation mark.
bool drawWarning(QPainter& painter, const QSizeF& size, const QStringList&, const imagetable::Row&, QString&) {
  const qreal w = size.width();
  const qreal h = size.height();
  const qreal corner = w * 0.08;
  QPolygonF triangle{QPointF(w / 2, corner + 1), QPointF(w - corner - 1, h - corner - 1),
                     QPointF(corner + 1, h - corner - 1)};
  painter.setPen(QPen(palette::orange, 2 * corner, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(palette::orange);
  painter.drawPolygon(triangle);
  painter.setPen(roundPen(palette::white, w * 0.085));
  painter.drawLine(QPointF(w / 2, h * 0.36), QPointF(w / 2, h * 0.64));
  painter.setPen(Qt::NoPen);
  painter.setBrush(palette::white);
  painter.drawEllipse(QPointF(w / 2, h * 0.79), w * 0.05, w * 0.05);
  return true;
}

// "plus": add, a plus in a ring.
bool drawPlus(QPainter& painter, const QSizeF& size, const QStringList&, const imagetable::Row&, QString&) {
  const QPointF c(size.width() / 2, size.height() / 2);
  // The ring is kept to the fingerprint icon's width, its neighbour in the list.
  const qreal r = std::min(size.width(), size.height()) * 0.37;
  painter.setPen(roundPen(palette::orange, kLine));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(c, r, r);
  const qreal arm = r * 0.5;
  painter.drawLine(c + QPointF(-arm, 0), c + QPointF(arm, 0));
  painter.drawLine(c + QPointF(0, -arm), c + QPointF(0, arm));
  return true;
}

// "close": a cross in a grey disc.
bool drawClose(QPainter& painter, const QSizeF& size, const QStringList&, const imagetable::Row&, QString&) {
  const QPointF c(size.width() / 2, size.height() / 2);
  const qreal r = std::min(size.width(), size.height()) / 2 - 1.2;
  painter.setPen(Qt::NoPen);
  painter.setBrush(palette::greyLine);
  painter.drawEllipse(c, r, r);
  painter.setPen(roundPen(palette::white, 2));
  const qreal d = r * 0.38;
  painter.drawLine(c + QPointF(-d, -d), c + QPointF(d, d));
  painter.drawLine(c + QPointF(-d, d), c + QPointF(d, -d));
  return true;
}

// "keypad": the PIN screen's icon, a grid of keys in a frame.
bool drawKeypad(QPainter& painter, const QSizeF& size, const QStringList&, const imagetable::Row&, QString&) {
  const QRectF frame =
      QRectF(QPointF(0, 0), size).adjusted(kLine / 2 + 0.5, kLine / 2 + 0.5, -kLine / 2 - 0.5, -kLine / 2 - 0.5);
  painter.setPen(roundPen(palette::greyLine, kLine));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(frame, 5, 5);
  painter.setPen(Qt::NoPen);
  painter.setBrush(palette::orange);
  const qreal key = frame.width() * 0.19;
  const qreal pitch = frame.width() * 0.265;
  const QPointF first = frame.center() - QPointF(pitch + key / 2, pitch + key / 2);
  for (int row = 0; row < 3; ++row)
    for (int column = 0; column < 3; ++column)
      painter.drawRoundedRect(QRectF(first + QPointF(column * pitch, row * pitch), QSizeF(key, key)), 1.3, 1.3);
  return true;
}

// "editbox": the background under a PIN box, stretched to the box's size. The box reaches a
// little past the top of the frame drawn around it; its outer edge is left transparent so that
// the background stays inside the frame and the frame shows on all four sides.
bool drawEditBox(QPainter& painter, const QSizeF& size, const QStringList&, const imagetable::Row&, QString&) {
  constexpr qreal kClearEdge = 3;
  const QRectF box = QRectF(QPointF(0, 0), size).adjusted(kClearEdge, kClearEdge, -kClearEdge, -kClearEdge);
  painter.setPen(Qt::NoPen);
  painter.setBrush(
      verticalGradient(box, {{0, QColor(236, 236, 236)}, {0.18, QColor(250, 250, 250)}, {1, palette::white}}));
  painter.drawRect(box);
  return true;
}

// ---- product ------------------------------------------------------------------------------

QPainterPath textPath(const QFont& font, const QPointF& baseline, const QString& text) {
  QPainterPath path;
  path.addText(baseline, font, text);
  return path;
}

bool fits(const QPainterPath& path, const QSizeF& size, QString& error) {
  if (QRectF(QPointF(0.5, 0.5), size - QSizeF(1, 1)).contains(path.boundingRect())) return true;
  error = QStringLiteral("the lettering does not fit");
  return false;
}

// "logo": the emblem, a fingerprint in an orange tile, and the wordmark.
bool drawLogo(QPainter& painter, const QSizeF& size, const QStringList&, const imagetable::Row& row, QString& error) {
  const qreal h = size.height();
  const QRectF tile(2, (h - 46) / 2, 46, 46);
  painter.setPen(Qt::NoPen);
  painter.setBrush(verticalGradient(tile, {{0, QColor(247, 152, 56)}, {1, palette::orangeDeep}}));
  painter.drawRoundedRect(tile, 11, 11);
  drawRidges(painter, {tile.center() + QPointF(0, 1.5), 14.5, 19, 4, 1.8, 3.9, kRidgeSmall}, palette::white);

  const QString name = row.text;
  const QString digits = name.right(1);
  const QString letters = name.left(name.size() - 1);
  const QFont wordFont = font(28, true);
  const QPointF baseline(tile.right() + 8, h / 2 + 6);
  const QPainterPath lettersPath = textPath(wordFont, baseline, letters);
  const QPainterPath digitsPath =
      textPath(wordFont, baseline + QPointF(QFontMetricsF(wordFont).horizontalAdvance(letters) + 0.5, 0), digits);
  const QPainterPath tagline =
      textPath(font(10, false), QPointF(baseline.x() + 1, baseline.y() + 15), QStringLiteral("Security Key Manager"));
  if (!fits(lettersPath.united(digitsPath).united(tagline), size, error)) return false;
  painter.setPen(Qt::NoPen);
  painter.setBrush(palette::ink);
  painter.drawPath(lettersPath);
  painter.setBrush(palette::orange);
  painter.drawPath(digitsPath);
  painter.setBrush(palette::greyLabel);
  painter.drawPath(tagline);
  return true;
}

// "model": the model's name, and under it what the key is.
bool drawModelCaption(QPainter& painter, const QSizeF& size, const QStringList&, const imagetable::Row& row,
                      QString& error) {
  const QStringList lines = row.text.split(u'\n');
  QPainterPath name = textPath(font(18, true), QPointF(1, 19), lines.value(0));
  QPainterPath detail;
  for (int i = 1; i < lines.size(); ++i) detail.addPath(textPath(font(11, false), QPointF(1.5, 27 + 14 * i), lines[i]));
  if (!fits(name.united(detail), size, error)) return false;
  painter.setPen(Qt::NoPen);
  painter.setBrush(palette::ink);
  painter.drawPath(name);
  painter.setBrush(palette::greyLabel);
  painter.drawPath(detail);
  painter.setPen(roundPen(palette::orange, 2));
  painter.drawLine(QPointF(2.5, 26), QPointF(26, 26));
  return true;
}

// "photo": the key as a product shot, lit from above, on a soft shadow. Laid out on a 300 by
// 200 canvas.
bool drawPhoto(QPainter& painter, const QSizeF& size, const QStringList&, const imagetable::Row&, QString&) {
  painter.scale(size.width() / 300, size.height() / 200);
  const qreal w = 300;
  const qreal h = 200;
  // Shadow on the ground.
  QRadialGradient shadow(QPointF(w * 0.53, h * 0.78), w * 0.42);
  shadow.setColorAt(0, QColor(0, 0, 0, 70));
  shadow.setColorAt(0.6, QColor(0, 0, 0, 25));
  shadow.setColorAt(1, QColor(0, 0, 0, 0));
  painter.save();
  painter.translate(w * 0.53, h * 0.78);
  painter.scale(1, 0.13);
  painter.translate(-w * 0.53, -h * 0.78);
  painter.setPen(Qt::NoPen);
  painter.setBrush(shadow);
  painter.drawEllipse(QPointF(w * 0.53, h * 0.78), w * 0.42, w * 0.42);
  painter.restore();

  painter.translate(w / 2, h / 2);
  painter.rotate(-7);
  painter.translate(-w / 2, -h / 2);

  const QRectF body(72, 64, 196, 68);
  const qreal radius = 24;
  const qreal depth = 9;

  // The plug: the metal shell, its lower side, the two windows.
  const QRectF shell(18, 77, 66, 42);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(120, 124, 130));
  painter.drawRoundedRect(shell.translated(0, depth * 0.6), 2, 2);
  painter.setBrush(verticalGradient(shell, {{0, QColor(248, 249, 250)},
                                            {0.35, QColor(206, 209, 214)},
                                            {0.7, QColor(168, 172, 178)},
                                            {1, QColor(222, 224, 228)}}));
  painter.drawRoundedRect(shell, 2, 2);
  painter.setBrush(QColor(70, 72, 78));
  for (int i = 0; i < 2; ++i) painter.drawRoundedRect(QRectF(28 + i * 22, 91, 11, 9), 1, 1);
  painter.setPen(QPen(QColor(255, 255, 255, 140), 1));
  painter.drawLine(QPointF(19, 78.5), QPointF(83, 78.5));

  // The body: its side first, then the top face with a soft gloss.
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(22, 23, 26));
  painter.drawRoundedRect(body.translated(0, depth), radius, radius);
  QPainterPath top;
  top.addRoundedRect(body, radius, radius);
  QPainterPath ringHole;
  const QPointF ringCentre(body.right() - 26, body.center().y());
  ringHole.addEllipse(ringCentre, 9, 9);
  painter.setBrush(verticalGradient(
      body,
      {{0, QColor(104, 108, 118)}, {0.25, QColor(70, 73, 80)}, {0.75, QColor(44, 46, 51)}, {1, QColor(34, 35, 39)}}));
  painter.drawPath(top.subtracted(ringHole));
  painter.save();
  painter.setClipPath(top);
  painter.setBrush(verticalGradient(body, {{0, QColor(255, 255, 255, 60)}, {0.4, QColor(255, 255, 255, 0)}}));
  painter.drawRect(body.adjusted(0, 0, 0, -body.height() * 0.55));
  painter.restore();
  painter.setPen(QPen(QColor(255, 255, 255, 50), 1.2));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(body.adjusted(0.6, 0.6, -0.6, -0.6), radius, radius);

  // Through the key ring hole the side wall shows.
  painter.setPen(Qt::NoPen);
  QPainterPath wall;
  wall.addEllipse(ringCentre, 9, 9);
  QPainterPath seeThrough;
  seeThrough.addEllipse(ringCentre + QPointF(0, depth * 0.7), 9, 9);
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.setBrush(QColor(20, 21, 24));
  painter.drawPath(wall.subtracted(seeThrough));
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.setPen(QPen(QColor(255, 255, 255, 45), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(ringCentre, 9.5, 9.5);

  // The sensor: a bright bezel around a dark, finely ridged pad.
  const QPointF sensor(body.left() + 106, body.center().y());
  QLinearGradient bezel(sensor - QPointF(0, 22), sensor + QPointF(0, 22));
  bezel.setColorAt(0, QColor(255, 196, 120));
  bezel.setColorAt(0.5, palette::orange);
  bezel.setColorAt(1, QColor(170, 84, 6));
  painter.setPen(Qt::NoPen);
  painter.setBrush(bezel);
  painter.drawEllipse(sensor, 22, 22);
  QRadialGradient pad(sensor - QPointF(5, 6), 22);
  pad.setColorAt(0, QColor(72, 75, 82));
  pad.setColorAt(1, QColor(24, 25, 28));
  painter.setBrush(pad);
  painter.drawEllipse(sensor, 17.5, 17.5);
  painter.save();
  QPainterPath padClip;
  padClip.addEllipse(sensor, 16, 16);
  painter.setClipPath(padClip);
  drawRidges(painter, {sensor + QPointF(0, 2), 15, 18, 4, 2, 3.4, 1.1}, QColor(120, 124, 134));
  painter.restore();
  painter.setPen(QPen(QColor(255, 255, 255, 120), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawArc(QRectF(sensor.x() - 21, sensor.y() - 21, 42, 42), 40 * 16, 100 * 16);

  // The maker's mark on the body and a status light.
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(255, 255, 255, 70));
  painter.drawPath(textPath(font(9, true), QPointF(body.left() + 20, body.bottom() - 13), QStringLiteral("Quorvex2")));
  QRadialGradient light(QPointF(body.left() + 26, body.top() + 17), 5);
  light.setColorAt(0, QColor(255, 200, 120));
  light.setColorAt(0.5, QColor(240, 133, 25, 200));
  light.setColorAt(1, QColor(240, 133, 25, 0));
  painter.setBrush(light);
  painter.drawEllipse(QPointF(body.left() + 26, body.top() + 17), 5, 5);
  return true;
}

using Drawing = std::function<bool(QPainter&, const QSizeF&, const QStringList&, const imagetable::Row&, QString&)>;

const std::map<QString, Drawing>& drawings() {
  static const std::map<QString, Drawing> all = {
      {QStringLiteral("print"), drawPrint},          {QStringLiteral("print-icon"), drawPrintIcon},
      {QStringLiteral("hand"), drawHandOnKey},       {QStringLiteral("key-upright"), drawKeyUpright},
      {QStringLiteral("key-status"), drawKeyStatus}, {QStringLiteral("bin"), drawBin},
      {QStringLiteral("warning"), drawWarning},      {QStringLiteral("plus"), drawPlus},
      {QStringLiteral("close"), drawClose},          {QStringLiteral("keypad"), drawKeypad},
      {QStringLiteral("editbox"), drawEditBox},      {QStringLiteral("logo"), drawLogo},
      {QStringLiteral("model"), drawModelCaption},   {QStringLiteral("photo"), drawPhoto},
  };
  return all;
}

}  // namespace

QFont font(int pixelSize, bool bold) {
  QFont font(QStringLiteral("Liberation Sans"));
  font.setPixelSize(pixelSize);
  font.setBold(bold);
  font.setStyleStrategy(QFont::PreferAntialias);
  font.setHintingPreference(QFont::PreferNoHinting);
  return font;
}

void drawTextBlock(QPainter& painter, const QRectF& box, const QFont& font, const QStringList& lines,
                   Qt::Alignment align, const QColor& colour) {
  const QFontMetricsF metrics(font);
  const qreal height = metrics.ascent() + metrics.descent() + (lines.size() - 1) * metrics.lineSpacing();
  qreal baseline = box.top() + (box.height() - height) / 2 + metrics.ascent();
  QPainterPath text;
  for (const QString& line : lines) {
    const qreal width = metrics.horizontalAdvance(line);
    qreal x = box.left();
    if (align & Qt::AlignHCenter)
      x = box.left() + (box.width() - width) / 2;
    else if (align & Qt::AlignRight)
      x = box.right() - width;
    text.addText(x, baseline, font, line);
    baseline += metrics.lineSpacing();
  }
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawPath(text);
}

bool draw(QPainter& painter, const imagetable::Row& row, QString& error) {
  QStringList args = row.look;
  const bool halfSize = args.removeAll(QStringLiteral("@2x")) > 0;
  const QString name = args.value(0);
  args.removeFirst();
  const auto found = drawings().find(name);
  if (found == drawings().end()) {
    error = QStringLiteral("no drawing named \"%1\"").arg(name);
    return false;
  }
  QSizeF size = row.size;
  if (halfSize) {
    painter.scale(2, 2);
    size /= 2;
  }
  return found->second(painter, size, args, row, error);
}

}  // namespace art
