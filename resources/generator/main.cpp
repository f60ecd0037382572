// Draws every image of the image table and writes them as PNG files, together with the C++
// source that compiles them into the quorvex_images library.
//
//   quorvex_image_generator TABLE OUTPUT_DIR   draw OUTPUT_DIR/png/<id>.png, write
//                                              OUTPUT_DIR/embedded_images.cpp and the names
//                                              of the images, OUTPUT_DIR/imageids.h
//   quorvex_image_generator --measure TABLE    print the size each text and button needs
#include "drawing.h"
#include "imagetable.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QSaveFile>
#include <algorithm>
#include <cstdio>

namespace {

int fail(const QString& message) {
  std::fprintf(stderr, "quorvex_image_generator: %s\n", qPrintable(message));
  return 1;
}

QByteArray encodePng(const QImage& image) {
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return png;
}

// The bytes as a C++ array body, 20 to a line.
void appendBytes(QByteArray& source, const QByteArray& bytes) {
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    source += (i % 20 == 0) ? "\n    " : " ";
    source += QByteArray::number(static_cast<unsigned char>(bytes[i]));
    source += ',';
  }
  source += '\n';
}

bool writeFile(const QString& path, const QByteArray& contents, QString& error) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size() || !file.commit()) {
    error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    return false;
  }
  return true;
}

// The text as a C++ string literal: printable ASCII as it is, everything else as octal escapes,
// so that the source stays plain ASCII whatever the table holds.
QByteArray cStringLiteral(const QString& text) {
  QByteArray literal = "\"";
  for (const char byte : text.toUtf8()) {
    const auto code = static_cast<unsigned char>(byte);
    if (code >= 0x20 && code < 0x7F && byte != '"' && byte != '\\' && byte != '?') {
      literal += byte;
    } else {
      literal += QStringLiteral("\\%1").arg(code, 3, 8, QLatin1Char('0')).toLatin1();
    }
  }
  return literal + '"';
}

// The header that names every image: img::kOkNormal258 is "#258", the name the screens load.
QByteArray imageIdsHeader(const std::vector<const imagetable::Row*>& rows) {
  QByteArray header =
      "// Written by quorvex_image_generator from resources/images.tsv; do not edit.\n"
      "// Every image by name, as the screens load it: \"#\" and its number.\n"
      "#pragma once\n\nnamespace img {\n\n";
  for (const imagetable::Row* row : rows) {
    header += "inline constexpr char " + imagetable::constantName(*row).toUtf8() + "[] = \"#" +
              QByteArray::number(row->id) + "\";  // " + row->role.toUtf8() + '\n';
  }
  header += "\n}  // namespace img\n";
  return header;
}

int measure(const imagetable::Table& table) {
  for (const imagetable::Row& row : table.rows) {
    if (row.kind != imagetable::Kind::Text && row.kind != imagetable::Kind::Button) continue;
    const QSize needed = drawing::neededSize(row);
    std::printf("%d\tneeds %dx%d\thas %dx%d%s\n", row.id, needed.width(), needed.height(), row.size.width(),
                row.size.height(),
                needed.width() > row.size.width() || needed.height() > row.size.height() ? "\tTOO SMALL" : "");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Drawing needs fonts, and fonts need a GUI application; no display is needed.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  const QStringList args = application.arguments().mid(1);
  const bool measuring = args.value(0) == QLatin1String("--measure");
  if (args.size() != 2) return fail(QStringLiteral("usage: quorvex_image_generator [--measure] TABLE [OUTPUT_DIR]"));

  QString error;
  if (!drawing::loadFonts(error)) return fail(error);
  const imagetable::Table table = imagetable::load(measuring ? args[1] : args[0]);
  if (!table.error.isEmpty()) return fail(table.error);
  if (measuring) return measure(table);

  const QDir output(args[1]);
  if (!output.mkpath(QStringLiteral("png"))) return fail(QStringLiteral("cannot create %1/png").arg(output.path()));

  std::vector<const imagetable::Row*> rows;
  for (const imagetable::Row& row : table.rows) rows.push_back(&row);
  std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return a->id < b->id; });

  QByteArray source =
      "// Written by quorvex_image_generator from resources/images.tsv; do not edit.\n"
      "#include \"embeddedimages.h\"\n\n"
      "namespace resources::embedded {\nnamespace {\n";
  QByteArray index = "}  // namespace\n\nconst Image images[] = {\n";
  for (const imagetable::Row* row : rows) {
    const QImage image = drawing::draw(*row, error);
    if (image.isNull()) return fail(QStringLiteral("image %1 (line %2): %3").arg(row->id).arg(row->line).arg(error));
    const QByteArray png = encodePng(image);
    if (!writeFile(output.filePath(QStringLiteral("png/%1.png").arg(row->id)), png, error)) return fail(error);
    const QByteArray name = "png" + QByteArray::number(row->id);
    source += "\nconst unsigned char " + name + "[] = {";
    appendBytes(source, png);
    source += "};\n";
    index += "    {" + QByteArray::number(row->id) + ", " + name + ", sizeof " + name + ", " +
             QByteArray::number(imagetable::pixelsPerPoint(*row)) + ", " + cStringLiteral(row->text) + "},\n";
  }
  index +=
      "};\n\nconst std::size_t imageCount = sizeof images / sizeof images[0];\n\n}  // namespace resources::embedded\n";
  if (!writeFile(output.filePath(QStringLiteral("embedded_images.cpp")), source + "\n" + index, error))
    return fail(error);
  if (!writeFile(output.filePath(QStringLiteral("imageids.h")), imageIdsHeader(rows), error)) return fail(error);
  return 0;
}
