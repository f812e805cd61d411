#include "pobject-helper.h"

#include "file-op-win.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Strictly below the folder: its bytes, then a separator, and no ".." step back out. A path
// equal to the folder, a sibling that only starts with its name, or any path when the folder
// is not known, is not inside.
bool InsideFolder(const ustring& path, const ustring& folder) {
  if (folder.empty() || path.size() <= folder.size()) return false;
  if (path.compare(folder, folder.size()) != 0) return false;
  size_t at = folder.size();
  if (!IsSeparator(folder[at - 1])) {
    if (!IsSeparator(path[at])) return false;
    ++at;
  }
  bool any_name = false;
  while (at < path.size()) {
    size_t end = at;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const size_t n = end - at;
    if (n == 2 && path[at] == '.' && path[at + 1] == '.') return false;
    if (n > 0) any_name = true;
    at = end + 1;
  }
  return any_name;
}

}  // namespace

void PObjectHelper::ClearPObject(PObject& p, const ustring& working_directory) {
  const PObject& view = p;
  const PObject::binary_type& data = view["file"]["data"].asBinary();
  if (!data.empty() && InsideFolder(data.path, working_directory)) FSRemove(data.path, false);
  const PObject::binary_type& mac = view["mac_attribute"]["data"].asBinary();
  if (!mac.empty()) FSRemove(mac.path, false);
  p.clear();
}

PObject PObjectHelper::MergeIfNotExist(const PObject& lhs, const PObject& rhs) {
  PObject merged(lhs);
  for (const auto& kv : rhs.asMap())
    if (!merged.hasMember(kv.first)) merged[kv.first] = kv.second;
  return merged;
}
