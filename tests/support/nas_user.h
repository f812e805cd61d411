// The NAS simulator as the tray tests start it: running, with one user, one granted session
// and (unless told otherwise) view 7 on node 3 at "/Sync".
#pragma once
#include <gtest/gtest.h>
#include <json/json.h>

#include "nas_sim.h"

namespace testsupport {

inline ::testing::AssertionResult StartNasForUser(NasSim& nas, const char* user, const char* password,
                                                  const char* session, bool with_view = true) {
  if (!nas.Start()) return ::testing::AssertionFailure() << "start: " << nas.error();
  Json::Value model;
  model["users"][user] = password;
  model["sessions"].append(session);
  if (!nas.Model(model)) return ::testing::AssertionFailure() << "model: " << nas.error();
  if (with_view && nas.AddView(7, 3, "/Sync").empty())
    return ::testing::AssertionFailure() << "view: " << nas.error();
  return ::testing::AssertionSuccess();
}

}  // namespace testsupport
