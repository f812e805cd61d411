// The UI languages: 20 three-letter codes, each with its compiled-in catalogue ":/" + code +
// ".qm", and the choice of a code for the system locale. No state, no instances.
#pragma once
#include <QString>
#include <QStringList>

#include <functional>

class KvelLocale {
 public:
  // The code for the system locale: one of the codes whose catalogue exists, else "enu".
  static QString getDefaultLanguage();
  // True when the catalogue ":/" + code + ".qm" exists.
  static bool isLanguageInstalled(const QString& code);
  // The fallback, "enu".
  static QString defaultLanguage();
  // The code in slot `index`: 0 to 19 the codes, 20 (the end of the list) and above empty.
  static QString languageAt(unsigned index);
  // The 20 codes in table order.
  static QStringList supportedLanguages();
};

namespace kvel_locale_internal {

// getDefaultLanguage for a given locale name ("pt_BR", as Qt names locales) and a test of
// whether a code's catalogue exists.
QString DefaultLanguageFor(const QString& locale_name,
                           const std::function<bool(const QString&)>& installed);

}  // namespace kvel_locale_internal
