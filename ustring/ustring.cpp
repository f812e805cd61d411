/*
 * Stores text as NUL-terminated UTF-8 and makes a UTF-16 copy when a wide form is asked for. Byte
 * edits mark that copy stale by setting its length to 0, and c_str() then rebuilds it; wide edits
 * change the copy first and convert it back to bytes at once, so the UTF-8 side is current after
 * every edit. Lengths and positions in the byte methods count bytes, not characters. Because
 * c_str() fills the cache from a const method, threads sharing one object need a lock even to read
 * it wide.
 */
#include "ustring.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <new>
#include <ostream>
#include <stdexcept>

// The conversions cast between the two pointer types, which works just when both units have the
// same width.
static_assert(sizeof(UChar) == sizeof(uchar16_t), "ICU's UChar must be a 16-bit unit");

namespace {

// Length up to the first NUL, but at most `max`: for "abc", 2 gives 2 and 9 gives 3. Null counts
// as empty, which is what lets the append and search methods take a null pointer.
ustring::size_type CLen(const char* s, ustring::size_type max = ustring::npos) {
  if (!s) return 0;
  const void* z = memchr(s, 0, max);
  return z ? static_cast<ustring::size_type>(static_cast<const char*>(z) - s) : max;
}

// The UTF-16 counterpart of CLen. The bound is tested before the unit is read, so a counted buffer
// needs no terminator.
ustring::size_type WLen(const uchar16_t* s, ustring::size_type max = ustring::npos) {
  if (!s) return 0;
  ustring::size_type n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

// Capacity for a buffer of at least n units holding `cap` now: kept when n fits and uses at
// least half of it; a shrink is exact, growth is geometric so appends stay linear overall.
bool NewCapacity(ustring::size_type cap, ustring::size_type n, ustring::size_type& out) {
  // From a capacity of 4, a need of 6 gives 8 and a need of 20 gives exactly 20; from 64, a need
  // of 32 changes nothing and a need of 10 shrinks to 10. When the result is false, `out` is not
  // written.
  if (cap >= n && n >= (cap >> 1)) return false;
  if (n > cap) {
    // Doubling in 64 bits keeps a large capacity from wrapping to a small one.
    uint64_t grown = static_cast<uint64_t>(cap) * 2;
    out = grown > n && grown <= 0xFFFFFFFFull ? static_cast<ustring::size_type>(grown) : n;
  } else {
    out = n;
  }
  return true;
}

// Shared by every string that has no UTF-16 copy yet; never written (capacity 0), so most
// strings cost one heap block until a wide form is asked for.
uchar16_t kNoWide[1] = {0};

void Warn(const char* what, int code, int line) {
  fprintf(stderr, "Warning: %s: error code %d at line %d\n", what, code, line);
}

}  // namespace

// Overwrites the pointers without freeing them, so it belongs in constructors, before any append.
// Afterwards `data` is a real, terminated block even for an empty string, and `wdata_cap` 0 marks
// the wide buffer as the shared one.
void ustring::init() {
  data = static_cast<char*>(malloc(4));
  if (!data) throw std::bad_alloc();
  data[0] = 0;
  data_len = 0;
  data_cap = 4;
  wdata = kNoWide;
  wdata_len = 0;
  wdata_cap = 0;
}

ustring::ustring() { init(); }
// Copies the bytes alone; the new string makes its own wide form if one is asked for.
ustring::ustring(const ustring& other) {
  init();
  append_utf8(other.data, other.data_len);
}
ustring::ustring(const char* s) {
  init();
  append(s);
}
ustring::ustring(const uchar16_t* s) {
  init();
  append(s);
}
ustring::ustring(const std::string& s) {
  init();
  append(s, 0, npos);
}
ustring::ustring(char c) {
  init();
  append(c, 1);
}
ustring::~ustring() {
  free(data);
  // With capacity 0 the pointer refers to the static kNoWide, which must not be freed.
  if (wdata_cap) free(wdata);
}

// `n` includes the terminator. The block may move or shrink, so pointers into it must be
// recomputed afterwards, and `n` must cover whatever existing text is to survive. If allocation
// fails, the old block is still in place when the exception leaves.
void ustring::realloc_data(size_type n) {
  size_type cap;
  if (!NewCapacity(data_cap, n, cap)) return;
  char* p = static_cast<char*>(realloc(data, cap));
  if (!p) throw std::bad_alloc();
  data = p;
  data_cap = cap;
}

void ustring::realloc_wdata(size_type n) const {
  size_type cap;
  if (!NewCapacity(wdata_cap, n, cap)) return;
  size_t bytes = static_cast<size_t>(cap) * sizeof(uchar16_t);
  // The first wide buffer must come from malloc, because realloc cannot take the static kNoWide.
  auto* p = static_cast<uchar16_t*>(wdata_cap ? realloc(wdata, bytes) : malloc(bytes));
  if (!p) throw std::bad_alloc();
  wdata = p;
  wdata_cap = cap;
}

// Length 0 is the stale mark; the block is kept for the next conversion. The capacity test
// prevents a write to the array shared by other strings.
void ustring::drop_wdata() const {
  wdata_len = 0;
  if (wdata_cap) wdata[0] = 0;
}

// Rebuilds the UTF-16 copy in two passes: one to measure, one to write. On failure the wide form
// is empty and the bytes are left as they were.
int ustring::convert_from_data() const {
  if (data_len == 0) {
    drop_wdata();
    return 0;
  }
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  // With no destination ICU reports a buffer overflow but still sets `len`, so that code is
  // expected here. The two bytes of "é" give a length of 1. ICU errors are positive and warnings
  // negative, hence the tests against U_ZERO_ERROR.
  u_strFromUTF8(nullptr, 0, &len, data, -1, &err);
  if (err > U_ZERO_ERROR && err != U_BUFFER_OVERFLOW_ERROR) {
    Warn("u_strFromUTF8", err, __LINE__);
    drop_wdata();
    return -1;
  }
  // ICU functions return at once when handed an error code, so the overflow from the measuring
  // pass must be cleared first.
  err = U_ZERO_ERROR;
  realloc_wdata(static_cast<size_type>(len) + 1);
  u_strFromUTF8(reinterpret_cast<UChar*>(wdata), static_cast<int32_t>(wdata_cap), &len, data, -1,
                &err);
  if (err > U_ZERO_ERROR) {
    Warn("u_strFromUTF8", err, __LINE__);
    drop_wdata();
    return -1;
  }
  wdata_len = static_cast<size_type>(len);
  wdata[wdata_len] = 0;
  return 0;
}

// The reverse conversion, with the same two passes. Here the wide text is the source, so a
// failure, such as half a surrogate pair, clears both forms rather than leaving them in
// disagreement.
int ustring::convert_from_wdata() {
  if (wdata_len == 0) {
    data_len = 0;
    data[0] = 0;
    return 0;
  }
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  const UChar* src = reinterpret_cast<const UChar*>(wdata);
  u_strToUTF8(nullptr, 0, &len, src, static_cast<int32_t>(wdata_len), &err);
  if (err > U_ZERO_ERROR && err != U_BUFFER_OVERFLOW_ERROR) {
    Warn("u_strToUTF8", err, __LINE__);
    clear();
    return -1;
  }
  err = U_ZERO_ERROR;
  realloc_data(static_cast<size_type>(len) + 1);
  u_strToUTF8(data, static_cast<int32_t>(data_cap), &len, src, static_cast<int32_t>(wdata_len),
              &err);
  if (err > U_ZERO_ERROR) {
    Warn("u_strToUTF8", err, __LINE__);
    clear();
    return -1;
  }
  data_len = static_cast<size_type>(len);
  data[data_len] = 0;
  return 0;
}

const uchar16_t* ustring::c_str() const {
  // Length 0 can mean stale, truly empty or not convertible, so text that fails is tried again on
  // each call and yields an empty string. The pointer holds until the string is next changed.
  if (wdata_len == 0) convert_from_data();
  return wdata;
}

// --- appending -------------------------------------------------------------------------

ustring& ustring::append_utf8(const char* s, size_type n) {
  if (n == 0) return *this;
  // The source may lie inside this string's own buffer, which the reallocation can move. Its
  // offset is kept and the pointer rebuilt afterwards, so appending "ab" to itself gives "abab".
  bool own = s >= data && s < data + data_cap;
  size_t off = own ? static_cast<size_t>(s - data) : 0;
  size_type need = own && off == 0 && n == data_len ? data_len * 2 + 1 : data_len + n + 1;
  realloc_data(need);
  if (own) s = data + off;
  memmove(data + data_len, s, n);
  data_len += n;
  data[data_len] = 0;
  drop_wdata();
  return *this;
}

ustring& ustring::append_utf16(const uchar16_t* s, size_type n) {
  if (n == 0) return *this;
  bool own = s >= wdata && s < wdata + wdata_cap;
  size_t off = own ? static_cast<size_t>(s - wdata) : 0;
  // A stale wide copy must be refilled before the append: the bytes are rewritten from it below,
  // and the earlier text would otherwise be lost.
  if (wdata_len == 0 && data_len > 0) convert_from_data();
  realloc_wdata(wdata_len + n + 1);
  if (own) s = wdata + off;
  memmove(wdata + wdata_len, s, static_cast<size_t>(n) * sizeof(uchar16_t));
  wdata_len += n;
  wdata[wdata_len] = 0;
  // The byte methods read `data` without checking for staleness, so it is updated here, at the
  // cost of converting the whole text on each wide append.
  convert_from_wdata();
  return *this;
}

ustring& ustring::append(const char* s) { return append_utf8(s, CLen(s)); }
ustring& ustring::append(const char* s, size_type count) { return append_utf8(s, CLen(s, count)); }

ustring& ustring::append(char c, size_type count) {
  if (c == 0 || count == 0) return *this;  // the text never holds a NUL byte
  realloc_data(data_len + count + 1);
  memset(data + data_len, c, count);
  data_len += count;
  data[data_len] = 0;
  drop_wdata();
  return *this;
}

ustring& ustring::append(const ustring& s, size_type start, size_type count) {
  // A start equal to the length is allowed and appends nothing; one beyond it throws before
  // anything changes.
  if (start > s.data_len) throw std::out_of_range("substr");
  size_type n = s.data_len - start;
  if (count < n) n = count;
  return append_utf8(s.data + start, n);
}

ustring& ustring::append(const std::string& s, size_type start, size_type count) {
  // substr throws when `start` is past the end. The part is then cut at its first NUL, since a
  // std::string may contain one.
  std::string part = s.substr(start, count);
  return append_utf8(part.c_str(), CLen(part.c_str()));
}

ustring& ustring::append(const uchar16_t* s) { return append_utf16(s, WLen(s)); }
ustring& ustring::append(const uchar16_t* s, size_type count) { return append_utf16(s, WLen(s, count)); }

ustring& ustring::append(uchar16_t c, size_type count) {
  if (c == 0 || count == 0) return *this;
  std::u16string units(count, c);
  return append_utf16(units.c_str(), count);
}

// --- assigning -------------------------------------------------------------------------

ustring& ustring::assign(const char* s) {
  if (s == data) return *this;
  // A source inside this buffer would be wiped by clear(), so it is copied out first: with
  // "hello", assigning from `data + 2` leaves "llo".
  if (s && s > data && s < data + data_cap) {
    std::string copy(s);
    clear();
    return append_utf8(copy.c_str(), static_cast<size_type>(copy.size()));
  }
  clear();
  return append(s);
}

ustring& ustring::assign(const char* s, size_type count) {
  // Assigning a string's own start is a truncation in place: "hello" with count 2 becomes "he",
  // and a count of 5 or more changes nothing.
  if (s == data) {
    if (count < data_len) {
      data_len = count;
      data[data_len] = 0;
      drop_wdata();
    }
    return *this;
  }
  if (s && s > data && s < data + data_cap) {
    std::string copy(s, CLen(s, count));
    clear();
    return append_utf8(copy.c_str(), static_cast<size_type>(copy.size()));
  }
  clear();
  return append(s, count);
}

ustring& ustring::assign(char c, size_type count) {
  clear();
  return append(c, count);
}

ustring& ustring::assign(const ustring& s, size_type start, size_type count) {
  // The part is built separately and swapped in, because clearing first would destroy the source.
  if (&s == this) {
    ustring part = substr(start, count);
    swap(part);
    return *this;
  }
  // Checked before clear(), so a bad start leaves the target's text unchanged.
  if (start > s.data_len) throw std::out_of_range("substr");
  clear();
  return append(s, start, count);
}

ustring& ustring::assign(const std::string& s, size_type start, size_type count) {
  // Taken before clear() for the same reason: substr may throw.
  std::string part = s.substr(start, count);
  clear();
  return append_utf8(part.c_str(), CLen(part.c_str()));
}

ustring& ustring::assign(const uchar16_t* s) {
  // The address alone proves nothing while the capacity is 0, since other strings without a wide
  // copy point to the same kNoWide. Without the second test, assigning one string's empty wide
  // form to another could leave the old text in place.
  if (s == wdata && wdata_cap) return *this;
  if (s && s > wdata && s < wdata + wdata_cap) {
    std::u16string copy(s);
    clear();
    return append_utf16(copy.c_str(), static_cast<size_type>(copy.size()));
  }
  clear();
  return append(s);
}

ustring& ustring::assign(const uchar16_t* s, size_type count) {
  if (s == wdata && wdata_cap) {
    if (count < wdata_len) {
      // The cut counts UTF-16 units, and the bytes are then rebuilt from what remains.
      wdata_len = count;
      wdata[wdata_len] = 0;
      convert_from_wdata();
    }
    return *this;
  }
  if (s && s > wdata && s < wdata + wdata_cap) {
    std::u16string copy(s, WLen(s, count));
    clear();
    return append_utf16(copy.c_str(), static_cast<size_type>(copy.size()));
  }
  clear();
  return append(s, count);
}

ustring& ustring::assign(uchar16_t c, size_type count) {
  clear();
  return append(c, count);
}

// --- searching -------------------------------------------------------------------------

namespace {

typedef ustring::size_type st;

st Find(const char* d, st len, const char* p, st plen, st pos) {
  // A position at or past the end finds nothing, even for an empty pattern, where std::string
  // would accept the end itself. It also keeps `len - pos` below from wrapping.
  if (pos >= len) return ustring::npos;
  if (plen == 0) return pos;
  if (plen > len - pos) return ustring::npos;
  const void* hit = memmem(d + pos, len - pos, p, plen);
  return hit ? static_cast<st>(static_cast<const char*>(hit) - d) : ustring::npos;
}

bool InSet(const char* set, st n, char c) { return n > 0 && memchr(set, c, n) != nullptr; }

// `want` selects between the first byte in the set (true) and the first outside it (false). With
// an empty set no byte is a member, so the second form matches at `pos` straight away.
st FindFirstOf(const char* d, st len, const char* set, st n, st pos, bool want) {
  if (pos >= len) return ustring::npos;
  if (n == 0) return want ? ustring::npos : pos;
  for (st i = pos; i < len; ++i)
    if (InSet(set, n, d[i]) == want) return i;
  return ustring::npos;
}

// Clamps the start of a backward search to the last byte. Callers rule out an empty text first, as
// `len - 1` would wrap.
st RStart(st len, st pos) { return pos >= len ? len - 1 : pos; }

st RFind(const char* d, st len, const char* p, st plen, st pos) {
  if (len == 0) return ustring::npos;
  st start = RStart(len, pos);
  if (plen == 0) return start;
  if (plen > len) return ustring::npos;
  // The search begins no later than the last place where the pattern fits. For "ab" in "abcab"
  // with no limit that is 3, a match; with `pos` 2 it steps down from 2 and matches at 0.
  st i = start < len - plen ? start : len - plen;
  for (;; --i) {
    if (memcmp(d + i, p, plen) == 0) return i;
    // Tested after the comparison, so index 0 is still tried and the decrement does not go below
    // it.
    if (i == 0) break;
  }
  return ustring::npos;
}

st FindLastOf(const char* d, st len, const char* set, st n, st pos, bool want) {
  if (len == 0) return ustring::npos;
  st start = RStart(len, pos);
  if (n == 0) return want ? ustring::npos : start;
  for (st i = start;; --i) {
    if (InSet(set, n, d[i]) == want) return i;
    if (i == 0) break;
  }
  return ustring::npos;
}

}  // namespace

// Each use defines four overloads that all end in the const char* one, where CALL sees `p`, its
// length `n` and `pos`. Patterns therefore stop at their first NUL, and searching for the
// character 0 is a search for an empty pattern.
#define USTRING_SEARCH_FORMS(NAME, CALL)                                                      \
  ustring::size_type ustring::NAME(const std::string& p, size_type pos) const {              \
    return NAME(p.c_str(), pos);                                                             \
  }                                                                                          \
  ustring::size_type ustring::NAME(const ustring& p, size_type pos) const {                  \
    return NAME(p.data, pos);                                                                \
  }                                                                                          \
  ustring::size_type ustring::NAME(char c, size_type pos) const {                            \
    char p[2] = {c, 0};                                                                      \
    return NAME(p, pos);                                                                     \
  }                                                                                          \
  ustring::size_type ustring::NAME(const char* p, size_type pos) const {                     \
    st n = CLen(p);                                                                          \
    return CALL;                                                                             \
  }

// Results are byte offsets. In the set-based searches a multi-byte character counts as separate
// bytes: "é" in a set stands for 0xC3 and 0xA9 individually.
USTRING_SEARCH_FORMS(find, Find(data, data_len, p, n, pos))
USTRING_SEARCH_FORMS(find_first_of, FindFirstOf(data, data_len, p, n, pos, true))
USTRING_SEARCH_FORMS(find_first_not_of, FindFirstOf(data, data_len, p, n, pos, false))
USTRING_SEARCH_FORMS(rfind, RFind(data, data_len, p, n, pos))
USTRING_SEARCH_FORMS(find_last_of, FindLastOf(data, data_len, p, n, pos, true))
USTRING_SEARCH_FORMS(find_last_not_of, FindLastOf(data, data_len, p, n, pos, false))
#undef USTRING_SEARCH_FORMS

// --- changing --------------------------------------------------------------------------

void ustring::clear() {
  // Both buffers keep their capacity for reuse, so this cannot fail for lack of memory.
  data_len = 0;
  data[0] = 0;
  drop_wdata();
}

ustring& ustring::ltrim(const char* set) {
  st n = CLen(set);
  if (n == 0 || data_len == 0) return *this;
  st k = 0;
  while (k < data_len && InSet(set, n, data[k])) ++k;
  if (k > 0) {
    // The extra byte carries the terminator along: trimming two spaces from "  ab" moves three
    // bytes.
    memmove(data, data + k, data_len - k + 1);
    data_len -= k;
    drop_wdata();
  }
  return *this;
}

ustring& ustring::rtrim(const char* set) {
  st n = CLen(set);
  if (n == 0 || data_len == 0) return *this;
  st end = data_len;
  while (end > 0 && InSet(set, n, data[end - 1])) --end;
  // The wide copy is dropped just when something was cut, so a trim without effect keeps it.
  if (end != data_len) {
    data_len = end;
    data[data_len] = 0;
    drop_wdata();
  }
  return *this;
}

ustring& ustring::trim(const char* set) {
  ltrim(set);
  return rtrim(set);
}

ustring& ustring::replace(char from, char to) {
  // The text holds no NUL, so there is nothing to replace. Matching is per byte; an ASCII `from`
  // cannot hit part of a multi-byte character, whose bytes are all 0x80 or above.
  if (from == 0) return *this;
  for (st i = 0; i < data_len; ++i) {
    if (data[i] != from) continue;
    if (to == 0) {  // a NUL ends the text
      data_len = i;
      data[i] = 0;
      break;
    }
    data[i] = to;
  }
  drop_wdata();
  return *this;
}

// Each pointer travels with its capacity, so the destructor still knows whether the wide buffer is
// its own. Nothing is allocated or copied.
void ustring::swap(ustring& o) {
  std::swap(data, o.data);
  std::swap(data_len, o.data_len);
  std::swap(data_cap, o.data_cap);
  std::swap(wdata, o.wdata);
  std::swap(wdata_len, o.wdata_len);
  std::swap(wdata_cap, o.wdata_cap);
}

void swap(ustring& a, ustring& b) { a.swap(b); }

ustring ustring::substr(size_type start, size_type count) const {
  // Positions are in bytes, and a cut inside a multi-byte character yields text that will not
  // convert to UTF-16.
  if (start > data_len) throw std::out_of_range("substr");
  size_type n = data_len - start;
  if (count < n) n = count;
  ustring out;
  out.append_utf8(data + start, n);
  return out;
}

// --- comparing -------------------------------------------------------------------------

int ustring::compare(const ustring& a, const ustring& b, bool ignore_case) {
  // Unsigned bytes make non-ASCII text sort after ASCII; plain char may be signed and would
  // reverse that.
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a.data);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b.data);
  for (;; ++x, ++y) {
    int cx = *x, cy = *y;
    if (ignore_case) {
      // Case folding covers A to Z alone, so accented letters still differ by case. "Ab" against
      // "aC" comes down to 'b' minus 'c', which is -1.
      if (cx >= 'A' && cx <= 'Z') cx += 'a' - 'A';
      if (cy >= 'A' && cy <= 'Z') cy += 'a' - 'A';
    }
    // The terminators take part, so a shorter string meets 0 first and sorts lower, and neither
    // length is needed.
    if (cx != cy) return cx - cy;
    if (cx == 0) return 0;
  }
}

