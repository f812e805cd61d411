// The wire object as a Qt meta-type: the link's signals carry copies of it across threads.
// The application registers it once (qRegisterMetaType<PObject>("PObject")) before any
// queued connection delivers one.
#pragma once
#include <QMetaType>

#include "pobject.h"

Q_DECLARE_METATYPE(PObject)
