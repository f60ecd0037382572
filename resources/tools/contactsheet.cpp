// Writes two pictures for looking at the images:
// - contact-sheet.png: every image of the table at its own size, on a white tile whose thin
//   outline is the image's edge, labelled with its id, size and role;
// - screens-preview.png: a few screens put together from the images at their on-screen place
//   and scale, to judge them as the user sees them; each also alone as screen-N.png.
//
//   quorvex_contact_sheet TABLE OUTPUT_DIR
#include "images.h"
#include "imagetable.h"

#include <QDir>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <cstdio>

namespace {

// Measures of the contact sheet in pixels; kLabelHeight is the strip each cell keeps below its
// image.
constexpr int kSheetWidth = 1800;
constexpr int kGap = 16;
constexpr int kLabelHeight = 34;

// Works in two passes, since the height of the sheet is known only once every cell has its place:
// the first pass fills rows from left to right, the second draws. The placed cells point into
// table.rows, which must not change meanwhile.
QImage contactSheet(const imagetable::Table& table) {
  struct Placed {
    const imagetable::Row* row;
    QRect cell;
  };
  std::vector<Placed> placed;
  int x = kGap;
  int y = kGap;
  int rowHeight = 0;
  for (const imagetable::Row& row : table.rows) {
    // The minimum width leaves room for the label of a small image: one of 100x50 points gets a
    // cell of 168x92, with 4 pixels around the image and the label strip below.
    const QSize cell(std::max(row.size.width(), 160) + 8, row.size.height() + 8 + kLabelHeight);
    // A cell stays in the row while its right edge is at 1784 or less; otherwise the next row
    // starts below the tallest cell of this one.
    if (x + cell.width() > kSheetWidth - kGap) {
      x = kGap;
      y += rowHeight + kGap;
      rowHeight = 0;
    }
    placed.push_back({&row, QRect(QPoint(x, y), cell)});
    x += cell.width() + kGap;
    rowHeight = std::max(rowHeight, cell.height());
  }
  // y is still the top of the last row here, so that row's height and a closing gap are added.
  QImage sheet(kSheetWidth, y + rowHeight + kGap, QImage::Format_ARGB32_Premultiplied);
  sheet.fill(QColor(222, 224, 228));
  QPainter painter(&sheet);
  QFont label(QStringLiteral("Liberation Sans"));
  label.setPixelSize(12);
  painter.setFont(label);
  for (const Placed& item : placed) {
    const QRect imageBox(item.cell.topLeft() + QPoint(4, 4), item.row->size);
    painter.fillRect(item.cell, Qt::white);
    const QImage image = resources::loadNamedImage(QStringLiteral("#%1").arg(item.row->id));
    painter.drawImage(QRectF(imageBox), image);  // at its size in points
    painter.setPen(QPen(QColor(120, 170, 255), 1, Qt::DotLine));
    painter.setBrush(Qt::NoBrush);
    // A one-pixel pen paints one column and one row beyond the rectangle's size, so this outline
    // runs just outside the image on all four sides and covers none of it.
    painter.drawRect(imageBox.adjusted(-1, -1, 0, 0));
    painter.setPen(image.isNull() ? Qt::red : QColor(40, 40, 40));
    // These are pixels, not the points of the table: a row of 100x50 with two pixels per point is
    // labelled 200x100. An image that cannot be loaded leaves its tile blank and is marked in red.
    const QString size =
        image.isNull() ? QStringLiteral("MISSING") : QStringLiteral("%1x%2").arg(image.width()).arg(image.height());
    // size and role are filled in by one arg call, so a percent sign in the role is not taken for
    // a placeholder.
    painter.drawText(QRect(item.cell.left() + 4, imageBox.bottom() + 4, item.cell.width() - 8, kLabelHeight - 4),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                     QStringLiteral("#%1  %2  %3").arg(item.row->id).arg(size, item.row->role));
  }
  return sheet;
}

// One element of a screen: an image at a design point (origin bottom left), with its anchor
// and scale.
struct Element {
  int id;
  // y counts upwards from the lower edge of the window.
  double x, y;
  // The part of the image that lies on the point, as fractions from its lower left corner: 0, 0 is
  // that corner, 0.5, 0.5 the centre and 1, 0.5 the middle of the right edge.
  double anchorX = 0.5, anchorY = 0.5;
  // Applies to the logical size, not to the pixels; images shown at their own size need 1.
  double scale = 0.5;
};

// Paints the elements in list order, later ones over earlier ones, and then the parts all screens
// share: images 208, one each of 227/228 and 222/221 depending on connected, and the frame. The
// tabs come last, when asked for.
QImage screen(const std::vector<Element>& elements, bool withTabs, bool connected = true) {
  QImage window(500, 600, QImage::Format_ARGB32_Premultiplied);
  window.fill(Qt::white);
  QPainter painter(&window);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setRenderHint(QPainter::Antialiasing);
  auto put = [&painter](const Element& e) {
    const QPixmap image = resources::loadNamedPixmap(QStringLiteral("#%1").arg(e.id));
    // The logical size already takes out the pixel ratio, so an image with two pixels per point
    // does not come out twice as large.
    const QSizeF shown = image.deviceIndependentSize() * e.scale;
    // Turns the upward y into the painter's downward one. An image shown at 100x40 and centred on
    // (250, 305) gets its top left corner at (250 - 50, 600 - 305 - 20) = (200, 275).
    const QPointF topLeft(e.x - e.anchorX * shown.width(), 600 - e.y - (1 - e.anchorY) * shown.height());
    painter.drawPixmap(QRectF(topLeft, shown), image, image.rect());
  };
  for (const Element& e : elements) put(e);
  put({208, 116, 553});
  put({connected ? 227 : 228, 408, 550, 1, 0.5});
  put({connected ? 222 : 221, 442, 548});
  painter.setPen(QPen(QColor(159, 159, 159), 0.5));
  // In design coordinates the frame spans x 19 to 481 and y 18 to 503.
  painter.drawRect(QRectF(19, 600 - 503, 462, 485));
  if (withTabs)
    for (int i = 0; i < 3; ++i) put({std::array{264, 235, 232}[i], 108.0 + 144 * i, 45});
  return window;
}

// The position in this list decides the number in screen-N.png and the place in the preview, so a
// screen inserted in the middle renumbers those after it. Loading pixmaps needs the
// QGuiApplication to exist already.
std::vector<QImage> previewScreens() {
  std::vector<QImage> screens;
  screens.push_back(screen({{219, 250, 305, 0.5, 0.5, 1}, {236, 250, 130}}, false, false));
  // The fingerprint list with two prints, the second delete button pressed.
  std::vector<Element> list;
  // Rows are 73 apart, which puts the two prints at y 465 and 392; the row for adding one follows
  // at 319.
  for (int i = 0; i < 2; ++i) {
    const double y = 465 - 73 * i;
    list.push_back({210, 70, y, 0.5, 0.5, 1});
    list.push_back({240 + i, 180, y});
    list.push_back({i == 1 ? 213 : 212, 440, y, 0.5, 0.5, 1});
  }
  list.push_back({211, 70, 465 - 73 * 2, 0.5, 0.5, 1});
  QImage listScreen = screen(list, true);
  {
    // The block ends the painter before the finished image is stored in the list.
    QPainter painter(&listScreen);
    painter.setPen(QPen(QColor(200, 200, 200), 2));
    // Each line lies 37 below the centre of its row, about half the distance to the next.
    for (int i = 0; i < 2; ++i)
      painter.drawLine(QPointF(43, 600 - (465 - 73 * i - 37)), QPointF(457, 600 - (465 - 73 * i - 37)));
    // The Add fingerprint button: a system-font title of 40 pixels, padded with spaces, added
    // at half size with its lower left corner at (47, y(n) - 10).
    QFont arial(QStringLiteral("Liberation Sans"));
    arial.setPixelSize(40);
    const QString title = QStringLiteral("              Add fingerprint                     ");
    const QFontMetricsF metrics(arial);
    // Moves the origin to the title's lower left corner, (47, 291) from the top. This has to come
    // before the scaling, which would otherwise halve the distances too.
    painter.translate(47, 600 - (465 - 73 * 2 - 10));
    painter.scale(0.5, 0.5);
    painter.setFont(arial);
    painter.setPen(QColor(106, 106, 106));
    // drawText places the baseline, so the text is raised by its descent to make its lower edge,
    // not its baseline, meet the origin.
    painter.drawText(QPointF(0, -metrics.descent()), title);
  }
  screens.push_back(listScreen);
  // Change PIN with the last-attempt warning.
  QImage pinScreen = screen({{269, 30, 450, 0, 0.5},
                             {267, 70, 450, 0, 0.5},
                             {273, 55, 357, 0, 0.5},
                             {274, 55, 290, 0, 0},
                             {271, 55, 225, 0, 0},
                             {218, 300, 365, 0.5, 0.5, 1},
                             {218, 300, 300, 0.5, 0.5, 1},
                             {218, 300, 235, 0.5, 0.5, 1},
                             {279, 250, 150},
                             {252, 310, 65},
                             {280, 410, 65}},
                            false);
  {
    QPainter painter(&pinScreen);
    painter.setPen(QPen(Qt::black, 1));
    // The lower edges of the boxes are at y 345, 280 and 215. No brush is set, so only outlines
    // are drawn and the images already painted there stay visible.
    for (int a : {345, 280, 215}) painter.drawRect(QRectF(180, 600 - (a + 35), 241, 35));
  }
  screens.push_back(pinScreen);
  // Enrolment after three good samples and a refused one (its hint under the instruction), and
  // after completion.
  screens.push_back(screen({{205, 250, 345, 0.5, 0.5, 1},
                            {247, 83, 188, 0, 0.5},
                            {246, 83, 135, 0, 1},
                            {293, 83, 108, 0, 1},
                            {252, 400, 65}},
                           false));
  screens.push_back(
      screen({{207, 250, 345, 0.5, 0.5, 1}, {244, 250, 195, 0.5, 0.5, 0.4}, {254, 300, 65}, {256, 400, 65}}, false));
  screens.push_back(screen({{214, 250, 400, 0.5, 0.5, 1}, {238, 250, 220}, {252, 310, 65}, {260, 410, 65}}, false));
  screens.push_back(screen({{202, 250, 345, 0.5, 0.5, 1}, {251, 83, 178, 0, 0.5}, {248, 83, 120, 0, 1}}, false));
  screens.push_back(screen({{214, 250, 350, 0.5, 0.5, 1}, {278, 250, 250}}, false));
  screens.push_back(screen({{217, 459, 481, 0.5, 0.5, 1}, {220, 60, 390, 0, 0}, {500, 260, 260, 0.5, 0.5, 1}}, false));
  screens.push_back(screen({{276, 250, 300}, {258, 410, 65}}, false));
  return screens;
}

// Lays the screens out in rows of five, with 10 pixels between them and around the edge.
QImage screensPreview(const std::vector<QImage>& screens) {
  const int columns = 5;
  // Rounds up, so that a last row that is not full still gets its space: 10 screens give 2 rows,
  // 11 give 3.
  const int rows = static_cast<int>((screens.size() + columns - 1) / columns);
  QImage sheet(columns * 510 + 10, rows * 610 + 10, QImage::Format_ARGB32_Premultiplied);
  sheet.fill(QColor(90, 90, 90));
  QPainter painter(&sheet);
  // Screen index 7 falls in column 2 of row 1, counted from 0, and is drawn at (1030, 620).
  for (std::size_t i = 0; i < screens.size(); ++i)
    painter.drawImage(QPoint(10 + static_cast<int>(i % columns) * 510, 10 + static_cast<int>(i / columns) * 610),
                      screens[i]);
  return sheet;
}

}  // namespace

