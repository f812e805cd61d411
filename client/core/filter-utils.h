// Selective-sync rules gathered from a session's filter files (black list, white list and the
// NAS's profiles), and the SQL conditions that pick the held-back events those rules no
// longer exclude.
#pragma once
#include <list>
#include <string>

#include "blackwhitelist.h"
#include "filter.h"
#include "filterdb.h"
#include "ustring.h"

// The conditions of one release: each selects the rows of a filtered-event table it lets
// through; a row is released when it satisfies them all (they are joined with AND).
typedef std::list<std::string> ResumeConditions;

// Adds the filter's selective-sync rules: 0.
int ConvertFilterFileToSelectiveSyncInfo(const Filter& filter, SelectiveSyncInfo& info);
// Adds the white list's extensions: 0.
int ConvertWhiteFilterFileToSelectiveSyncInfo(const WhiteList& white, SelectiveSyncInfo& info);
// Adds the rules of every filter file in the folder, in the order the folder lists them (so
// the size limit of the last one wins). 0, or -1 when the folder cannot be listed; a file
// that does not read as a filter file adds nothing.
int traverse_convert(const ustring& folder, SelectiveSyncInfo& info);
// Adds the rules of the black list, the white list and the profile folder; the black list
// stays locked while they are gathered.
void GetSelectiveSyncInfo(BlackList2& black_list, const WhiteListCpp& white_list,
                          const ustring& profile_folder, SelectiveSyncInfo& info);

// The conditions that release what `info` lets through. Rule texts are literal: "%", "_"
// and the escape character "\" inside them are escaped and every LIKE carries
// ESCAPE '\'; only the "*" of a glob is a wildcard. The size limit enters as a number, and
// a limit that is not a decimal number adds no condition. An empty record gives no
// condition, which releases everything.
ResumeConditions MakeResumeCondition(const SelectiveSyncInfo& info);
