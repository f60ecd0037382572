/*
 * Both functions normalise first, so the counts sizeOf gives are those of the bytes encode
 * returns.
 */
#include "pintext.h"

#include <QList>
#include <QString>

namespace pintext {
namespace {

QString normalised(const std::string& text) {
  return QString::fromStdString(text).normalized(QString::NormalizationForm_C);
}

}  // namespace

QByteArray encode(const std::string& text) { return normalised(text).toUtf8(); }

Size sizeOf(const std::string& text) {
  const QString form = normalised(text);
  // A lone "é" gives {1, 2}.
  return {static_cast<int>(form.toUcs4().size()), static_cast<int>(form.toUtf8().size())};
}

}  // namespace pintext
