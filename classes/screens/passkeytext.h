// Names the key gives (sites, accounts) as text the screens can show: the key's bytes are
// untrusted, so they are decoded leniently, cleared of characters that would change the layout
// or the reading direction, and shortened to their place without cutting a character apart.
#pragma once

#include <QFont>
#include <QString>

#include <string>

namespace passkeytext {

// The bytes as plain text: invalid UTF-8 becomes U+FFFD, line breaks and tabs a space, other
// control characters U+FFFD, and the marks that override the reading direction are dropped.
QString plainTextOf(const std::string& bytes);

// The font the screens' labels draw with at this size, for measuring them.
QFont labelFont(double size, bool bold = false);

// text as it fits into width points in font: whole, or its longest start of whole characters
// (grapheme clusters: a letter with its accents, an emoji sequence) followed by "…".
QString elided(const QString& text, const QFont& font, double width);

// An account as one line: "user name (display name)", either alone when the other is empty,
// or "(no name)".
QString accountText(const std::string& userName, const std::string& displayName);

// A site as one line: "rp id (rp name)", or the rp id alone.
QString siteText(const std::string& rpId, const std::string& rpName);

}  // namespace passkeytext
