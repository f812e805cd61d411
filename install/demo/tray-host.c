/* A system-tray host for an X screen without a desktop (Xvfb): it owns the selection
 * _NET_SYSTEM_TRAY_S<screen>, announces itself with the MANAGER message, and shows each icon
 * that docks in a small panel at the top right of the screen, as a desktop's tray would.
 *   tray-host RECORD   (DISPLAY names the server)
 * RECORD gets "ready" once the selection is owned, then one line "dock <window id>" per
 * SYSTEM_TRAY_REQUEST_DOCK and "message <window id>" per balloon message. SIGUSR1 clicks the
 * last docked icon with the right button (its menu opens), SIGUSR2 with the left one. The host
 * ends when the server goes or on SIGTERM; exit code 2 when it cannot connect or own the
 * selection. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <xcb/xcb.h>

#define ICON 24

static volatile sig_atomic_t g_click; /* 0 none, 3 right, 1 left */

static void OnSignal(int signo) { g_click = signo == SIGUSR1 ? 3 : 1; }

static xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), NULL);
  xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
  free(r);
  return a;
}

static void Record(const char* path, const char* line) {
  FILE* f = fopen(path, "a");
  if (!f) return;
  fputs(line, f);
  fputc('\n', f);
  fclose(f);
}

/* A press and a release of `button` in the middle of `icon`, sent as the server would. */
static void Click(xcb_connection_t* c, xcb_screen_t* screen, xcb_window_t icon, int x, int y, int button) {
  xcb_button_press_event_t ev;
  memset(&ev, 0, sizeof ev);
  ev.detail = (xcb_button_t)button;
  ev.time = XCB_CURRENT_TIME;
  ev.root = screen->root;
  ev.event = icon;
  ev.child = XCB_NONE;
  ev.event_x = ICON / 2;
  ev.event_y = ICON / 2;
  ev.root_x = (int16_t)(x + ICON / 2);
  ev.root_y = (int16_t)(y + ICON / 2);
  ev.same_screen = 1;
  ev.response_type = XCB_BUTTON_PRESS;
  xcb_send_event(c, 0, icon, XCB_EVENT_MASK_BUTTON_PRESS, (const char*)&ev);
  ev.response_type = XCB_BUTTON_RELEASE;
  ev.state = (uint16_t)(XCB_BUTTON_MASK_1 << (button - 1));
  xcb_send_event(c, 0, icon, XCB_EVENT_MASK_BUTTON_RELEASE, (const char*)&ev);
  xcb_flush(c);
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* record = argv[1];
  int screen_no = 0;
  xcb_connection_t* c = xcb_connect(NULL, &screen_no);
  if (xcb_connection_has_error(c)) return 2;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;

  char selection_name[64];
  snprintf(selection_name, sizeof selection_name, "_NET_SYSTEM_TRAY_S%d", screen_no);
  xcb_atom_t selection = Atom(c, selection_name);
  xcb_atom_t opcode = Atom(c, "_NET_SYSTEM_TRAY_OPCODE");
  xcb_atom_t manager = Atom(c, "MANAGER");
  xcb_atom_t orientation = Atom(c, "_NET_SYSTEM_TRAY_ORIENTATION");

  /* The panel: a strip at the top right that holds the icons. */
  const int panel_w = ICON * 4, panel_x = screen->width_in_pixels - panel_w - 4, panel_y = 4;
  xcb_window_t owner = xcb_generate_id(c);
  uint32_t values[2] = {0x2b3a4a, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, owner, screen->root, (int16_t)panel_x, (int16_t)panel_y,
                    (uint16_t)panel_w, ICON, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  uint32_t horizontal = 0;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, owner, orientation, XCB_ATOM_CARDINAL, 32, 1, &horizontal);
  xcb_map_window(c, owner);
  xcb_set_selection_owner(c, owner, selection, XCB_CURRENT_TIME);
  xcb_get_selection_owner_reply_t* o = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), NULL);
  int owned = o && o->owner == owner;
  free(o);
  if (!owned) return 2;

  xcb_client_message_event_t ev;
  memset(&ev, 0, sizeof ev);
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = screen->root;
  ev.type = manager;
  ev.data.data32[0] = XCB_CURRENT_TIME;
  ev.data.data32[1] = selection;
  ev.data.data32[2] = owner;
  xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, (const char*)&ev);
  xcb_flush(c);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigaction(SIGUSR1, &sa, NULL);
  sigaction(SIGUSR2, &sa, NULL);
  Record(record, "ready");

  xcb_window_t last = XCB_NONE;
  int docked = 0;
  struct pollfd pfd = {xcb_get_file_descriptor(c), POLLIN, 0};
  for (;;) {
    if (g_click && last != XCB_NONE) {
      Click(c, screen, last, panel_x + (docked - 1) * ICON, panel_y, g_click);
      g_click = 0;
    }
    xcb_generic_event_t* e = xcb_poll_for_event(c);
    if (!e) {
      if (xcb_connection_has_error(c)) break;
      poll(&pfd, 1, 100); /* a signal or an event wakes it */
      continue;
    }
    if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
      xcb_client_message_event_t* m = (xcb_client_message_event_t*)e;
      char line[96];
      if (m->type == opcode && m->data.data32[1] == 0) { /* SYSTEM_TRAY_REQUEST_DOCK */
        xcb_window_t icon = m->data.data32[2];
        snprintf(line, sizeof line, "dock %u", (unsigned)icon);
        Record(record, line);
        /* Into the panel, one slot an icon, and shown. */
        xcb_reparent_window(c, icon, owner, (int16_t)(docked * ICON), 0);
        uint32_t size[2] = {ICON, ICON};
        xcb_configure_window(c, icon, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        xcb_map_window(c, icon);
        xcb_flush(c);
        last = icon;
        ++docked;
      } else if (m->type == opcode && m->data.data32[1] == 1) { /* SYSTEM_TRAY_BEGIN_MESSAGE */
        snprintf(line, sizeof line, "message %u", (unsigned)m->window);
        Record(record, line);
      }
    }
    free(e);
  }
  return 0;
}