int main(int argc, char** argv) {
  // Must precede the QGuiApplication, which chooses its platform when constructed; a value set by
  // the user is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  const QStringList args = application.arguments().mid(1);
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: quorvex_contact_sheet TABLE OUTPUT_DIR\n");
    return 1;
  }
  const imagetable::Table table = imagetable::load(args[0]);
  if (!table.error.isEmpty()) {
    std::fprintf(stderr, "quorvex_contact_sheet: %s\n", qPrintable(table.error));
    return 1;
  }
  const QDir output(args[1]);
  const QString sheetPath = output.filePath(QStringLiteral("contact-sheet.png"));
  const QString previewPath = output.filePath(QStringLiteral("screens-preview.png"));
  const std::vector<QImage> screens = previewScreens();
  // The first save that fails skips all later ones, while pictures already written stay. The
  // output directory has to exist, as save creates no folders.
  bool written = contactSheet(table).save(sheetPath) && screensPreview(screens).save(previewPath);
  // File numbers start at 1, so screens[0] becomes screen-1.png.
  for (std::size_t i = 0; i < screens.size(); ++i)
    written = written && screens[i].save(output.filePath(QStringLiteral("screen-%1.png").arg(i + 1)));
  if (!written) {
    std::fprintf(stderr, "quorvex_contact_sheet: cannot write into %s\n", qPrintable(output.path()));
    return 1;
  }
  std::printf("%s\n%s\n", qPrintable(sheetPath), qPrintable(previewPath));
  return 0;
}
