#include "pintext.h"

#include <QList>
#include <QString>

#include <algorithm>

namespace pintext {
namespace {

QString normalised(const std::string& text) {
  return QString::fromStdString(text).normalized(QString::NormalizationForm_C);
}

}  // namespace

QByteArray encode(const std::string& text) { return normalised(text).toUtf8(); }

PinBytes pinBytesOf(const std::string& text) {
  PinBytes pin;
  const QByteArray encoded = encode(text);
  // One byte stays free for the terminating zero; a cut backs off to the start of a character.
  qsizetype used = std::min<qsizetype>(encoded.size(), static_cast<qsizetype>(pin.bytes.size()) - 1);
  while (used > 0 && used < encoded.size() && (static_cast<unsigned char>(encoded[used]) & 0xC0) == 0x80) --used;
  std::copy(encoded.begin(), encoded.begin() + used, pin.bytes.begin());
  pin.length = static_cast<int>(used);
  return pin;
}

Size sizeOf(const std::string& text) {
  const QString form = normalised(text);
  return {static_cast<int>(form.toUcs4().size()), static_cast<int>(form.toUtf8().size())};
}

}  // namespace pintext
