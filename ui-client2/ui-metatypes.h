// The types that the tray's queued signals carry across threads, as Qt meta-types: the wire
// object of the link, and the records and lists of the daemon manager's signals and slots.
// The application registers them once (registerUiMetaTypes) before any queued connection
// delivers one. Declared here only, so that every module sees one declaration of each.
#pragma once
#include <QMetaType>
#include <QVector>

#include <cstdint>
#include <list>

#include "pobject.h"
#include "system-db.h"
#include "ustring.h"

Q_DECLARE_METATYPE(PObject)
Q_DECLARE_METATYPE(ustring)
Q_DECLARE_METATYPE(ConnectionEntry)
Q_DECLARE_METATYPE(SessionInfo)
Q_DECLARE_METATYPE(std::list<uint64_t>)
Q_DECLARE_METATYPE(std::list<ustring>)

// qRegisterMetaType for each of the types above (and QVector<SessionInfo>) under the names
// the signals spell them with; harmless twice.
inline void registerUiMetaTypes() {
  qRegisterMetaType<PObject>("PObject");
  qRegisterMetaType<ustring>("ustring");
  qRegisterMetaType<ConnectionEntry>("ConnectionEntry");
  qRegisterMetaType<SessionInfo>("SessionInfo");
  qRegisterMetaType<QVector<SessionInfo>>("QVector<SessionInfo>");
  qRegisterMetaType<std::list<uint64_t>>("std::list<uint64_t>");
  qRegisterMetaType<std::list<ustring>>("std::list<ustring>");
}
