/*
 * Turns UTF-8 name bytes into one line of displayable text and shortens text to a pixel width.
 * accountText and siteText clean each name through plainTextOf before testing it for emptiness, so
 * a name holding only direction marks counts as empty. A width from elided holds only for the font
 * passed in, so the label must draw with the same one.
 */
#include "passkeytext.h"

#include <QFontMetricsF>
#include <QList>
#include <QTextBoundaryFinder>

#include "catalog.h"

namespace passkeytext {
namespace {

constexpr char16_t kReplacement = u'\uFFFD';
const QString kEllipsis = QStringLiteral("\u2026");

// Embeddings, overrides and isolates: a name could turn the rest of its line round with them.
bool overridesDirection(char32_t codePoint) {
  return (codePoint >= 0x202A && codePoint <= 0x202E) || (codePoint >= 0x2066 && codePoint <= 0x2069);
}

bool breaksLine(char32_t codePoint) {
  return codePoint == u'\t' || codePoint == u'\n' || codePoint == u'\r' || codePoint == 0x2028 ||
         codePoint == 0x2029;
}

bool isControl(char32_t codePoint) { return codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0); }

}  // namespace

QString plainTextOf(const std::string& bytes) {
  const QString decoded = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QString shown;
  shown.reserve(decoded.size());
  for (char32_t codePoint : decoded.toUcs4()) {
    if (overridesDirection(codePoint)) continue;
    // Tested before isControl, which also matches tab, LF and CR: "a\tb" becomes "a b" rather than
    // gaining a replacement character.
    if (breaksLine(codePoint)) {
      shown += u' ';
    } else if (isControl(codePoint)) {
      shown += QChar(kReplacement);
    } else {
      shown += QString::fromUcs4(&codePoint, 1);
    }
  }
  return shown;
}

QFont labelFont(double size, bool bold) {
  QFont font(QStringLiteral("Arial"));
  // The fraction is cut off, so 15.9 gives 15 pixels.
  font.setPixelSize(static_cast<int>(size));
  font.setBold(bold);
  return font;
}

QString elided(const QString& text, const QFont& font, double width) {
  const QFontMetricsF metrics(font);
  if (metrics.horizontalAdvance(text) <= width) return text;
  const double room = width - metrics.horizontalAdvance(kEllipsis);
  QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
  qsizetype kept = 0;
  // Cuts only between grapheme clusters, so a letter keeps its combining accents. If not even the
  // first cluster fits, the ellipsis stands alone.
  for (qsizetype end = clusters.toNextBoundary(); end > 0; end = clusters.toNextBoundary()) {
    if (metrics.horizontalAdvance(text.left(end)) > room) break;
    kept = end;
  }
  return text.left(kept) + kEllipsis;
}

QString accountText(const std::string& userName, const std::string& displayName) {
  const QString user = plainTextOf(userName);
  const QString display = plainTextOf(displayName);
  if (user.isEmpty() && display.isEmpty()) return lang::text("passkeytext.noName");
  if (display.isEmpty()) return user;
  if (user.isEmpty()) return display;
  // Both names go in with one arg call, so a "%2" inside a user name stays as typed.
  return QStringLiteral("%1 (%2)").arg(user, display);
}

QString siteText(const std::string& rpId, const std::string& rpName) {
  const QString site = plainTextOf(rpId);
  const QString name = plainTextOf(rpName);
  return name.isEmpty() ? site : QStringLiteral("%1 (%2)").arg(site, name);
}

}  // namespace passkeytext
