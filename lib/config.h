// Strict key=value files: one malformed line rejects the whole file.
#pragma once
#include <map>

#include "ustring.h"

class Config {
 public:
  typedef std::map<ustring, ustring> Store;

  // 0 when the whole file was read, -1 otherwise (the store is then empty).
  int read(const ustring& path);
  // Writes every pair in key order, one "key=<quote>value<quote>" line each, the value in double
  // quotes, in single quotes when it holds a double quote, bare when it holds both; text mode,
  // so CR LF on Windows. The file is readable by its owner only (it may carry a login session).
  // 0; -1 for an empty path or a file that cannot be opened, and -1 with the file untouched
  // when a pair would not read back the same.
  int write(const ustring& path) const;
  // A missing key is inserted with an empty value.
  ustring& operator[](const ustring& key) { return store[key]; }
  Store::iterator begin() { return store.begin(); }
  Store::iterator end() { return store.end(); }
  Store::const_iterator begin() const { return store.begin(); }
  Store::const_iterator end() const { return store.end(); }

 private:
  enum { OK = 0, EMPTY = 1, INVALID = 2 };
  int parse(const char* line, ustring& key, ustring& value) const;

  Store store;
};
