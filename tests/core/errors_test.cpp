/*
 * Pins the wording and the mapping of error codes that callers rely on. One test compares client
 * codes with their texts, one feeds server reply codes through the mapping to client codes, and
 * one checks the separate texts for protocol codes. Each also steps outside the known range, where
 * a fallback must come back.
 */
#include "proto-error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ErrorCodes, Texts) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, "Successful"},
      {-1, "Interrupted"},
      {-5, "Protocal error"},
      {-19, "no permission "},
      {-21, "connection about by setting flag"},
      {-24, "ssl certificate verify fail"},
      {-29, "sync folder not mounted"},
      {-30, "sync folder not mounted"},
      {-33, "file too big"},
      {-34, "Unknown error"},
      {1, "Unknown error"},
      {-1000, "Unknown error"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.text, GetErrorString(c.code)) << c.code;
  // ERR_MAX is an exclusive lower bound, as client codes count down from 0. A code added above it
  // without a text of its own fails here.
  for (int code = 0; code > ERR_MAX; --code)
    EXPECT_STRNE("Unknown error", GetErrorString(code)) << code;
}

TEST(ErrorCodes, ServerCodeMapping) {
  // The index is the server code, so the order of the entries matters.
  const int want[] = {
      ERR_SYS,  // 0: not a server code
      ERR_OK,       ERR_SERVER,   ERR_SERVER,   ERR_USER,  ERR_PASSWORD, ERR_AUTH,
      ERR_AUTH,     ERR_PROTO,    ERR_CONFLICT, ERR_VERSION, ERR_NOENT,  ERR_AUTH,
      ERR_AUTH,     ERR_QUOTA,    ERR_DISKFULL, ERR_SYS,   ERR_SYS,      ERR_VERSION,
      ERR_AUTH,     ERR_AUTH,     ERR_AUTH,     ERR_AUTH,
  };
  for (int code = 0; code <= 22; ++code) EXPECT_EQ(want[code], ProtoResp2ErrorCode(code)) << code;
  EXPECT_EQ(ERR_SYS, ProtoResp2ErrorCode(23));
  EXPECT_EQ(ERR_SYS, ProtoResp2ErrorCode(-1));
  EXPECT_EQ(-6, ProtoResp2ErrorCode(13));
}

TEST(ErrorCodes, OldProtocolTexts) {
  EXPECT_STREQ("Protocol finished successfully", ProtoGetErroString(0));
  // 4 is the last code with its own text; 5 already gets the fallback.
  EXPECT_STREQ("Protocol aborted due to invalid argument", ProtoGetErroString(4));
  EXPECT_STREQ("Unknown protocol error", ProtoGetErroString(5));
  EXPECT_STREQ("Unknown protocol error", ProtoGetErroString(-1));
}

}  // namespace
