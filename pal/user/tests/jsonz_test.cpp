/*
 * Tests the jsonz writer, which edits JSON text in place inside a caller's buffer, and its reader,
 * which validates and walks text without building a tree. Buf sets up the writer's layout (text,
 * then zeros, then a 'J' in the last byte), and intact() checks that each edit keeps it. Each
 * writer add takes a position in the text and returns the next insert point, or null when the
 * buffer is full; a GrowSpec callback can enlarge the buffer. The parser tests cover error kinds
 * and positions, truncated and deeply nested input, numeric getters, string decoding and item
 * iteration. The last test pipes writer output into Python's json module.
 */
#include "qv/pal/user/jsonz.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// A writer buffer of n bytes holding text.
struct Buf {
  std::vector<char> b;
  char *pos;
  // The storage starts filled with '#', so intact() only passes if the init call zeroes every byte
  // after the text; pos points at the closing bracket, the insert point.
  Buf(uint32_t n, const char *text) : b(n, '#') { pos = jsonz_initBuffer(b.data(), n, text); }
  std::string text() const { return b.data(); }
  // The layout invariant: terminator, zeros, end marker.
  bool intact() const {
    // Every byte from the terminator up to the second-last byte must be zero.
    size_t len = strlen(b.data());
    for (size_t i = len; i + 1 < b.size(); ++i)
      if (b[i] != 0) return false;
    return b.back() == 'J';
  }
};

}  // namespace

TEST(JsonzWriter, InitBufferLayout) {
  Buf buf(8, "{}");
  ASSERT_NE(nullptr, buf.pos);
  EXPECT_EQ('}', *buf.pos);
  // 8 bytes: two of text, a terminator, four zeros and the marker.
  EXPECT_EQ(0, memcmp(buf.b.data(), "{}\0\0\0\0\0J", 8));
  EXPECT_EQ(nullptr, jsonz_initBuffer(buf.b.data(), 3, "{}"));  // text, terminator and marker need 4
  char small[4];
  // Exactly 4 bytes is enough: "{}", the terminator and the marker.
  EXPECT_NE(nullptr, jsonz_initBuffer(small, 4, "{}"));
  char keep[16] = "[1,2]";
  char *p = jsonz_initBuffer(keep, 16, nullptr);  // keeps the current text
  // The closing bracket of "[1,2]" is at index 4, and the marker moves to the last of the 16
  // bytes.
  EXPECT_EQ(keep + 4, p);
  EXPECT_EQ('J', keep[15]);
}

TEST(JsonzWriter, MembersAppendInOrderAndFullBuffersRefuse) {
  Buf buf(64, "{}");
  // Each add inserts before the closing brace, with a comma when needed, and returns the new
  // position of that brace, so chained calls append in order.
  char *p = jsonz_addInt(buf.pos, "a", 1);
  p = jsonz_addInt(p, "b", 2);
  EXPECT_EQ("{\"a\":1,\"b\":2}", buf.text());
  p = jsonz_addObject(p, "o");
  // addObject returns the parent's insert point, the outer brace; one byte back is the new
  // object's own closing brace.
  p = jsonz_addString(p - 1, "s", "x");  // inside the new object
  EXPECT_EQ("{\"a\":1,\"b\":2,\"o\":{\"s\":\"x\"}}", buf.text());
  EXPECT_TRUE(buf.intact());

  Buf arr(32, "[1, 2]");
  // pos is the ']' at index 5, so pos - 5 is the '['; inserting there puts the item first, with a
  // comma after it.
  jsonz_addInt(arr.pos - 5, nullptr, 0);  // at the opening bracket of a non-empty array: first
  EXPECT_EQ("[0,1, 2]", arr.text());
  Buf empty(32, "[ ]");
  // An empty array takes no comma, and the space before the bracket is kept.
  jsonz_addBool(empty.b.data(), nullptr, 1);
  EXPECT_EQ("[true ]", empty.text());

  Buf tight(13, "{}");
  // 11 characters, a terminator and the marker fill all 13 bytes, so the next add is refused and
  // the text is left unchanged.
  EXPECT_NE(nullptr, jsonz_addNull(tight.pos, "ab"));  // {"ab":null} is 11 characters
  std::string before = tight.text();
  EXPECT_EQ(nullptr, jsonz_addInt(tight.pos, "c", 1));
  EXPECT_EQ(before, tight.text());
  EXPECT_TRUE(tight.intact());
}

