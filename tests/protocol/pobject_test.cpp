/*
 * Pins down how a PObject changes type, copies, converts and prints. The build tests show that
 * writing through a non-const accessor turns the object into the type asked for, while reading
 * through a const reference leaves it alone, which is why many checks go through a const
 * reference. The read tests fix the numeric, boolean and emptiness conversions, and the text tests
 * fix the form that toString gives, including the values it hides.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "pobject.h"

namespace {

// A non-const lookup is a write: it turns null into a map and inserts the missing key with a null
// value, so line order matters when a test checks size. The cast to const looks again without
// inserting.
TEST(PObjectBuild, SettingAMemberOfNullMakesAMap) {
  PObject o;
  o["a"];
  ASSERT_TRUE(o.isMap());
  EXPECT_EQ(o.asMap().size(), 1u);
  EXPECT_TRUE(static_cast<const PObject&>(o)["a"].isNull());
  EXPECT_STREQ(o.toString().c_str_utf8(), "{\"a\": null}");
}

TEST(PObjectBuild, SettingAMemberDiscardsAnInteger) {
  PObject o;
  o = static_cast<PObject::integer_type>(5);
  o["k"] = "v";
  ASSERT_TRUE(o.isMap());
  EXPECT_EQ(o.asMap().size(), 1u);
  EXPECT_STREQ(o.toString().c_str_utf8(), "{\"k\": \"v\"}");
}

// A const lookup that finds nothing, or meets an object of another type, yields null and inserts
// nothing. A string therefore reads as an empty map here and is still a string afterwards.
TEST(PObjectBuild, ConstLookupNeverChangesTheObject) {
  PObject m;
  m["a"] = 1;
  const PObject& cm = m;
  EXPECT_TRUE(cm["missing"].isNull());
  EXPECT_FALSE(cm.hasMember("missing"));
  EXPECT_EQ(cm.asMap().size(), 1u);

  PObject s("text");
  const PObject& cs = s;
  EXPECT_TRUE(cs["a"].isNull());
  EXPECT_TRUE(cs[size_t(0)].isNull());
  EXPECT_TRUE(cs.asMap().empty());
  EXPECT_TRUE(s.isString());
  EXPECT_FALSE(cs.hasMember("a"));
}

// Each conversion drops the former content. The array holds just "e", not the earlier "x", and the
// map made from the binary starts empty.
TEST(PObjectBuild, WriteAccessorsConvert) {
  PObject o("x");
  o.asArray().push_back(PObject("e"));
  ASSERT_TRUE(o.isArray());
  EXPECT_EQ(o.asArray().size(), 1u);
  o.asBinary().path = "C:\\f";
  EXPECT_TRUE(o.isBinary());
  o.asMap();
  EXPECT_TRUE(o.isMap());
  EXPECT_TRUE(o.asMap().empty());
}

// The right side lives inside the object being overwritten, so the assignment must secure the
// member before it releases the old content. Otherwise it would copy from freed memory.
TEST(PObjectBuild, AssigningOwnMemberToItself) {
  PObject o;
  o["inner"]["x"] = 7;
  o["other"] = "y";
  o = o["inner"];
  EXPECT_STREQ(o.toString().c_str_utf8(), "{\"x\": 7}");
  PObject a;
  a.asArray().push_back(PObject("only"));
  a = a.asArray()[0];
  EXPECT_STREQ(a.toString().c_str_utf8(), "\"only\"");
}

// Growing the list and moving the offset in b must leave a at one element and offset 0, which
// shared storage would break.
TEST(PObjectBuild, CopiesAreDeep) {
  PObject a;
  a["list"].asArray().push_back(PObject("one"));
  a["bin"].asBinary().path = "C:\\p";
  PObject b(a);
  b["list"].asArray().push_back(PObject("two"));
  b["bin"].asBinary().offset = 9;
  EXPECT_EQ(static_cast<const PObject&>(a)["list"].asArray().size(), 1u);
  EXPECT_EQ(static_cast<const PObject&>(a)["bin"].asBinary().offset, 0u);
  PObject c;
  c = b;
  EXPECT_STREQ(c.toString().c_str_utf8(), b.toString().c_str_utf8());
  // Moving hands the content over and leaves the source null, not half filled.
  PObject moved(std::move(c));
  EXPECT_TRUE(c.isNull());
  EXPECT_STREQ(moved.toString().c_str_utf8(), b.toString().c_str_utf8());
}

TEST(PObjectBuild, NonConstPositionalIndexIsForMapsOnly) {
  PObject m;
  m["b"] = 2;
  m["a"] = 1;
  EXPECT_EQ(m[size_t(0)].asInteger(), 1u);  // key order
  EXPECT_EQ(m[size_t(1)].asInteger(), 2u);
  try {
    // An index past the end throws here instead of inserting, unlike a lookup by key.
    m[size_t(2)];
    FAIL() << "no throw past the end";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "out_of_range: PObject::operator[]");
  }
  PObject arr;
  arr.asArray().push_back(PObject("e"));
  // On an array the non-const index throws and keeps the type, while the const index below reads
  // the element, or null past the end.
  EXPECT_THROW(arr[size_t(0)], std::out_of_range);
  EXPECT_TRUE(arr.isArray());
  const PObject& carr = arr;
  EXPECT_STREQ(carr[size_t(0)].asString().c_str_utf8(), "e");
  EXPECT_TRUE(carr[size_t(1)].isNull());
}

TEST(PObjectRead, Conversions) {
  PObject big(static_cast<PObject::integer_type>(4294967296ull));
  // 2^32 has 32 low bits of zero, and asString gives "0" for it, whereas toString prints 2^64-1 in
  // full in the Forms test.
  EXPECT_STREQ(big.asString().c_str_utf8(), "0");
  // All 32 low bits are set, so each narrower accessor sees only ones: 65535 or -1 at 16 bits, 255
  // or -1 at 8.
  PObject all(static_cast<PObject::integer_type>(4294967295ull));
  EXPECT_EQ(all.asInt32(), -1);
  EXPECT_EQ(all.asUInt32(), 4294967295u);
  EXPECT_EQ(all.asUInt16(), 65535u);
  EXPECT_EQ(all.asInt16(), -1);
  EXPECT_EQ(all.asUInt8(), 255u);
  EXPECT_EQ(all.asInt8(), -1);
  // Text is not parsed as a number.
  EXPECT_EQ(PObject("12").asUInt64(), 0u);
  PObject neg;
  // A signed source is sign-extended to 64 bits, so -1 becomes 2^64-1. The unsigned 0xFFFFFFFF
  // below is widened with zeros.
  neg = int32_t(-1);
  EXPECT_EQ(neg.asUInt64(), 18446744073709551615ull);
  EXPECT_EQ(neg.asInt64(), -1);
  PObject u;
  u = uint32_t(0xFFFFFFFFu);
  EXPECT_EQ(u.asUInt64(), 0xFFFFFFFFull);
  PObject t;
  t = true;
  EXPECT_EQ(t.asUInt64(), 1u);
  EXPECT_STREQ(PObject(static_cast<PObject::integer_type>(42)).asString().c_str_utf8(), "42");
  EXPECT_TRUE(PObject().asString().empty());
}

// The two answers are not opposites: integer 0 is false yet not empty. Strings count by length, so
// "0" and "false" are true, and a binary counts by its path, whatever its length.
TEST(PObjectRead, BoolAndEmptiness) {
  struct Case {
    const char* what;
    PObject value;
    bool as_bool;
    bool empty;
  };
  PObject bin_with_path;
  bin_with_path.asBinary().path = "C:\\f";
  PObject bin_without_path;
  bin_without_path.asBinary().length = 100;
  PObject empty_map;
  empty_map.asMap();
  PObject full_map;
  full_map["a"];
  PObject empty_array;
  empty_array.asArray();
  const Case cases[] = {
      {"null", PObject(), false, true},
      {"integer 0", PObject(static_cast<PObject::integer_type>(0)), false, false},
      {"integer 2", PObject(static_cast<PObject::integer_type>(2)), true, false},
      {"string 0", PObject("0"), true, false},
      {"string false", PObject("false"), true, false},
      {"empty string", PObject(""), false, true},
      {"empty map", empty_map, false, true},
      {"map", full_map, true, false},
      {"empty array", empty_array, false, true},
      {"binary with path, length 0", bin_with_path, true, false},
      {"binary without path, length 100", bin_without_path, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.asBool(), c.as_bool) << c.what;
    EXPECT_EQ(c.value.isEmpty(), c.empty) << c.what;
  }
}

TEST(PObjectText, Forms) {
  PObject arr;
  arr.asArray();
  EXPECT_STREQ(arr.toString().c_str_utf8(), "[]");
  PObject map;
  map.asMap();
  EXPECT_STREQ(map.toString().c_str_utf8(), "{}");
  EXPECT_STREQ(PObject().toString().c_str_utf8(), "null");

  PObject m;
  m["n"] = static_cast<PObject::integer_type>(18446744073709551615ull);
  m["s"] = "a\"b";
  m["l"].asArray().push_back(PObject(static_cast<PObject::integer_type>(1)));
  m["l"].asArray().push_back(PObject("x"));
  PObject::binary_type b;
  b.offset = 3;
  b.length = 4;
  b.path = "C:\\d\\f";
  m["b"] = b;
  // Members come in key order, and quotes and backslashes inside strings are printed as they
  // stand, without escapes.
  EXPECT_STREQ(m.toString().c_str_utf8(),
               "{\"b\": {offset: 3, length: 4, path: \"C:\\d\\f\"}, \"l\": [1, \"x\"], "
               "\"n\": 18446744073709551615, \"s\": \"a\"b\"}");
}

TEST(PObjectText, SecretValuesAreMasked) {
  PObject m;
  m["_action"] = "link_connection";
  m["session"] = "S3cr3t";
  m["password"] = "pw";
  m["passwd"] = "pw2";
  m["proxy_password"] = "ppw";
  m["resume_token"] = "rt";
  m["ipc_token"] = "0123abcd";
  m["notice_token"] = "4567ef01";
  m["_session"] = "underscored";
  // A masked key hides its whole value, even a map, so "deep" and "inner" must both vanish behind
  // the stars.
  m["nested"]["password"]["deep"] = "inner";
  m["user"] = "bob";
  const std::string text = m.toString().c_str_utf8();
  for (const char* secret : {"S3cr3t", "pw", "ppw", "rt", "0123abcd", "4567ef01", "underscored", "inner"})
    EXPECT_EQ(text.find(std::string("\"") + secret + "\""), std::string::npos) << secret;
  EXPECT_NE(text.find("\"session\": ***"), std::string::npos) << text;
  EXPECT_NE(text.find("\"nested\": {\"password\": ***}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"user\": \"bob\""), std::string::npos) << text;
}

}  // namespace
