// The tests' own object-stream codec of the local IPC, written apart from the programs'
// one so that a fault shared by both sides cannot hide. The stand-ins of the daemon and of
// the tray each take their own instance of the value type (the tag names their namespace,
// so that argument lookup still finds their helpers).
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace testipc {

// A value of the local IPC: null, unsigned integer, string, array or map.
template <class Tag>
struct BasicValue {
  enum Kind { NUL, INT, STR, ARR, MAP };
  Kind kind = NUL;
  uint64_t i = 0;
  std::string s;
  std::vector<BasicValue> a;
  std::map<std::string, BasicValue> m;

  BasicValue() {}
  BasicValue(int v) : kind(INT), i(static_cast<uint64_t>(static_cast<int64_t>(v))) {}
  BasicValue(unsigned long v) : kind(INT), i(v) {}
  BasicValue(unsigned long long v) : kind(INT), i(v) {}
  BasicValue(const char* v) : kind(STR), s(v) {}
  BasicValue(const std::string& v) : kind(STR), s(v) {}
  static BasicValue Map() {
    BasicValue v;
    v.kind = MAP;
    return v;
  }
  // {"k1": v1, "k2": v2, ...}
  static BasicValue Of(std::initializer_list<std::pair<const std::string, BasicValue>> members) {
    BasicValue v = Map();
    for (const auto& kv : members) v.m[kv.first] = kv.second;
    return v;
  }
  BasicValue& operator[](const std::string& key) {
    kind = MAP;
    return m[key];
  }
  bool has(const std::string& key) const { return kind == MAP && m.count(key) != 0; }
  const BasicValue& at(const std::string& key) const {
    static const BasicValue none;
    if (kind != MAP) return none;
    auto it = m.find(key);
    return it == m.end() ? none : it->second;
  }
  // A short text form for failure messages.
  std::string str() const {
    std::ostringstream o;
    switch (kind) {
      case NUL:
        o << "null";
        break;
      case INT:
        o << i;
        break;
      case STR:
        o << '"' << s << '"';
        break;
      case ARR:
        o << '[';
        for (size_t k = 0; k < a.size(); ++k) o << (k ? ", " : "") << a[k].str();
        o << ']';
        break;
      case MAP: {
        o << '{';
        bool first = true;
        for (const auto& kv : m) {
          o << (first ? "" : ", ") << '"' << kv.first << "\": " << kv.second.str();
          first = false;
        }
        o << '}';
        break;
      }
    }
    return o.str();
  }
};

inline void PutBE(std::string& out, uint64_t v, int width) {
  for (int k = width - 1; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

template <class Tag>
void EncodeTo(std::string& out, const BasicValue<Tag>& v) {
  using V = BasicValue<Tag>;
  switch (v.kind) {
    case V::NUL:
      out += std::string("\x00\x00", 2);
      break;
    case V::INT: {
      int w = v.i < 256 ? 1 : v.i < 65536 ? 2 : v.i < 4294967296ull ? 4 : 8;
      out.push_back(0x01);
      out.push_back(static_cast<char>(w));
      PutBE(out, v.i, w);
      break;
    }
    case V::STR:
      out.push_back(0x10);
      PutBE(out, v.s.size(), 2);
      out += v.s;
      break;
    case V::ARR:
      out.push_back(0x41);
      for (const V& e : v.a) EncodeTo(out, e);
      out.push_back(0x40);
      break;
    case V::MAP:
      out.push_back(0x42);
      for (const auto& kv : v.m) {
        out.push_back(0x10);
        PutBE(out, kv.first.size(), 2);
        out += kv.first;
        EncodeTo(out, kv.second);
      }
      out.push_back(0x40);
      break;
  }
}

template <class Tag>
std::string Encode(const BasicValue<Tag>& v) {
  std::string out;
  EncodeTo(out, v);
  return out;
}

// The value of tag `tag` (already read) from b at pos: 1 decoded; 0 the bytes end too
// early; -1 malformed.
template <class Tag>
int DecodeTag(const std::string& b, size_t& pos, int tag, BasicValue<Tag>& out) {
  using V = BasicValue<Tag>;
  auto take = [&](size_t n, uint64_t& v) {
    if (pos + n > b.size()) return false;
    v = 0;
    for (size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(b[pos + k]);
    pos += n;
    return true;
  };
  uint64_t n = 0;
  switch (tag) {
    case 0x00:
      if (!take(1, n)) return 0;
      out = V();
      return n == 0 ? 1 : -1;
    case 0x01: {
      uint64_t w = 0;
      if (!take(1, w)) return 0;
      if (w > 8) return -1;
      if (!take(static_cast<size_t>(w), n)) return 0;
      out = V(static_cast<unsigned long long>(n));
      return 1;
    }
    case 0x10:
      if (!take(2, n)) return 0;
      if (pos + n > b.size()) return 0;
      out = V(b.substr(pos, static_cast<size_t>(n)));
      pos += static_cast<size_t>(n);
      return 1;
    case 0x41:
    case 0x42: {
      out = V();
      out.kind = tag == 0x42 ? V::MAP : V::ARR;
      for (;;) {
        if (pos >= b.size()) return 0;
        int t = static_cast<unsigned char>(b[pos++]);
        if (t == 0x40) return 1;
        V first;
        int r = DecodeTag(b, pos, t, first);
        if (r <= 0) return r;
        if (tag == 0x41) {
          out.a.push_back(first);
          continue;
        }
        if (t != 0x10) return -1;
        if (pos >= b.size()) return 0;
        int vt = static_cast<unsigned char>(b[pos++]);
        V val;
        r = DecodeTag(b, pos, vt, val);
        if (r <= 0) return r;
        out.m[first.s] = val;
      }
    }
    default:
      return -1;
  }
}

// One whole value from the front of `bytes`: 1, 0 (too short) or -1 (malformed).
template <class Tag>
int Decode(const std::string& bytes, BasicValue<Tag>& out) {
  if (bytes.empty()) return 0;
  size_t pos = 1;
  return DecodeTag(bytes, pos, static_cast<unsigned char>(bytes[0]), out);
}

// One value from `bytes` at `pos`, which moves past it; false when the bytes are malformed
// or short.
template <class Tag>
bool Decode(const std::string& bytes, size_t& pos, BasicValue<Tag>& out) {
  if (pos >= bytes.size()) return false;
  int tag = static_cast<unsigned char>(bytes[pos++]);
  return DecodeTag(bytes, pos, tag, out) == 1;
}

}  // namespace testipc