TEST(JsonzWriter, EscapesAndNumbers) {
  Buf buf(256, "[]");
  char *p = buf.pos;
  p = jsonz_addString(p, nullptr, "t\tq\"b\\\x01\x7f\xc3\xa9");
  p = jsonz_addDouble(p, nullptr, 0.5);
  p = jsonz_addInt64(p, nullptr, INT64_MIN);
  p = jsonz_addUInt64(p, nullptr, UINT64_MAX);
  p = jsonz_addUInt32(p, nullptr, 4000000000u);
  // addGeneric writes a char as its number, so 'A' gives 65.
  p = jsonz::addGeneric(p, nullptr, 'A', jsonz::GrowSpec());
  // Encoded strings are taken as already escaped, so the two characters \n stay as they are.
  p = jsonz_addEncodedString(p, nullptr, "\\n");
  p = jsonz_addJSON(p, nullptr, "{\"k\":[]}");
  EXPECT_EQ("[\"t\\tq\\\"b\\\\\\u0001\\u007f\xc3\xa9\",0.5,-9223372036854775808,18446744073709551615,"
            "4000000000,65,\"\\n\",{\"k\":[]}]",
            buf.text());
  EXPECT_TRUE(jsonz_valid(buf.b.data(), nullptr));
  Buf name(64, "{}");
  // Names are escaped the same way as values.
  jsonz_addNull(name.pos, "a\tb\x01");
  EXPECT_EQ("{\"a\\tb\\u0001\":null}", name.text());
}

TEST(JsonzWriter, GenericAddsGrowAndNest) {
  struct Grower {
    std::vector<char> *mem;
    int grows = 0;
  };
  std::vector<char> mem(8);
  Grower g{&mem};
  char *p = jsonz_initBuffer(mem.data(), 8, "{}");
  jsonz::GrowSpec spec;
  spec.user = &g;
  // Called with the insert point when the buffer is full. It doubles the storage, then calls init
  // with null text so the text is kept and the marker moves to the new end. It returns the same
  // offset in the new storage, since resizing may move the data.
  spec.callback = [](char *pos, void *user) -> char * {
    Grower *gr = static_cast<Grower *>(user);
    size_t off = size_t(pos - gr->mem->data());
    gr->mem->resize(gr->mem->size() * 2);
    jsonz_initBuffer(gr->mem->data(), uint32_t(gr->mem->size()), nullptr);
    ++gr->grows;
    return gr->mem->data() + off;
  };
  // arrayBegin opens an array; later adds land inside it until arrayEnd closes it.
  p = jsonz::addGeneric(p, "list", jsonz::arrayBegin, spec);
  p = jsonz::addGeneric(p, nullptr, 1u, spec);
  p = jsonz::addGeneric(p, nullptr, std::string("two"), spec);
  p = jsonz::addGeneric(p, nullptr, jsonz::null, spec);
  p = jsonz::addGeneric(p, nullptr, jsonz::arrayEnd, spec);
  p = jsonz::addGeneric(p, "f", 1.25f, spec);
  p = jsonz::addGeneric(p, "l", -5L, spec);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ("{\"list\":[1,\"two\",null],\"f\":1.25,\"l\":-5}", std::string(mem.data()));
  // 8 bytes cannot hold the result, so the callback must have run at least once.
  EXPECT_GT(g.grows, 0);
  char fixed[8];
  char *q = jsonz_initBuffer(fixed, 8, "{}");
  // The default GrowSpec has no callback, so an add that does not fit returns null.
  EXPECT_EQ(nullptr, jsonz::addGeneric(q, "long-name", true, jsonz::GrowSpec()));  // no callback: no growth
}

