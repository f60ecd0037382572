#include "language.h"

#include <QStringList>
#include <QtGlobal>

#include <algorithm>

#include "catalog.h"

namespace lang {
namespace {

// "de_DE.UTF-8@euro" without its codeset and modifier: "de_DE".
QString withoutCodesetAndModifier(const QString& name) {
  qsizetype end = name.size();
  for (const QChar mark : {u'.', u'@'}) {
    const qsizetype at = name.indexOf(mark);
    if (at >= 0) end = std::min(end, at);
  }
  return name.left(end);
}

// gettext leaves the program untranslated in the C locale, whatever LANGUAGE says.
bool isCLocale(const QString& locale) {
  const QString name = withoutCodesetAndModifier(locale);
  return name.isEmpty() || name == u"C" || name == u"POSIX";
}

// The shipped code a candidate stands for: itself (ll_CC or ll), else its language alone, else
// the one shipped variant of that language ("pt" and "pt_PT" find "pt_BR").
QString shippedFor(const QString& candidate, const QStringList& shipped) {
  const QString name = withoutCodesetAndModifier(candidate);
  if (name.isEmpty()) return {};
  if (shipped.contains(name)) return name;
  const QString languageOnly = name.section(u'_', 0, 0);
  if (shipped.contains(languageOnly)) return languageOnly;
  for (const QString& code : shipped) {
    if (code.startsWith(languageOnly + u'_')) return code;
  }
  return {};
}

}  // namespace

QString chooseLanguage(const QString& language, const QString& lcAll, const QString& lcMessages, const QString& lang) {
  const QStringList shipped = languages();
  const QString locale = !lcAll.isEmpty() ? lcAll : !lcMessages.isEmpty() ? lcMessages : lang;
  if (isCLocale(locale)) return QStringLiteral("en");
  QStringList candidates = language.split(u':', Qt::SkipEmptyParts);
  candidates += locale;
  for (const QString& candidate : candidates) {
    const QString code = shippedFor(candidate, shipped);
    if (!code.isEmpty()) return code;
  }
  return QStringLiteral("en");
}

QString languageFromEnvironment() {
  return chooseLanguage(qEnvironmentVariable("LANGUAGE"), qEnvironmentVariable("LC_ALL"),
                        qEnvironmentVariable("LC_MESSAGES"), qEnvironmentVariable("LANG"));
}

}  // namespace lang
