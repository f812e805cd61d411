// A notification area for the updater's tests on an Xvfb display: it owns the system-tray
// selection of screen 0 (_NET_SYSTEM_TRAY_S0), announces itself as the freedesktop tray
// protocol asks, and takes every dock request into its own window. Prints "ready" once it
// owns the selection and "dock <window>" for each icon; ends at the end of its stdin.
//   tray_host <display>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>

namespace {
const long kRequestDock = 0;
}

int main(int argc, char** argv) {
  Display* dpy = XOpenDisplay(argc > 1 ? argv[1] : nullptr);
  if (!dpy) {
    fprintf(stderr, "tray_host: cannot open display\n");
    return 2;
  }
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  const Window owner = XCreateSimpleWindow(dpy, root, 0, 0, 200, 40, 0, 0, 0);
  XSelectInput(dpy, owner, StructureNotifyMask | SubstructureNotifyMask);
  XMapWindow(dpy, owner);

  const Atom selection = XInternAtom(dpy, "_NET_SYSTEM_TRAY_S0", False);
  const Atom opcode = XInternAtom(dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
  const Atom manager = XInternAtom(dpy, "MANAGER", False);
  const Atom orientation = XInternAtom(dpy, "_NET_SYSTEM_TRAY_ORIENTATION", False);
  const Atom visual = XInternAtom(dpy, "_NET_SYSTEM_TRAY_VISUAL", False);
  long horizontal = 0;
  XChangeProperty(dpy, owner, orientation, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&horizontal), 1);
  long visual_id = static_cast<long>(XVisualIDFromVisual(DefaultVisual(dpy, screen)));
  XChangeProperty(dpy, owner, visual, XA_VISUALID, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&visual_id),
                  1);

  XSetSelectionOwner(dpy, selection, owner, CurrentTime);
  if (XGetSelectionOwner(dpy, selection) != owner) {
    fprintf(stderr, "tray_host: selection taken\n");
    return 3;
  }
  XEvent ev = {};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = root;
  ev.xclient.message_type = manager;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = static_cast<long>(selection);
  ev.xclient.data.l[2] = static_cast<long>(owner);
  XSendEvent(dpy, root, False, StructureNotifyMask, &ev);
  XSync(dpy, False);
  printf("ready\n");
  fflush(stdout);

  const int xfd = ConnectionNumber(dpy);
  for (;;) {
    while (XPending(dpy)) {
      XNextEvent(dpy, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == opcode && ev.xclient.data.l[1] == kRequestDock) {
        const Window icon = static_cast<Window>(ev.xclient.data.l[2]);
        XReparentWindow(dpy, icon, owner, 0, 0);
        XResizeWindow(dpy, icon, 22, 22);
        XMapWindow(dpy, icon);
        XSync(dpy, False);
        printf("dock %lu\n", static_cast<unsigned long>(icon));
        fflush(stdout);
      }
    }
    pollfd fds[2] = {{xfd, POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) {
      char buf[64];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
  }
  XCloseDisplay(dpy);
  return 0;
}