TEST(JsonzWriter, RemoveItems) {
  Buf obj(64, "{\"a\":1, \"b\":[2,3],\"c\":\"x\"}");
  EXPECT_FALSE(jsonz_removeObjectItem(obj.b.data(), "zz"));
  // Removing the last member also removes the comma before it.
  EXPECT_TRUE(jsonz_removeObjectItem(obj.b.data(), "c"));  // the last: its leading comma goes
  EXPECT_EQ("{\"a\":1, \"b\":[2,3]}", obj.text());
  EXPECT_TRUE(obj.intact());
  // Removing the first member also removes the comma and space after it.
  EXPECT_TRUE(jsonz_removeObjectItem(obj.b.data(), "a"));
  EXPECT_EQ("{\"b\":[2,3]}", obj.text());
  EXPECT_TRUE(jsonz_removeObjectItem(obj.b.data(), "b"));
  EXPECT_EQ("{}", obj.text());
  EXPECT_TRUE(obj.intact());
  EXPECT_FALSE(jsonz_removeObjectItem(obj.b.data(), "b"));

  struct Case {
    const char *text;
    uint32_t index, count;
    bool ok;
    const char *result;
  } cases[] = {
      {"[1,2,3,4]", 1, 2, true, "[1,4]"},  {"[1,2,3,4]", 2, 2, true, "[1,2]"},
      {"[1,2,3,4]", 0, 4, true, "[]"},     {"[1,2,3,4]", 0, 1, true, "[2,3,4]"},
      {"[1,2,3,4]", 3, 2, false, "[1,2,3,4]"}, {"[1,2]", 0, 0, true, "[1,2]"},
      {"[]", 0, 1, false, "[]"},          {"{}", 0, 1, false, "{}"},
  };
  for (const Case &c : cases) {
    Buf a(32, c.text);
    EXPECT_EQ(c.ok, jsonz_removeArrayItems(a.b.data(), c.index, c.count)) << c.text << " " << c.index;
    EXPECT_EQ(c.result, a.text()) << c.text << " " << c.index;
    EXPECT_TRUE(a.intact());
  }
}

TEST(JsonzParser, ErrorTable) {
  struct Case {
    const char *text;
    int32_t type;   // 0: valid
    int position;   // of the error
  } cases[] = {
      {"[1,2,]", 8, 5},
      {"{\"a\" 1}", 5, 5},
      {"\"abc", 2, 4},
      {"[1 2]", 6, 3},
      {"1 x", 9, 2},
      {"", 2, 0},
      {"{", 3, 1},
      {"[", 4, 1},
      {"{\"a\":1", 3, 6},
      {"[1", 4, 2},
      {"{\"a\":1,}", 8, 7},
      {"{1:2}", 2, 1},
      {"\"a\\x\"", 7, 3},
      {"\"\\u12\"", 7, 5},
      {"\"a\nb\"", 2, 2},
      {"tru", 2, 0},
      {"1e", 2, 0},
      {" {\"k\" : [true, false, null, -1.5e+3, \"\\u00e9\"]} ", 0, 0},
      {"-", 0, 0},
      {"01.", 0, 0},
      {"1e+", 0, 0},
  };
  for (const Case &c : cases) {
    jsonz_Error e{};
    bool ok = jsonz_valid(c.text, &e);
    EXPECT_EQ(c.type == 0, ok) << c.text;
    if (c.type) {
      EXPECT_EQ(c.type, e.type) << c.text << " " << jsonz_getErrorTypeString(e.type);
      // The error position is a pointer into the text, so subtracting the start gives its offset.
      EXPECT_EQ(c.position, e.position - c.text) << c.text;
    }
  }
  // Type 9 has a name; 10 lies beyond the named kinds.
  EXPECT_STREQ("jsonz_errorTrailingChar", jsonz_getErrorTypeString(9));
  EXPECT_STREQ("unknown", jsonz_getErrorTypeString(10));
  jsonz_Error e{};
  // Null text reports error kind 1.
  EXPECT_FALSE(jsonz_valid(nullptr, &e));
  EXPECT_EQ(1, e.type);
}

