/*
 * Turns the text of the image table into checked rows and stops at the first line that breaks a
 * rule. load reads the file and hands its text to parse, which adds a row only after every column
 * of its line has passed. A failure is reported through Table::error, with the rows before the bad
 * line still in the table, so a caller has to test error before it uses rows. The other functions
 * work on one finished row: they derive its pixel density and the name of its constant.
 */
#include "imagetable.h"

#include <QFile>
#include <QRegularExpression>
#include <set>

namespace imagetable {
namespace {

// The word has to match exactly, case included. An unknown word leaves kind as it was, so the
// result must be tested.
bool parseKind(const QString& word, Kind& kind) {
  static const std::pair<const char*, Kind> names[] = {
      {"text", Kind::Text}, {"button", Kind::Button}, {"icon", Kind::Icon}, {"picture", Kind::Picture}};
  for (const auto& [name, value] : names) {
    if (word == QLatin1String(name)) {
      kind = value;
      return true;
    }
  }
  return false;
}

// what goes in last, so a "%1" quoted from the table is printed as it stands and not taken for a
// placeholder.
QString failure(int line, const QString& what) { return QStringLiteral("images.tsv:%1: %2").arg(line).arg(what); }

}  // namespace

QString kindName(Kind kind) {
  switch (kind) {
    case Kind::Text: return QStringLiteral("text");
    case Kind::Button: return QStringLiteral("button");
    case Kind::Icon: return QStringLiteral("icon");
    case Kind::Picture: return QStringLiteral("picture");
  }
  return {};
}

int pixelsPerPoint(const Row& row) {
  // contains compares whole list entries, so "@2x" counts only as a word of its own in the look
  // column.
  const bool shownAtHalfSize =
      row.kind == Kind::Text || row.kind == Kind::Button || row.look.contains(QStringLiteral("@2x"));
  return shownAtHalfSize ? 1 : 2;
}

QString constantName(const Row& row) {
  // front() may not be called on an empty string, so a row without a name gets an empty constant.
  if (row.name.isEmpty()) return {};
  return QLatin1Char('k') + row.name.front().toUpper() + row.name.mid(1) + QString::number(row.id);
}

Table parse(const QString& contents) {
  Table table;
  std::set<int> seen;
  std::set<QString> seenNames;
  static const QRegularExpression sizePattern(QStringLiteral("^(\\d+)x(\\d+)$"));
  static const QRegularExpression namePattern(QStringLiteral("^[a-z][A-Za-z0-9]*$"));
  const QStringList lines = contents.split(QLatin1Char('\n'));
  for (int index = 0; index < lines.size(); ++index) {
    // Comments and empty lines count too, so the number is the one a text editor shows.
    const int lineNumber = index + 1;
    const QString line = lines[index].trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;

    // Runs of tabs merge, so a column left blank does not stay empty but disappears: the line then
    // has 7 fields and fails the count. That is why unused columns hold "-".
    const QStringList fields = line.split(QLatin1Char('\t'), Qt::SkipEmptyParts);
    if (fields.size() != 8) {
      table.error = failure(lineNumber, QStringLiteral("expected 8 columns, found %1").arg(fields.size()));
      return table;
    }
    Row row;
    row.line = lineNumber;
    bool numeric = false;
    row.id = fields[0].toInt(&numeric);
    // The upper limit matches the 16-bit number by which images.cpp looks an image up.
    if (!numeric || row.id < 1 || row.id > 0xFFFF) {
      table.error = failure(lineNumber, QStringLiteral("bad id \"%1\"").arg(fields[0]));
      return table;
    }
    if (!seen.insert(row.id).second) {
      table.error = failure(lineNumber, QStringLiteral("id %1 listed twice").arg(row.id));
      return table;
    }
    row.name = fields[1];
    // The name becomes part of a C++ identifier in the generated header, hence letters and digits
    // only.
    if (!namePattern.match(row.name).hasMatch()) {
      table.error = failure(lineNumber, QStringLiteral("bad name \"%1\"").arg(row.name));
      return table;
    }
    if (!seenNames.insert(row.name).second) {
      table.error = failure(lineNumber, QStringLiteral("name %1 listed twice").arg(row.name));
      return table;
    }
    const auto size = sizePattern.match(fields[2]);
    // toInt gives 0 for a number too large for an int, so the test for less than 1 refuses that as
    // well.
    if (!size.hasMatch() || size.captured(1).toInt() < 1 || size.captured(2).toInt() < 1) {
      table.error = failure(lineNumber, QStringLiteral("bad size \"%1\"").arg(fields[2]));
      return table;
    }
    row.size = QSize(size.captured(1).toInt(), size.captured(2).toInt());
    if (!parseKind(fields[3], row.kind)) {
      table.error = failure(lineNumber, QStringLiteral("unknown kind \"%1\"").arg(fields[3]));
      return table;
    }
    row.look = fields[4].split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (fields[5] != QLatin1String("-")) {
      row.colour = QColor::fromString(fields[5]);
      // fromString also accepts colour names such as "red"; the test for "#" keeps those out.
      if (!row.colour.isValid() || !fields[5].startsWith(QLatin1Char('#'))) {
        table.error = failure(lineNumber, QStringLiteral("bad colour \"%1\"").arg(fields[5]));
        return table;
      }
    }
    if (row.kind == Kind::Text && !row.colour.isValid()) {
      table.error = failure(lineNumber, QStringLiteral("a text needs a colour"));
      return table;
    }
    row.role = fields[6];
    if (fields[7] != QLatin1String("-")) {
      row.text = fields[7];
      // The table holds a backslash and the letter n, two characters, which become one line break
      // here.
      row.text.replace(QLatin1String("\\n"), QLatin1String("\n"));
    }
    table.rows.push_back(row);
  }
  // A table of nothing but comments is an error, so success means at least one row.
  if (table.rows.empty()) table.error = QStringLiteral("images.tsv lists no image");
  return table;
}

Table load(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    Table table;
    table.error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
    return table;
  }
  return parse(QString::fromUtf8(file.readAll()));
}

}  // namespace imagetable
