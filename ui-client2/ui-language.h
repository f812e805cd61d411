// The UI language: "def" (the language of the system) or one of KvelLocale's codes, held for
// the whole process and stored as the "language" row of the system database's system_table.
#pragma once
#include <QString>

// Reads the stored choice from R/data/db/sys.sqlite (R the per-user root) with SQLite itself,
// before the system database is opened: "def" when there is no file, no table or no row, an
// empty text for a NULL value.
void loadUILanguage();

QString getUILanguage();

// Sets the UI language and stores it through the open system database; a failed write is not
// reported (the choice holds for this run).
void setUILanguage(const QString& code);