// Hostile inputs under the sanitizers: truncations of a valid document at
// every length, deep nesting, huge numbers; nothing may read past the text.
TEST(JsonzParser, FuzzStyleTable) {
  const std::string doc =
      "{\"a\":[1,2.5e-3,-0,true,false,null,\"s\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\ud83d\\ude00\"],"
      "\"o\":{\"x\":{}},\"e\":[]}";
  ASSERT_TRUE(jsonz_valid(doc.c_str(), nullptr));
  for (size_t n = 0; n < doc.size(); ++n) {
    std::string cut = doc.substr(0, n);
    char *heap = strdup(cut.c_str());  // exact size, so ASan sees any overread
    EXPECT_FALSE(jsonz_valid(heap, nullptr)) << n;
    jsonz_ValueDesc d;
    // Results are not checked: these calls run only so that an overread of the truncated copy
    // would show up.
    jsonz_getValue(heap, &d);
    jsonz_getValueNoTraverse(heap, &d);
    jsonz_arraySize(heap);
    jsonz_objectItem(heap, "a");
    jsonz_endOfCompound(heap);
    free(heap);
  }
  // Deep nesting is refused at the depth limit, not by overflowing the stack.
  std::string deep(100000, '[');
  jsonz_Error e{};
  EXPECT_FALSE(jsonz_valid(deep.c_str(), &e));
  EXPECT_EQ(jsonz_errorValueExpected, e.type);
  // The error lands at offset jsonz_maxDepth, the first bracket past the limit, with kind "value
  // expected".
  EXPECT_EQ(jsonz_maxDepth, e.position - deep.c_str());
  // 100 levels must still pass, so the limit lies above 100.
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(jsonz_valid(ok.c_str(), nullptr));
  std::string objects;
  for (int i = 0; i < 2000; ++i) objects += "{\"k\":";
  EXPECT_FALSE(jsonz_valid(objects.c_str(), nullptr));

  std::string huge(5000, '9');
  // 5000 digits are valid JSON, but getInt cannot hold the value: it returns the default 7 and
  // leaves end null.
  EXPECT_TRUE(jsonz_valid(huge.c_str(), nullptr));
  const char *end = nullptr;
  EXPECT_EQ(7, jsonz_getInt(huge.c_str(), 7, &end));
  EXPECT_EQ(nullptr, end);
  // Values out of range for the type, or written with an exponent, give the default; getDouble
  // still reads 1e300.
  EXPECT_EQ(3, jsonz_getInt32("99999999999", 3, nullptr));
  EXPECT_EQ(3u, jsonz_getUInt64("99999999999999999999", 3, nullptr));
  EXPECT_EQ(3, jsonz_getInt("1e300", 3, nullptr));
  EXPECT_EQ(1e300, jsonz_getDouble("1e300", 0, nullptr));
  // Broken escapes, unfinished keys and values, invalid UTF-8 and a raw control byte, checked only
  // for overreads.
  const char *junk[] = {"\"\\", "\"\\u", "\"\\ud800\\u", "[\"\\", "{\"", "{\"a\"", "{\"a\":", "nul", "-", "[-]",
                        "\x80\xff", "\"\x01\""};
  for (const char *j : junk) {
    char *heap = strdup(j);
    jsonz_ValueDesc d;
    jsonz_getValue(heap, &d);
    jsonz_valid(heap, nullptr);
    jsonz_getString(heap, "dflt", nullptr, nullptr);
    free(heap);
  }
}

