/*
 * Orders held-back events and tells whether two are the same, by side and path bytes alone.
 */
#include "filtered-event.h"

#include <cstring>

namespace {

// When one path begins the other, the shorter comes first: "/a" sorts before "/a/b".
int ComparePaths(const ustring& a, const ustring& b) {
  size_t n = a.length() < b.length() ? a.length() : b.length();
  int c = std::memcmp(a.c_str_utf8(), b.c_str_utf8(), n);
  if (c != 0) return c;
  return a.length() < b.length() ? -1 : (a.length() > b.length() ? 1 : 0);
}

}  // namespace

bool FilteredEvent::operator<(const FilteredEvent& other) const {
  // Local events sort before server ones.
  if (is_server != other.is_server) return !is_server;
  return ComparePaths(path, other.path) < 0;
}

bool FilteredEvent::operator==(const FilteredEvent& other) const {
  return is_server == other.is_server && ComparePaths(path, other.path) == 0;
}
