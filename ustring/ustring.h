// The one string type of the system: UTF-8 text with a UTF-16 copy built on demand.
// Lengths and positions count UTF-8 bytes.
#pragma once
#include <cstdint>
#include <iosfwd>
#include <string>

// Declares a mutable string whose content is a UTF-8 buffer, with a second UTF-16 buffer beside it
// as a cache for callers that need wide text. Assignment operators go through assign and +=
// through append, so those two families carry the rules for each source type. Length, emptiness
// and indexing read the UTF-8 fields alone, while c_str may fill the cache even on a const object.
// The comparison operators all rest on one static compare.
typedef char16_t uchar16_t;

class ustring {
 public:
  typedef uint32_t size_type;
  // Largest value of the 32-bit size_type. Where size_t has 64 bits it differs from
  // std::string::npos, so test search results against this constant.
  static constexpr size_type npos = 0xFFFFFFFFu;
  enum normalization_form { NFC = 0, NFD = 1 };

  ustring();
  ustring(const ustring& other);
  // Not explicit, so a literal converts by itself: s == "abc" builds a temporary ustring and then
  // uses the operator for two ustrings.
  ustring(const char* s);
  ustring(const uchar16_t* s);
  ustring(const std::string& s);
  ustring(char c);
  ~ustring();

  ustring& append(const char* s);
  ustring& append(const char* s, size_type count);
  ustring& append(char c, size_type count);
  ustring& append(const ustring& s, size_type start = 0, size_type count = npos);
  ustring& append(const std::string& s, size_type start = 0, size_type count = npos);
  ustring& append(const uchar16_t* s);
  ustring& append(const uchar16_t* s, size_type count);
  ustring& append(uchar16_t c, size_type count);

  ustring& assign(const char* s);
  ustring& assign(const char* s, size_type count);
  ustring& assign(char c, size_type count);
  ustring& assign(const ustring& s, size_type start = 0, size_type count = npos);
  ustring& assign(const std::string& s, size_type start = 0, size_type count = npos);
  ustring& assign(const uchar16_t* s);
  ustring& assign(const uchar16_t* s, size_type count);
  ustring& assign(uchar16_t c, size_type count);

  // Self-assignment isn't filtered here: for s = s, assign receives its own object as the source
  // and has to cope with that.
  ustring& operator=(const ustring& s) { return assign(s, 0, npos); }
  ustring& operator=(const char* s) { return assign(s); }
  ustring& operator=(const std::string& s) { return assign(s, 0, npos); }
  ustring& operator=(const uchar16_t* s) { return assign(s); }
  ustring& operator=(char c) { return assign(c, 1); }
  ustring& operator=(uchar16_t c) { return assign(c, 1); }
  ustring& operator+=(const ustring& s) { return append(s, 0, npos); }
  ustring& operator+=(const char* s) { return append(s); }
  ustring& operator+=(const std::string& s) { return append(s, 0, npos); }
  ustring& operator+=(const uchar16_t* s) { return append(s); }
  // Adds one UTF-8 byte, so a non-ASCII character can't be passed whole as a char; "é" needs two
  // bytes.
  ustring& operator+=(char c) { return append(c, 1); }
  ustring& operator+=(uchar16_t c) { return append(c, 1); }

  // The UTF-16 form, built when first asked for.
  const uchar16_t* c_str() const;
  const uchar16_t* c_str_utf16() const { return c_str(); }
  // Hands out the object's own buffer, with no conversion and no copy.
  const char* c_str_utf8() const { return data; }
  // Not the number of UTF-16 units: "€" counts 3 here but is a single unit in UTF-16, so never
  // bound a walk over c_str() with it.
  size_type length() const { return data_len; }
  size_type size() const { return data_len; }
  bool empty() const { return data_len == 0; }
  // No range check; the caller keeps pos within the text.
  char operator[](size_type pos) const { return data[pos]; }
  char& operator[](size_type pos) { return data[pos]; }