TEST(JsonzParser, GettersAndCasts) {
  EXPECT_EQ(8, jsonz_getInt32("010", 0, nullptr));  // "%i": a leading 0 reads octal
  EXPECT_EQ(10, jsonz_getInt("010", 0, nullptr));
  // -1 wraps to the largest 32-bit value.
  EXPECT_EQ(4294967295u, jsonz_getUInt32("-1", 0, nullptr));
  EXPECT_EQ(2, jsonz_getInt("2.9", 0, nullptr));
  EXPECT_EQ(-9223372036854775807LL - 1, jsonz_getInt64("-9223372036854775808", 0, nullptr));
  EXPECT_DOUBLE_EQ(-1500.0, jsonz_getDouble(" -1.5e3 ", 0, nullptr));
  // A quoted number is a string, not a number, so the default comes back.
  EXPECT_EQ(5, jsonz_getInt("\"5\"", 5, nullptr));
  EXPECT_EQ(9, jsonz_getInt("-", 9, nullptr));
  EXPECT_TRUE(jsonz_getBool(" true", false, nullptr));
  EXPECT_FALSE(jsonz_getBool("false", true, nullptr));
  EXPECT_TRUE(jsonz_getBool("1", true, nullptr));
  const char *end = nullptr;
  uint64_t len = 0;
  // The returned pointer is into the raw text: len 4 counts the escape as two characters, and end
  // points just past the closing quote.
  const char *s = jsonz_getString("\"a\\nb\" ,", "d", &len, &end);
  EXPECT_EQ(4u, len);
  EXPECT_EQ(0, strncmp(s, "a\\nb", 4));
  ASSERT_NE(nullptr, end);
  EXPECT_EQ(" ,", std::string(end));
  // A value that is not a string gives the default, len set to its length, and a null end.
  EXPECT_STREQ("d", jsonz_getString("7", "d", &len, &end));
  EXPECT_EQ(1u, len);
  EXPECT_EQ(nullptr, end);
  EXPECT_EQ(nullptr, jsonz_getString(nullptr, nullptr, &len, nullptr));
  EXPECT_EQ(0u, len);
}

TEST(JsonzParser, DecodingStrings) {
  struct Case {
    const char *raw;
    const char *decoded;  // null: a bad escape
  } cases[] = {
      {"\\u00e9", "\xc3\xa9"},
      {"a\\u0041\\n", "aA\n"},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"\\u20ac", "\xe2\x82\xac"},
      {"\\u12", nullptr},
      {"\\ud83d", nullptr},
      {"\\ud83dx", nullptr},
      {"\\ud800\\ub400", nullptr},  // pairs to 0xD800, still a surrogate
      {"\\q", nullptr},
      {"\\", nullptr},
      {"\\\"\\/\\\\\\b\\f\\r\\t", "\"/\\\b\f\r\t"},
  };
  for (const Case &c : cases) {
    char out[32];
    // Writes the decoded UTF-8 into out with a terminator and returns a pointer to that
    // terminator, or null on a bad escape.
    char *end = jsonz_decodeString(c.raw, strlen(c.raw), out);
    if (c.decoded) {
      ASSERT_NE(nullptr, end) << c.raw;
      EXPECT_STREQ(c.decoded, out) << c.raw;
      EXPECT_EQ(out + strlen(c.decoded), end);
    } else {
      EXPECT_EQ(nullptr, end) << c.raw;
    }
  }
  // Compares decoded text with a raw key that holds escapes; 13 is the raw key's length.
  EXPECT_TRUE(jsonz_internal_keycmp("\xc3\xa9t\xc3\xa9", "\\u00e9t\\u00e9", 13));
  EXPECT_FALSE(jsonz_internal_keycmp("ab", "abc", 3));
  // A first string longer than the key does not match, so a mere prefix is not enough.
  EXPECT_FALSE(jsonz_internal_keycmp("abc", "ab", 2));
}

