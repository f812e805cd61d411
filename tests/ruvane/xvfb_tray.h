// An X display of the test's own (Xvfb on a free display number, -displayfd) and, when asked,
// the tray host on it, so that QSystemTrayIcon finds a notification area. Both end with the
// object.
#pragma once
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "route_sims.h"

#ifndef RUVANE_TRAY_HOST
#error RUVANE_TRAY_HOST names the tray host program
#endif

namespace ruvanetest {

class XvfbTray {
 public:
  ~XvfbTray() {
    host_.Stop();
    xvfb_.Stop();
  }
  bool Start(bool with_tray_host, std::string& why) {
    if (!xvfb_.Spawn({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp",
                      "-noreset"})) {
      why = "Xvfb did not start";
      return false;
    }
    std::string number;
    if (!xvfb_.ReadLine(number, 20000) || number.empty()) {
      why = "Xvfb gave no display number";
      return false;
    }
    display_ = ":" + number;
    if (!with_tray_host) return true;
    if (!host_.Spawn({RUVANE_TRAY_HOST, display_})) {
      why = "tray host did not start";
      return false;
    }
    std::string line;
    if (!host_.ReadLine(line, 20000) || line != "ready") {
      why = "tray host not ready: " + line;
      return false;
    }
    host_.DrainInBackground();
    return true;
  }
  const std::string& display() const { return display_; }
  // What the tray host printed after "ready" ("dock <window>" per icon).
  std::string HostLog() const { return host_.Drained(); }

 private:
  SimChild xvfb_;
  SimChild host_;
  std::string display_;
};

}  // namespace ruvanetest