  size_type find(const std::string& p, size_type pos = 0) const;
  size_type find(const ustring& p, size_type pos = 0) const;
  size_type find(const char* p, size_type pos = 0) const;
  size_type find(char c, size_type pos = 0) const;
  size_type find_first_of(const std::string& set, size_type pos = 0) const;
  size_type find_first_of(const ustring& set, size_type pos = 0) const;
  size_type find_first_of(const char* set, size_type pos = 0) const;
  size_type find_first_of(char c, size_type pos = 0) const;
  size_type find_first_not_of(const std::string& set, size_type pos = 0) const;
  size_type find_first_not_of(const ustring& set, size_type pos = 0) const;
  size_type find_first_not_of(const char* set, size_type pos = 0) const;
  size_type find_first_not_of(char c, size_type pos = 0) const;
  // Backward searches default pos to npos, where the forward ones default to 0.
  size_type rfind(const std::string& p, size_type pos = npos) const;
  size_type rfind(const ustring& p, size_type pos = npos) const;
  size_type rfind(const char* p, size_type pos = npos) const;
  size_type rfind(char c, size_type pos = npos) const;
  size_type find_last_of(const std::string& set, size_type pos = npos) const;
  size_type find_last_of(const ustring& set, size_type pos = npos) const;
  size_type find_last_of(const char* set, size_type pos = npos) const;
  size_type find_last_of(char c, size_type pos = npos) const;
  size_type find_last_not_of(const std::string& set, size_type pos = npos) const;
  size_type find_last_not_of(const ustring& set, size_type pos = npos) const;
  size_type find_last_not_of(const char* set, size_type pos = npos) const;
  size_type find_last_not_of(char c, size_type pos = npos) const;

  void clear();
  ustring& ltrim(const char* set);
  // Only the pointer is passed on, not the length, so a set holding a zero byte can't be told from
  // one that ends there.
  ustring& ltrim(const ustring& set) { return ltrim(set.c_str_utf8()); }
  ustring& rtrim(const char* set);
  ustring& rtrim(const ustring& set) { return rtrim(set.c_str_utf8()); }
  ustring& trim(const char* set);
  ustring& trim(const ustring& set) { return trim(set.c_str_utf8()); }
  ustring& replace(char from, char to);
  void swap(ustring& other);
  ustring substr(size_type start = 0, size_type count = npos) const;

  static int compare(const ustring& a, const ustring& b, bool ignore_case);
  int compare(const ustring& other) const { return compare(*this, other, false); }
  // A bool converts to n: compare(other, true) means n = 1, not "ignore case". Ignoring case takes
  // the static form with three arguments.
  int compare(const ustring& other, size_type n) const;

  static ustring normalize(const ustring& s, normalization_form form);
  // Returns a new string and leaves this one as it is. The byte length may differ: "é" takes 2
  // bytes in NFC and 3 in NFD.
  ustring normalize(normalization_form form) const { return normalize(*this, form); }
  static bool is_valid(const ustring& s);

 protected:
  void init();
  void realloc_data(size_type n);
  void realloc_wdata(size_type n) const;
  // Can be const because the wdata fields are mutable; the opposite direction changes data and so
  // can't be.
  int convert_from_data() const;
  int convert_from_wdata();
  void drop_wdata() const;
  ustring& append_utf8(const char* s, size_type n);
  ustring& append_utf16(const uchar16_t* s, size_type n);

  char* data;
  size_type data_len;
  size_type data_cap;
  // The UTF-16 copy is a cache, filled by const accessors.
  mutable uchar16_t* wdata;
  mutable size_type wdata_len;
  mutable size_type wdata_cap;
};

// The class declares its copy constructor and no move, so a generic std::swap would make full
// copies.
void swap(ustring& a, ustring& b);

// Also serves a literal on the left: in "x" + s the literal first becomes a ustring.
ustring operator+(const ustring& a, const ustring& b);
ustring operator+(const ustring& a, const char* b);
ustring operator+(const ustring& a, char b);
ustring operator+(const ustring& a, const uchar16_t* b);
ustring operator+(const ustring& a, uchar16_t b);

inline bool operator==(const ustring& a, const ustring& b) { return ustring::compare(a, b, false) == 0; }
inline bool operator!=(const ustring& a, const ustring& b) { return ustring::compare(a, b, false) != 0; }
inline bool operator<(const ustring& a, const ustring& b) { return ustring::compare(a, b, false) < 0; }
inline bool operator>(const ustring& a, const ustring& b) { return ustring::compare(a, b, false) > 0; }

std::ostream& operator<<(std::ostream& os, const ustring& s);
std::istream& operator>>(std::istream& is, ustring& s);