// Compares at most `n` bytes; with `n` 0 any two strings are equal. Stopping at a shared NUL keeps
// a large `n` from reading past the terminators.
int ustring::compare(const ustring& other, size_type n) const {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(other.data);
  for (size_type i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] - y[i];
    if (x[i] == 0) break;
  }
  return 0;
}

// --- normalising and validating --------------------------------------------------------

ustring ustring::normalize(const ustring& s, normalization_form form) {
  if (s.empty()) return ustring();
  UErrorCode err = U_ZERO_ERROR;
  // The "nfc" data serves both directions, with the mode choosing composition or decomposition.
  // ICU owns the returned instance, so it is not closed here.
  const UNormalizer2* norm =
      unorm2_getInstance(nullptr, "nfc", form == NFC ? UNORM2_COMPOSE : UNORM2_DECOMPOSE, &err);
  if (err > U_ZERO_ERROR) {
    Warn("unorm2_getInstance", err, __LINE__);
    return ustring();
  }
  // This call must precede the read of `wdata_len`, because it is what fills the wide copy.
  const UChar* src = reinterpret_cast<const UChar*>(s.c_str());
  int32_t src_len = static_cast<int32_t>(s.wdata_len);
  if (src_len == 0) return ustring();  // the text did not convert
  err = U_ZERO_ERROR;
  // A measuring pass, since the length can change either way: "e" plus a combining acute accent
  // composes from two units to one, and "é" decomposes from one to two.
  int32_t len = unorm2_normalize(norm, src, src_len, nullptr, 0, &err);
  if (err > U_ZERO_ERROR && err != U_BUFFER_OVERFLOW_ERROR) {
    Warn("unorm2_normalize", err, __LINE__);
    return ustring();
  }
  std::u16string buf(static_cast<size_t>(len) + 1, u'\0');
  err = U_ZERO_ERROR;
  unorm2_normalize(norm, src, src_len, reinterpret_cast<UChar*>(&buf[0]), len + 1, &err);
  if (err > U_ZERO_ERROR) {
    Warn("unorm2_normalize", err, __LINE__);
    return ustring();
  }
  buf.resize(static_cast<size_t>(len));
  return ustring(buf.c_str());
}

