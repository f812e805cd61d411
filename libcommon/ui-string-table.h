// The UI string table: every text the windows show, addressed by a fixed id (0 to 349) and
// translated through the installed catalogue, context "global", with the English text as
// the source text. pellora, launcher and ruvane share the ids.
#pragma once
#include <QString>

constexpr int kUiStringCount = 350;

// Fills the table; a second call writes the same values. Call it once the translator of the
// UI language is installed and before the first window.
void initUiStringTable();

// The text of entry `id` in the installed language (the English text when nothing translates
// it), with each backslash-n turned into a line break and each backslash-t into a tab. Empty for
// an id outside the table and before initUiStringTable.
QString uiString(int id);

// The id of the first entry whose key equals `key` without regard to Latin-1 case; -1 when
// none does.
int uiStringIndex(const QString& key);

// An entry's key and English text as the table holds them; null outside the table and before
// initUiStringTable.
const char* uiStringKey(int id);
const char* uiStringSource(int id);
