// The types that the tray's queued signals carry across threads, as Qt meta-types: the wire
// object of the link, the records of the system database and the lists of the signals and
// slots. Every module takes its declarations from here only: a second declaration of one type
// in another header would not compile next to this one.
#pragma once
#include <QMetaType>
#include <QVector>

#include <cstdint>
#include <list>

#include "connection-info.h"
#include "pobject.h"
#include "system-db.h"
#include "ustring.h"

Q_DECLARE_METATYPE(PObject)
Q_DECLARE_METATYPE(ustring)
Q_DECLARE_METATYPE(ConnectionInfo)
Q_DECLARE_METATYPE(ConnectionEntry)
Q_DECLARE_METATYPE(ProxyInfo)
Q_DECLARE_METATYPE(TunnelInfo)
Q_DECLARE_METATYPE(VersionInfo)
Q_DECLARE_METATYPE(SessionInfo)
Q_DECLARE_METATYPE(PathInfo)
Q_DECLARE_METATYPE(std::list<uint64_t>)
Q_DECLARE_METATYPE(std::list<ustring>)

// qRegisterMetaType for the types the daemon manager's signals carry (and
// QVector<SessionInfo>) under the names the signals spell them with; harmless twice. The hub
// registers its whole set in its constructor, before it makes any connection.
inline void registerUiMetaTypes() {
  qRegisterMetaType<PObject>("PObject");
  qRegisterMetaType<ustring>("ustring");
  qRegisterMetaType<ConnectionEntry>("ConnectionEntry");
  qRegisterMetaType<SessionInfo>("SessionInfo");
  qRegisterMetaType<QVector<SessionInfo>>("QVector<SessionInfo>");
  qRegisterMetaType<std::list<uint64_t>>("std::list<uint64_t>");
  qRegisterMetaType<std::list<ustring>>("std::list<ustring>");
}
