/*
 * Implements a value as a type number plus one slot that holds either an integer or a pointer to a
 * heap block this object owns. Changes of type go through take() or setInteger(), which store the
 * new value before releasing the old one, so type and slot stay in step. Copies are deep, made by
 * clone() and released by destroy(). Const readers answer a wrong type or a missing member with a
 * shared empty constant, while the non-const accessors turn the value into the requested
 * container. The text form walks the same tree recursively and hides the members that
 * IsSecretKey() picks out.
 */
#include "pobject.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

// The shared constants are built before the static objects of other files, which may look
// members up while they are being constructed.
__attribute__((init_priority(101))) const PObject::binary_type PObject::empty_binary;
__attribute__((init_priority(101))) const PObject::string_type PObject::empty_string;
__attribute__((init_priority(101))) const PObject::map_type PObject::empty_map;
__attribute__((init_priority(101))) const PObject::array_type PObject::empty_array;
// Needs no priority: its constructor is constexpr, so it is initialized before the constructor of
// any static object runs.
const PObject PObject::empty_object;

// Makes the heap block for a deep copy; containers copy their elements through the PObject copy
// constructor, so the recursion runs down the whole tree. Null and integer own no block and give
// nullptr.
void* PObject::clone(int t, const void* d) {
  switch (t) {
    case TYPE_ARRAY:
      return new array_type(*static_cast<const array_type*>(d));
    case TYPE_MAP:
      return new map_type(*static_cast<const map_type*>(d));
    case TYPE_STRING:
      return new string_type(*static_cast<const string_type*>(d));
    case TYPE_BINARY:
      return new binary_type(*static_cast<const binary_type*>(d));
    default:
      return nullptr;
  }
}

// The cases must mirror clone(). For an integer, `d` is only the number's bits read as a pointer,
// so it has to fall through to the default and not be deleted.
void PObject::destroy(int t, void* d) {
  switch (t) {
    case TYPE_ARRAY:
      delete static_cast<array_type*>(d);
      break;
    case TYPE_MAP:
      delete static_cast<map_type*>(d);
      break;
    case TYPE_STRING:
      delete static_cast<string_type*>(d);
      break;
    case TYPE_BINARY:
      delete static_cast<binary_type*>(d);
      break;
    default:
      break;
  }
}

// Takes ownership of `fresh`. A null `fresh` makes the value null whatever `new_type` says, so a
// type that needs a block is not left without one.
void PObject::take(int new_type, void* fresh) {
  int old_type = type;
  void* old = data;
  type = fresh ? new_type : TYPE_NULL;
  // Clears the whole slot first, because a pointer may be narrower than the integer it shares the
  // slot with, and moves and swaps copy the slot as an integer.
  integer = 0;
  data = fresh;
  destroy(old_type, old);
}

// `v` is passed by value, so it survives even when it came from a member of the block released at
// the end.
void PObject::setInteger(integer_type v) {
  int old_type = type;
  void* old = data;
  type = TYPE_INTEGER;
  integer = v;
  destroy(old_type, old);
}

// Starts as null so that copy() finds no old value to release.
PObject::PObject(const PObject& o) : type(TYPE_NULL), integer(0) { copy(o); }
PObject::PObject(const char* s) : type(TYPE_STRING), data(new string_type(s)) {}
PObject::PObject(const string_type& s) : type(TYPE_STRING), data(new string_type(s)) {}
PObject::PObject(integer_type v) : type(TYPE_INTEGER), integer(v) {}

void PObject::copy(const PObject& o) {
  // Built before the old value goes, so `o` may live inside this object.
  if (o.type == TYPE_INTEGER)
    setInteger(o.integer);
  else
    take(o.type, clone(o.type, o.data));
}

void PObject::clear() { take(TYPE_NULL, nullptr); }

PObject& PObject::operator=(const PObject& o) {
  // Copying onto itself would work but would duplicate the whole tree for nothing.
  if (&o != this) copy(o);
  return *this;
}
// The argument may refer to something inside this object: the new block is complete before take()
// releases the old one. The other assignments from a string, map, array or binary value keep the
// same order.
PObject& PObject::operator=(const string_type& s) {
  take(TYPE_STRING, new string_type(s));
  return *this;
}
PObject& PObject::operator=(const char* s) {
  take(TYPE_STRING, new string_type(s));
  return *this;
}
PObject& PObject::operator=(integer_type v) {
  setInteger(v);
  return *this;
}
// Widened with its sign: -1 is stored as 0xFFFFFFFFFFFFFFFF, and asInt32() and asInt64() both give
// -1 back.
PObject& PObject::operator=(int32_t v) {
  return *this = static_cast<integer_type>(static_cast<int64_t>(v));
}
PObject& PObject::operator=(uint32_t v) { return *this = static_cast<integer_type>(v); }
PObject& PObject::operator=(bool v) { return *this = static_cast<integer_type>(v ? 1 : 0); }
PObject& PObject::operator=(const map_type& m) {
  take(TYPE_MAP, new map_type(m));
  return *this;
}
PObject& PObject::operator=(const array_type& a) {
  take(TYPE_ARRAY, new array_type(a));
  return *this;
}
PObject& PObject::operator=(const binary_type& b) {
  take(TYPE_BINARY, new binary_type(b));
  return *this;
}

