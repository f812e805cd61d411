// The updater's tests' X display (800 x 600, for the notice's picture) with, when asked, the
// tray host on it, so that QSystemTrayIcon finds a notification area. Both end with the object.
#pragma once
#include <memory>
#include <string>

#include "host_files.h"
#include "xvfb_tray.h"

#ifndef RUVANE_TRAY_HOST
#error RUVANE_TRAY_HOST names the tray host program
#endif

namespace ruvanetest {

class XvfbTray {
 public:
  bool Start(bool with_tray_host, std::string& why) {
    x_.reset(new testsupport::XvfbTray(with_tray_host ? RUVANE_TRAY_HOST : "", temp_ / "tray-host.log", "800x600x24"));
    return x_->Start(&why);
  }
  const std::string& display() const { return x_->display(); }
  // What the tray host recorded after "ready" ("dock <window>" per icon).
  std::string HostLog() const { return testsupport::ReadHostFile(temp_ / "tray-host.log"); }

 private:
  testsupport::TempDir temp_{"ruvane-x"};
  std::unique_ptr<testsupport::XvfbTray> x_;
};

}  // namespace ruvanetest