TEST(JsonzParser, IteratingObjectsAndArrays) {
  const char *obj = " { \"a\" : 1 , \"b\\u0041\":[1,[2,3],{}], \"c\":\"x\" } ";
  std::vector<std::string> keys;
  bool has = false;
  jsonz_StringDesc key;
  // getValue returns the end of the previous value, which is where the next item is searched from.
  for (const char *v = jsonz_firstObjectItem2(obj, &key, &has); v && has;
       v = jsonz_nextObjectItem2(jsonz_getValue(v, nullptr), &key, &has))
    keys.emplace_back(key.start, key.length);
  // Keys come back raw with their escapes, yet objectItem below matches "bA" by decoding them.
  EXPECT_EQ((std::vector<std::string>{"a", "b\\u0041", "c"}), keys);
  const char *b = jsonz_objectItem(obj, "bA");
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(3u, jsonz_arraySize(b));
  EXPECT_EQ(2, jsonz_getInt(jsonz_arrayItem(jsonz_arrayItem(b, 1), 0), 0, nullptr));
  EXPECT_EQ(nullptr, jsonz_arrayItem(b, 3));
  EXPECT_EQ(nullptr, jsonz_objectItem(obj, "zz"));
  EXPECT_EQ(0u, jsonz_arraySize("[]"));
  EXPECT_EQ(0u, jsonz_arraySize("{}"));
  EXPECT_EQ(0u, jsonz_arraySize("[1,"));
  // An empty object gives has false and returns the point just past its closing brace.
  const char *endBrace = jsonz_firstObjectItem2("{ }x", &key, &has);
  EXPECT_FALSE(has);
  EXPECT_EQ('x', *endBrace);
  EXPECT_EQ(nullptr, jsonz_firstObjectItem("{}", &key));
  const char *text = "[ 7 ]";
  // Points at the closing bracket, at offset 4.
  EXPECT_EQ(text + 4, jsonz_endOfCompound(text));
  EXPECT_EQ(nullptr, jsonz_endOfCompound("[1,"));
  jsonz_ValueDesc d;
  // The start is returned without scanning the array.
  EXPECT_EQ(text, jsonz_getValueNoTraverse(text, &d));
  EXPECT_EQ(jsonz_typeArray, d.type);
  EXPECT_EQ(nullptr, jsonz_getValue("[1 2]", &d));
  EXPECT_EQ(jsonz_typeError, d.type);
  // On error, length holds 6, the same kind the error table gives for this text.
  EXPECT_EQ(6u, d.length);
}

// What the writer produces is JSON to another reader: Python's json module
// loads it and gives back the values written.
TEST(JsonzWriter, OutputIsAcceptedByPython) {
  std::vector<char> mem(4096);
  char *p = jsonz_initBuffer(mem.data(), uint32_t(mem.size()), "{}");
  p = jsonz_addString(p, "s", "tab\tquote\"back\\ctl\x01\x1f del\x7f \xc3\xa9");
  p = jsonz_addString(p, "na\"me\n", "v");
  p = jsonz_addDouble(p, "d", -1.5e-300);
  p = jsonz_addDouble(p, "half", 0.5);
  p = jsonz_addInt64(p, "i", INT64_MIN);
  p = jsonz_addUInt64(p, "u", UINT64_MAX);
  p = jsonz_addBool(p, "t", 1);
  p = jsonz_addNull(p, "n");
  char *arr = jsonz_addArray(p, "a");
  // addArray returns the parent's insert point; one byte back is the new array's ']', and q - 1 is
  // in the same way the new object's '}'.
  char *q = jsonz_addObject(arr - 1, nullptr);
  jsonz_addArray(q - 1, "empty");
  ASSERT_NE(nullptr, arr);
  std::string doc = mem.data();
  // Any failed assertion makes Python exit nonzero; "ok" is printed only when all of them pass.
  std::string cmd = "python3 -c 'import json,sys; d=json.load(sys.stdin); "
                    "assert d[\"s\"]==\"tab\\tquote\\\"back\\\\ctl\\x01\\x1f del\\x7f \\u00e9\", d; "
                    "assert d[\"na\\\"me\\n\"]==\"v\"; assert d[\"i\"]==-2**63 and d[\"u\"]==2**64-1; "
                    "assert d[\"half\"]==0.5 and d[\"t\"] is True and d[\"n\"] is None; "
                    "assert d[\"a\"]==[{\"empty\":[]}]; print(\"ok\")'";
  FILE *py = popen(cmd.c_str(), "w");
  ASSERT_NE(nullptr, py);
  fputs(doc.c_str(), py);
  // pclose gives the exit status, so 0 means Python parsed the text from stdin and every assertion
  // held.
  EXPECT_EQ(0, pclose(py)) << doc;
}
