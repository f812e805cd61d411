/*
 * Checks two table-driven conversions: a server's response code to a client error, and whether a
 * path is a bare drive root.
 */
#include "handler-helper.h"

#include <gtest/gtest.h>

// A code of its own wins over its class: 0x3002 gives -19 where 0x3001 gives the class's -18.
TEST(HandlerHelper, ServerErrorsToClientErrors) {
  struct Case {
    uint32_t server;
    int client;
  } cases[] = {
      // Codes of their own.
      {0x3002, -19}, {0x3003, -20}, {0x3004, -25}, {0x3005, -28},
      {0x4001, -15}, {0x4002, -16}, {0x9003, -31}, {0x9004, -26},
      // One per class.
      {0x0000, 0}, {0x1005, -6}, {0x2001, -6}, {0x3001, -18}, {0x4000, 0}, {0x5000, -10},
      {0x6001, 0}, {0x7000, 0}, {0x8001, -1}, {0x9001, -1}, {0xA003, -1}, {0xB001, 0},
      {0xF000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(HandlerHelper::ConvertResponseErrorToHandlerError(c.server), c.client);
  }
}

TEST(HandlerHelper, DriveRoots) {
  struct Case {
    const char* path;
    bool root;
  } cases[] = {
      {"C:", true},       {"c:\\", true},       {"D:/", true},        {"\\\\?\\C:\\", true},
      {"z:", true},       {"C:\\x", false},     {"1:", false},        {"\\\\?\\", false},
      {"\\\\?\\C:", true}, {"C", false},        {"", false},          {"C;", false},
      {"C:x", false},     {"\\\\?\\C:\\x", false}, {"\\\\?\\\\\\?\\C:", false}, {"@:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(HandlerHelper::IsDriveRoot(c.path), c.root);
  }
}
