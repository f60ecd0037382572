// Which shipped language the program speaks, chosen from the locale environment the way
// gettext chooses a message catalog, so that Quorvex2 follows the desktop's language and a
// LANGUAGE list of preferences as every gettext program on the machine does.
#pragma once

#include <QString>

namespace lang {

// The shipped language (a table code, "de" or "pt_BR") for the values of LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG. The locale is the first non-empty of LC_ALL, LC_MESSAGES and LANG;
// when it is empty, C or POSIX the program speaks English and LANGUAGE is ignored. Otherwise
// LANGUAGE's colon-separated entries and then the locale are tried in order, each without its
// .codeset and @modifier, as ll_CC and then as ll; the first shipped one wins, and none is
// English.
QString chooseLanguage(const QString& language, const QString& lcAll, const QString& lcMessages, const QString& lang);

// The choice for this process's environment.
QString languageFromEnvironment();

}  // namespace lang
