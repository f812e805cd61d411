#include "kvel-locale.h"

#include <QFile>
#include <QLocale>
#include <QtDebug>

#include "log-line.h"

namespace {

// 20 codes and the empty slot that ends the list.
constexpr const char* kCodes[21] = {"enu", "cht", "chs", "jpn", "deu", "krn", "fra",
                                    "ita", "esn", "ptb", "rus", "dan", "nor", "sve",
                                    "nld", "plk", "hun", "ptg", "trk", "csy", ""};
constexpr unsigned kSlots = sizeof kCodes / sizeof kCodes[0];

struct Pair {
  const char* language;
  const char* code;
};
// By the language part of a lower-case locale name.
constexpr Pair kLocaleMap[] = {
    {"en", "enu"}, {"zh", "chs"}, {"ja", "jpn"}, {"de", "deu"}, {"ko", "krn"},
    {"fr", "fra"}, {"it", "ita"}, {"es", "esn"}, {"pt", "ptb"}, {"ru", "rus"},
    {"da", "dan"}, {"no", "nor"}, {"nb", "nor"}, {"nn", "nor"}, {"sv", "sve"},
    {"nl", "nld"}, {"pl", "plk"}, {"hu", "hun"}, {"tr", "trk"}, {"cs", "csy"}};
// Whole locale names that come before the map.
constexpr const char* kTraditional[] = {"zh_tw", "zh_hk", "zh_mo"};
constexpr const char* kPortugal[] = {"pt", "pt_pt"};

const char kFallback[] = "enu";

// The source file as the debug lines name it.
const char* const kSource = &__FILE__[tlog::NameStart(__FILE__)];

// One debug line "file:line expression=[value] "; the _BROKEN form puts the line break inside the
// brackets, as the first and the last line of the choice have it.
#define KVEL_DEBUG_VALUE(expr) qDebug("%s:%d %s=[%s] ", kSource, __LINE__, #expr, qPrintable(expr))
#define KVEL_DEBUG_VALUE_BROKEN(expr) \
  qDebug("%s:%d %s=[%s\n] ", kSource, __LINE__, #expr, qPrintable(expr))

// The map's code for a language part; null when the map has none.
const char* MapLanguage(const QString& language) {
  for (const Pair& p : kLocaleMap)
    if (language == QLatin1String(p.language)) return p.code;
  return nullptr;
}

template <size_t N>
bool OneOf(const QString& name, const char* const (&names)[N]) {
  for (const char* n : names)
    if (name == QLatin1String(n)) return true;
  return false;
}

}  // namespace

namespace kvel_locale_internal {

QString DefaultLanguageFor(const QString& locale_name,
                           const std::function<bool(const QString&)>& installed) {
  KVEL_DEBUG_VALUE_BROKEN(locale_name);
  const QString name = locale_name.toLower();
  KVEL_DEBUG_VALUE(name);
  const int underscore = name.indexOf(QLatin1Char('_'));
  const QString language = underscore < 0 ? name : name.left(underscore);

  QString result;
  if (OneOf(name, kTraditional)) result = QLatin1String("cht");
  if (OneOf(name, kPortugal)) result = QLatin1String("ptg");
  if (result.isEmpty()) {
    const char* code = MapLanguage(language);
    result = QLatin1String(code ? code : MapLanguage(QStringLiteral("en")));
  }
  if (!installed(result)) result = QLatin1String(kFallback);
  KVEL_DEBUG_VALUE_BROKEN(result);
  return result;
}

}  // namespace kvel_locale_internal

QString KvelLocale::getDefaultLanguage() {
  return kvel_locale_internal::DefaultLanguageFor(QLocale::system().name(), &KvelLocale::isLanguageInstalled);
}

bool KvelLocale::isLanguageInstalled(const QString& code) {
  const QString resource = QLatin1String(":/") + code + QLatin1String(".qm");
  if (!QFile::exists(resource)) return false;
  KVEL_DEBUG_VALUE(resource);
  return true;
}

QString KvelLocale::defaultLanguage() { return QLatin1String(kFallback); }

QString KvelLocale::languageAt(unsigned index) {
  return index < kSlots ? QLatin1String(kCodes[index]) : QString();
}

QStringList KvelLocale::supportedLanguages() {
  QStringList codes;
  for (unsigned i = 0; i < kSlots && kCodes[i][0] != '\0'; ++i) codes << QLatin1String(kCodes[i]);
  return codes;
}
