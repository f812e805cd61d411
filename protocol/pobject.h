// The dynamically typed value that every message between the programs and almost every NAS
// request and reply is made of. A binary value names a region of a local file instead of
// holding the bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "ustring.h"

class PObject {
 public:
  enum {
    TYPE_NULL = 0,
    TYPE_ARRAY = 1,
    TYPE_MAP = 2,
    TYPE_INTEGER = 3,
    TYPE_STRING = 4,
    TYPE_BINARY = 5,
  };

  typedef std::vector<PObject> array_type;
  typedef std::map<ustring, PObject> map_type;
  typedef uint64_t integer_type;
  typedef ustring string_type;

  struct binary_type {
    uint64_t offset;
    uint64_t length;
    string_type path;

    binary_type() : offset(0), length(0) {}
    binary_type(const binary_type& o) : offset(o.offset), length(o.length), path(o.path) {}
    ~binary_type() { clear(); }
    binary_type& operator=(const binary_type& o) {
      offset = o.offset;
      length = o.length;
      path = o.path;
      return *this;
    }
    void clear() {
      offset = 0;
      length = 0;
      path.clear();
    }
    // Only the path counts: a region of length 0 in a named file is still a value.
    bool empty() const { return path.empty(); }
  };

  static const binary_type empty_binary;
  static const string_type empty_string;
  static const map_type empty_map;
  static const array_type empty_array;
  static const PObject empty_object;

  constexpr PObject() : type(TYPE_NULL), integer(0) {}
  PObject(const PObject& o);
  // Moves leave the source null; containers of values grow without deep copies.
  PObject(PObject&& o) noexcept : type(o.type), integer(o.integer) {
    o.type = TYPE_NULL;
    o.integer = 0;
  }
  PObject(const char* s);
  PObject(const string_type& s);
  PObject(integer_type v);
  ~PObject() { destroy(type, data); }

  PObject& operator=(const PObject& o);
  PObject& operator=(PObject&& o) noexcept {
    PObject tmp(static_cast<PObject&&>(o));
    swap(tmp);
    return *this;
  }
  PObject& operator=(const string_type& s);
  PObject& operator=(const char* s);
  PObject& operator=(integer_type v);
  PObject& operator=(int32_t v);
  PObject& operator=(uint32_t v);
  PObject& operator=(bool v);
  PObject& operator=(const map_type& m);
  PObject& operator=(const array_type& a);
  PObject& operator=(const binary_type& b);

  void copy(const PObject& o);
  void clear();
  void swap(PObject& o) noexcept {
    int t = type;
    integer_type d = integer;
    type = o.type;
    integer = o.integer;
    o.type = t;
    o.integer = d;
  }

  bool isNull() const { return type == TYPE_NULL; }
  bool isArray() const { return type == TYPE_ARRAY; }
  bool isMap() const { return type == TYPE_MAP; }
  bool isInteger() const { return type == TYPE_INTEGER; }
  bool isString() const { return type == TYPE_STRING; }
  bool isBinary() const { return type == TYPE_BINARY; }
  bool isContainer() const { return isArray() || isMap(); }
  bool isPrimitive() const { return isInteger() || isString() || isBinary(); }
  bool isEmpty() const;
  bool hasMember(const string_type& key) const;
  int getType() const { return type; }

  // Read accessors: the value when the type matches, else a shared empty constant or 0.
  const map_type& asMap() const { return isMap() ? *static_cast<const map_type*>(data) : empty_map; }
  const array_type& asArray() const {
    return isArray() ? *static_cast<const array_type*>(data) : empty_array;
  }
  const binary_type& asBinary() const {
    return isBinary() ? *static_cast<const binary_type*>(data) : empty_binary;
  }
  string_type asString() const;
  bool asBool() const;
  integer_type asInteger() const { return isInteger() ? integer : 0; }
  uint64_t asUInt64() const { return asInteger(); }
  int64_t asInt64() const { return static_cast<int64_t>(asInteger()); }
  uint32_t asUInt32() const { return static_cast<uint32_t>(asInteger()); }
  int32_t asInt32() const { return static_cast<int32_t>(asUInt32()); }
  uint16_t asUInt16() const { return static_cast<uint16_t>(asInteger()); }
  int16_t asInt16() const { return static_cast<int16_t>(asUInt16()); }
  uint8_t asUInt8() const { return static_cast<uint8_t>(asInteger()); }
  int8_t asInt8() const { return static_cast<int8_t>(asUInt8()); }
  const PObject& operator[](const string_type& key) const;
  const PObject& operator[](size_t i) const;

  // Write accessors: a value of another type is discarded first.
  map_type& asMap();
  array_type& asArray();
  binary_type& asBinary();
  PObject& operator[](const string_type& key);
  // Maps only; throws std::out_of_range for any other type or past the end.
  PObject& operator[](size_t i);

  // The text form for the logs; values of secret members are written as "***".
  string_type toString() const;

  // True for the member names whose values never reach a log ("session", "password", ...).
  // A leading underscore is ignored, as the stream drops it on the wire.
  static bool IsSecretKey(const string_type& key);

 protected:
  // The stream reads strings into the value in place.
  friend class PStream;

  void toString(string_type& out) const;
  // Replaces the value by `fresh` (already built), releasing the old one afterwards.
  void take(int new_type, void* fresh);
  void setInteger(integer_type v);
  static void* clone(int t, const void* d);
  static void destroy(int t, void* d);

  int type;
  // An integer lives in place (no heap block per number); every other type points to its
  // value.
  union {
    void* data;
    integer_type integer;
  };
};