// Runs the measuring pass alone, so nothing is allocated and the wide copy is untouched. The
// overflow code is normal for valid text, which is why the test looks for the invalid-character
// code.
bool ustring::is_valid(const ustring& s) {
  if (s.empty()) return true;
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  u_strFromUTF8(nullptr, 0, &len, s.data, -1, &err);
  return err != U_INVALID_CHAR_FOUND;
}

// --- free functions --------------------------------------------------------------------

ustring operator+(const ustring& a, const ustring& b) { return ustring(a) += b; }
ustring operator+(const ustring& a, const char* b) { return ustring(a) += b; }
ustring operator+(const ustring& a, char b) { return ustring(a) += b; }
ustring operator+(const ustring& a, const uchar16_t* b) { return ustring(a) += b; }
ustring operator+(const ustring& a, uchar16_t b) { return ustring(a) += b; }

std::ostream& operator<<(std::ostream& os, const ustring& s) {
  // write() is unformatted output, so a field width or fill set on the stream has no effect.
  return os.write(s.c_str_utf8(), s.length());
}

std::istream& operator>>(std::istream& is, ustring& s) {
  // Reads one whitespace-delimited word. If the read fails, `word` stays empty and so `s` is
  // emptied too; the stream's state tells the caller.
  std::string word;
  is >> word;
  s = word;
  return is;
}
