// The image table (resources/images.tsv): one row per embedded image, read by the generator
// that draws the images, by the contact sheet and by the image tests.
//
// Format: columns separated by tabs, where a run of tabs counts as one separator; lines that
// are empty or start with "#" are comments.
//
//   id    name         size     kind     look        colour    role               text
//   247   enrolTitle   432x56   text     44 left     #000000   enrolment title    Enroll your fingerprint
//
// - id: the number the screens name as "#id".
// - name: a lower camel-case identifier, unique in the table; the generated header names the
//   image by it and its number (enrolTitle of 247 is img::kEnrolTitle247).
// - size: width x height in points: the image's logical size, which the screens scale and place.
//   The image is drawn and embedded with pixelsPerPoint(row) pixels per point each way.
// - kind: text, button, icon or picture.
// - look: for text "<font size> <left|center|right> [bold]"; for buttons
//   "<primary|secondary|tab> <normal|pressed|disabled> <font size> [bold]", font sizes in
//   points; for icons and
//   pictures the drawing's name and its arguments, and "@2x" for one shown at half size.
// - colour: "#rrggbb" for text, "-" otherwise.
// - role: a few words on where the image is used.
// - text: what the image reads, "\n" between lines, "-" for none.
#pragma once

#include <QColor>
#include <QSize>
#include <QString>
#include <QStringList>
#include <vector>

namespace imagetable {

enum class Kind { Text, Button, Icon, Picture };

struct Row {
  int id = 0;
  QString name;
  QSize size;  // in points
  Kind kind = Kind::Text;
  QStringList look;  // the look column split at spaces
  QColor colour;     // invalid unless given
  QString text;      // "\n" already turned into line breaks; empty for "-"
  QString role;
  int line = 0;  // line number in the table, for messages
};

struct Table {
  std::vector<Row> rows;
  QString error;  // empty when the whole file was read
};

Table parse(const QString& contents);
Table load(const QString& path);

QString kindName(Kind kind);

// Pixels per point of the row's image, each way: enough for a screen of device pixel ratio 2 as
// the screens show the image. Texts, buttons and looks marked @2x are shown at half their size
// and so have two pixels per shown point at 1; pictures and icons are shown at their own size
// and are drawn with 2. A screen of ratio 1 gets the latter averaged down once, when loaded.
int pixelsPerPoint(const Row& row);

// The constant the generated header gives the row: "k", the name with a capital, the id.
QString constantName(const Row& row);

}  // namespace imagetable
