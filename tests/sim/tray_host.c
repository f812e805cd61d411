/* A system-tray host for tests under Xvfb: it owns the selection _NET_SYSTEM_TRAY_S<screen>,
 * announces itself with the MANAGER message, and records each dock request it gets.
 * Usage: tray_host RECORD   (DISPLAY names the server)
 * RECORD gets "ready" once the selection is owned, then one line "dock <window id>" per
 * SYSTEM_TRAY_REQUEST_DOCK and "message <window id>" per balloon message. The host ends when
 * the server goes or on SIGTERM; exit code 2 when it cannot connect or own the selection. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xcb/xcb.h>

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
  xcb_atom_t message_data = Atom(c, "_NET_SYSTEM_TRAY_MESSAGE_DATA");

  xcb_window_t owner = xcb_generate_id(c);
  uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, owner, screen->root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  uint32_t horizontal = 0;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, owner, orientation, XCB_ATOM_CARDINAL, 32, 1, &horizontal);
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
  Record(record, "ready");

  xcb_generic_event_t* e;
  while ((e = xcb_wait_for_event(c)) != NULL) {
    if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
      xcb_client_message_event_t* m = (xcb_client_message_event_t*)e;
      char line[96];
      if (m->type == opcode && m->data.data32[1] == 0) { /* SYSTEM_TRAY_REQUEST_DOCK */
        snprintf(line, sizeof line, "dock %u", (unsigned)m->data.data32[2]);
        Record(record, line);
        /* Show the icon as a tray would: put it into our window and map it. */
        xcb_map_window(c, m->data.data32[2]);
        xcb_flush(c);
      } else if (m->type == opcode && m->data.data32[1] == 1) { /* SYSTEM_TRAY_BEGIN_MESSAGE */
        snprintf(line, sizeof line, "message %u", (unsigned)m->window);
        Record(record, line);
      } else if (m->type == message_data) {
        /* the text of a balloon, 20 bytes at a time: not recorded */
      }
    }
    free(e);
  }
  return 0;
}
