// What a selective-sync dialog knows of the folder page that opened it: the session being
// edited, its local folder, the local folder check, and the rules handed back and forth.
// Implementers inherit it beside their Qt base and are destroyed through their own type.
#pragma once
#include <QString>
#include <QtGlobal>

#include "ustring.h"

class BlackList2;

class SharePagePolicy {
 public:
  virtual quint64 getSessionId() = 0;
  virtual ustring getLocalFolder() = 0;
  // 0 acceptable; 1 conflict with another session's folder, 2 locked, 4 not usable.
  virtual int validate(const QString& path) = 0;
  // The dialog's new rules (owned by the caller); pages that keep no rules ignore them.
  virtual void setFilter(BlackList2* filter) { (void)filter; }
  // The page's current rules copied into `filter`; pages that keep none leave it alone.
  virtual void getFilter(BlackList2* filter) { (void)filter; }

 protected:
  SharePagePolicy() = default;
  SharePagePolicy(const SharePagePolicy&) = default;
  SharePagePolicy& operator=(const SharePagePolicy&) = default;
  // Not virtual: nobody deletes a page through this interface.
  ~SharePagePolicy() = default;
};