// An integer is not empty, even when it is 0; asBool() therefore tests numbers separately.
bool PObject::isEmpty() const {
  switch (type) {
    case TYPE_NULL:
      return true;
    case TYPE_ARRAY:
      return static_cast<const array_type*>(data)->empty();
    case TYPE_MAP:
      return static_cast<const map_type*>(data)->empty();
    case TYPE_STRING:
      return static_cast<const string_type*>(data)->empty();
    case TYPE_BINARY:
      return static_cast<const binary_type*>(data)->empty();
    default:
      return false;
  }
}

bool PObject::hasMember(const string_type& key) const {
  return isMap() && static_cast<const map_type*>(data)->count(key) != 0;
}

PObject::string_type PObject::asString() const {
  if (isString()) return *static_cast<const string_type*>(data);
  if (isInteger()) {
    char buf[16];
    snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(asUInt32()));
    return string_type(buf);
  }
  return string_type();
}

// Anything but a number is true when it is not empty, so the string "0" is true while the integer
// 0 is false.
bool PObject::asBool() const {
  if (isInteger()) return asInteger() != 0;
  return !isEmpty();
}

// Since a miss yields a null value and not an error, lookups can be chained: in o["a"]["b"] a
// missing "a" gives empty_object, whose own lookup gives empty_object again.
const PObject& PObject::operator[](const string_type& key) const {
  if (!isMap()) return empty_object;
  const map_type& m = *static_cast<const map_type*>(data);
  map_type::const_iterator it = m.find(key);
  return it == m.end() ? empty_object : it->second;
}

// On a map, `i` is a position in key order, reached by stepping from the first member, so a loop
// over all positions takes quadratic time.
const PObject& PObject::operator[](size_t i) const {
  if (isArray()) {
    const array_type& a = *static_cast<const array_type*>(data);
    return i < a.size() ? a[i] : empty_object;
  }
  if (isMap()) {
    const map_type& m = *static_cast<const map_type*>(data);
    if (i >= m.size()) return empty_object;
    map_type::const_iterator it = m.begin();
    std::advance(it, i);
    return it->second;
  }
  return empty_object;
}

// References and pointers into a discarded value dangle after the conversion; a value that is
// already a map is returned untouched.
PObject::map_type& PObject::asMap() {
  if (!isMap()) take(TYPE_MAP, new map_type());
  return *static_cast<map_type*>(data);
}

PObject::array_type& PObject::asArray() {
  if (!isArray()) take(TYPE_ARRAY, new array_type());
  return *static_cast<array_type*>(data);
}

PObject::binary_type& PObject::asBinary() {
  if (!isBinary()) take(TYPE_BINARY, new binary_type());
  return *static_cast<binary_type*>(data);
}

// Adds a null member when the key is absent, so o["a"]["b"] = v on a null value builds both maps
// on the way.
PObject& PObject::operator[](const string_type& key) { return asMap()[key]; }

PObject& PObject::operator[](size_t i) {
  if (isMap()) {
    map_type& m = *static_cast<map_type*>(data);
    if (i < m.size()) {
      map_type::iterator it = m.begin();
      std::advance(it, i);
      return it->second;
    }
  }
  throw std::out_of_range("out_of_range: PObject::operator[]");
}

bool PObject::IsSecretKey(const string_type& key) {
  const char* k = key.c_str_utf8();
  size_t n = key.size();
  // Drops one underscore at most: "_passwd" is compared as the 6 characters "passwd". The length
  // is tested first, so an empty key is not read.
  if (n && *k == '_') {
    ++k;
    --n;
  }
  // By length first: this runs for every member the stream moves.
  switch (n) {
    case 6:
      return memcmp(k, "passwd", 6) == 0;
    case 7:
      return memcmp(k, "session", 7) == 0;
    case 8:
      return memcmp(k, "password", 8) == 0;
    case 9:
      return memcmp(k, "ipc_token", 9) == 0;
    case 12:
      return memcmp(k, "resume_token", 12) == 0 || memcmp(k, "notice_token", 12) == 0;
    case 14:
      return memcmp(k, "proxy_password", 14) == 0;
    default:
      return false;
  }
}

// Appends to `out`, which lets the nested calls share one buffer instead of building a string for
// each level.
void PObject::toString(string_type& out) const {
  char buf[32];
  switch (type) {
    case TYPE_INTEGER:
      snprintf(buf, sizeof buf, "%" PRIu64, asInteger());
      out += buf;
      break;
    case TYPE_STRING:
      out += '"';
      out += *static_cast<const string_type*>(data);
      out += '"';
      break;
    case TYPE_ARRAY: {
      out += '[';
      const array_type& a = *static_cast<const array_type*>(data);
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ", ";
        a[i].toString(out);
      }
      out += ']';
      break;
    }
    case TYPE_MAP: {
      out += '{';
      bool first = true;
      for (const auto& kv : *static_cast<const map_type*>(data)) {
        if (!first) out += ", ";
        first = false;
        out += '"';
        out += kv.first;
        out += "\": ";
        // The test comes before the recursion, so a secret member that is a map or an array is
        // hidden as a whole.
        if (IsSecretKey(kv.first))
          out += "***";
        else
          kv.second.toString(out);
      }
      out += '}';
      break;
    }
    case TYPE_BINARY: {
      const binary_type& b = *static_cast<const binary_type*>(data);
      out += "{offset: ";
      snprintf(buf, sizeof buf, "%" PRIu64, b.offset);
      out += buf;
      out += ", length: ";
      snprintf(buf, sizeof buf, "%" PRIu64, b.length);
      out += buf;
      out += ", path: \"";
      out += b.path;
      out += "\"}";
      break;
    }
    default:
      out += "null";
      break;
  }
}

PObject::string_type PObject::toString() const {
  string_type out;
  toString(out);
  return out;
}
