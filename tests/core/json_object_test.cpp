#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json_object.h"

using namespace zorulua;

namespace {

// Uses EXPECT_TRUE because ASSERT_TRUE only works in functions returning void. A text that does
// not parse therefore fails the test but still returns a document, holding null.
JsonObject Parsed(const std::string& text) {
  JsonObject j;
  EXPECT_TRUE(j.Parse(text)) << text;
  return j;
}

}  // namespace

TEST(JsonObject, FreshAndClearedHoldTheEmptyObject) {
  JsonObject j;
  EXPECT_EQ(j.ToText(), "{}");
  EXPECT_TRUE(j.Parse("{}"));
  EXPECT_EQ(j.ToText(), "{}");
  // The failed parse comes first so that Clear has a null document to replace, not one that is
  // already empty.
  EXPECT_FALSE(j.Parse("abc"));
  j.Clear();
  EXPECT_EQ(j.ToText(), "{}");
}

TEST(JsonObject, ParseAcceptsRfc8259Only) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"{}", true},
      {" \t\r\n{\"a\":1} \n", true},
      {"[]", true},
      {"0", true},
      {"-0.5e3", true},
      {"\"text\"", true},
      {"false", true},  // a value, though a false one
      {"true", true},
      {"null", false},  // parses, but null counts as no document
      {"", false},
      {"   ", false},
      {"abc", false},
      {"<html><body>502 Bad Gateway</body></html>", false},
      {"{\"a\":1} x", false},  // trailing text
      {"{\"a\":1}{}", false},  // two values
      {"{\"a\":1,}", false},   // trailing comma
      {"[1,]", false},
      {"{'a':1}", false},  // single quotes
      {"{a:1}", false},    // bare names
      {"{\"a\":1 /*c*/}", false},
      {"// c\n{}", false},
      {"NaN", false},
      {"[Infinity]", false},
      {"[01]", false},
      {"[+1]", false},
      {"[.5]", false},
      {"[1.]", false},
      {"[0x10]", false},
      {"\"a\tb\"", false},  // raw control character in a string
      {"\"\\x41\"", false},
      {"{\"a\":1", false},  // truncated
      {"[1,2", false},
      {"\"abc", false},
  };
  for (const auto& c : cases) {
    JsonObject j;
    EXPECT_EQ(j.Parse(c.text), c.ok) << c.text;
    // The "null" row comes through here as well: a document of null and one that failed to parse
    // look the same to a caller, with the same false result, the same text and no members.
    if (!c.ok) {
      EXPECT_EQ(j.ToText(), "null") << c.text;
      EXPECT_EQ(j.GetText("code"), "") << c.text;
      EXPECT_FALSE(j.HasKey("code")) << c.text;
    }
  }
  JsonObject z;  // text after a zero byte is still text
  // The explicit length of 3 keeps the zero byte; built from the bare literal, the string would
  // end before it and parse as {}.
  EXPECT_FALSE(z.Parse(std::string("{}\0", 3)));
}

TEST(JsonObject, FailedParseLeavesNullThatWritesCannotReach) {
  JsonObject j;
  EXPECT_FALSE(j.Parse("<html>"));
  j.SetText("code", "1");  // a member of null: refused, document unchanged
  EXPECT_EQ(j.ToText(), "null");
  EXPECT_EQ(j.GetText("code"), "");
  EXPECT_EQ(j.ValueType(), JsonValueKind::kNull);
  // Clear puts {} in place of the null, so the very SetText that was refused above now takes
  // effect.
  j.Clear();
  j.SetText("code", "1");
  EXPECT_EQ(j.ToText(), "{\"code\":\"1\"}");
}

TEST(JsonObject, DuplicateNamesKeepTheLastValueInTheFirstPlace) {
  JsonObject j = Parsed("{\"a\":1,\"b\":2,\"a\":3}");
  // The 3 replaces the 1 where "a" first stood, so "a" still comes before "b".
  EXPECT_EQ(j.ToText(), "{\"a\":3,\"b\":2}");
  EXPECT_EQ(j.GetText("a"), "3");
}

TEST(JsonObject, RequestBodyKeepsMembersInFirstSetOrder) {
  JsonObject j;
  ASSERT_TRUE(j.Parse("{}"));
  j.SetText("filename", "Zoru_test.lua");
  j.SetText("data", "LS0gaGVsbG8KcHJpbnQoMSk=");
  EXPECT_EQ(j.ToText(), "{\"filename\":\"Zoru_test.lua\",\"data\":\"LS0gaGVsbG8KcHJpbnQoMSk=\"}");
  j.SetText("filename", "b.lua");  // a second write keeps the member's place
  // "a" goes last although it sorts first: order follows insertion, not the alphabet.
  j.SetText("a", "x");
  EXPECT_EQ(j.ToText(),
            "{\"filename\":\"b.lua\",\"data\":\"LS0gaGVsbG8KcHJpbnQoMSk=\",\"a\":\"x\"}");
}

TEST(JsonObject, PlainValuesAreStoredAsTheyAre) {
  // Quotes, backslashes and script text are data; nothing is evaluated.
  const std::string values[] = {"it's",       "a\\b", "line\nbreak", "'); alert(1); ('",
                                "\"quoted\"", "1+1",  "{\"a\":1}",   ""};
  for (const auto& v : values) {
    JsonObject j;
    // Without the third argument the value is stored as a string, so {"a":1} comes back as that
    // text and not as an object.
    j.SetText("k", v);
    EXPECT_EQ(j.GetText("k"), v);
    // Parsing the output again shows that the escapes written by ToText give back the same value.
    JsonObject back;
    ASSERT_TRUE(back.Parse(j.ToText())) << j.ToText();
    EXPECT_EQ(back.GetText("k"), v);
  }
}

TEST(JsonObject, StringEscapes) {
  struct Case {
    std::string value, json;
  };
  const Case cases[] = {
      {"\b\t\n\f\r\"\\", "\"\\b\\t\\n\\f\\r\\\"\\\\\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\\u007f\""},
      {"\xC2\x80\xC2\x9F", "\"\\u0080\\u009f\""},  // U+0080, U+009F
      {"\xC2\xA0", "\"\xC2\xA0\""},                // U+00A0 stays raw
      {"\xC2\xAD", "\"\\u00ad\""},                 // soft hyphen
      {"\xD8\x80\xD8\x84\xD8\x85", "\"\\u0600\\u0604\xD8\x85\""},
      {"\xDC\x8F", "\"\\u070f\""},
      {"\xE1\x9E\xB4\xE1\x9E\xB5", "\"\\u17b4\\u17b5\""},
      {"\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8F\xE2\x80\x90",
       "\"\xE2\x80\x8B\\u200c\\u200f\xE2\x80\x90\""},
      {"\xE2\x80\xA8\xE2\x80\xAF\xE2\x80\xB0", "\"\\u2028\\u202f\xE2\x80\xB0\""},
      {"\xE2\x81\xA0\xE2\x81\xAF", "\"\\u2060\\u206f\""},
      {"\xEF\xBB\xBF", "\"\\ufeff\""},
      {"\xEF\xBF\xAF\xEF\xBF\xB0\xEF\xBF\xBD\xEF\xBF\xBF", "\"\xEF\xBF\xAF\\ufff0\\ufffd\\uffff\""},
      {"/", "\"/\""},
      {"中文 \xF0\x9F\x98\x80", "\"中文 \xF0\x9F\x98\x80\""},  // raw UTF-8, non-BMP too
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},  // stored junk byte
  };
  for (const auto& c : cases) {
    JsonObject j;
    j.SetRoot(c.value);
    EXPECT_EQ(j.ToText(), c.json) << c.json;
  }
  // Member names take the same escapes.
  JsonObject j;
  // The quoted bracket form is what lets a name contain a double quote; the brackets and single
  // quotes are not part of the name.
  j.SetText("['a\"b']", "1");
  EXPECT_EQ(j.ToText(), "{\"a\\\"b\":\"1\"}");
}

TEST(JsonObject, NumbersReadInJavaScriptForm) {
  struct Case {
    double value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The switch to exponent form lies between 1e20 and 1e21 for large values and between 1e-6 and
  // 1e-7 for small ones. The digits are the shortest that read back as the same double, padded
  // with zeros if needed. 9007199254740993 is 2^53 + 1, which no double can hold, so the literal
  // is already ...992 before it is stored.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.5, "0.5"},
      {-1.25, "-1.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100, "100"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e300, "1e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-2.5e-7, "-2.5e-7"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
      {std::nan(""), "NaN"},
      {inf, "Infinity"},
      {-inf, "-Infinity"},
  };
  for (const auto& c : cases) {
    JsonObject j;
    j.SetNumber("n", c.value);
    EXPECT_EQ(j.GetText("n"), c.text);
    // JSON text: the same digits, non-finite as null.
    const std::string json = std::isfinite(c.value) ? c.text : "null";
    EXPECT_EQ(j.ToText(), "{\"n\":" + json + "}");
    if (std::isfinite(c.value)) {
      // Compared exactly, so no digits may be lost on the way. The sign of -0.0 is not checked
      // here, since -0.0 equals 0.
      EXPECT_EQ(j.GetNumber("n"), c.value);
    }
  }
}

TEST(JsonObject, ParsedNumbersAreDoubles) {
  struct Case {
    const char* json;
    const char* text;
  };
  // Integers get no 64-bit path of their own: 12345678901234567890 is rounded to a double and
  // printed with 17 significant digits and zeros after them. -9223372036854775809, one below the
  // smallest int64, is rounded the same way and does not wrap.
  const Case cases[] = {
      {"[12345678901234567890]", "12345678901234567000"},
      {"[-0]", "0"},
      {"[1E2]", "100"},
      {"[1.0]", "1"},
      {"[0.000001000]", "0.000001"},
      {"[-9223372036854775809]", "-9223372036854776000"},
  };
  for (const auto& c : cases) {
    JsonObject j = Parsed(c.json);
    EXPECT_EQ(j.GetText("[0]"), c.text) << c.json;
    EXPECT_EQ(j.ToText(), std::string("[") + c.text + "]") << c.json;
  }
}

TEST(JsonObject, GetTextReadsAsJavaScriptText) {
  JsonObject j = Parsed(
      "{\"code\":0,\"s\":\"0\",\"t\":true,\"f\":false,\"n\":null,\"e\":\"\","
      "\"o\":{\"a\":{\"b\":\"deep\"}},\"arr\":[1,\"x\",null,[2,3],{\"k\":1},true],"
      "\"中文\":\"值\"}");
  struct Case {
    const char* path;
    const char* text;
    const char* json;
  };
  // As plain text, null, a missing member and a path that is not a member expression all read as
  // "". The JSON column separates null, which gives "null", from the rest, which still give "".
  // Arrays are joined with commas, nested ones flattened and null left blank, so
  // [1,"x",null,[2,3]] would read 1,x,,2,3.
  const Case cases[] = {
      {"code", "0", "0"},
      {"s", "0", "\"0\""},
      {"t", "true", "true"},
      {"f", "false", "false"},
      {"n", "", "null"},
      {"e", "", "\"\""},
      {"missing", "", ""},
      {"o", "[object Object]", "{\"a\":{\"b\":\"deep\"}}"},
      {"o.a.b", "deep", "\"deep\""},
      {"o.a.missing", "", ""},
      {"o.missing.b", "", ""},  // a member of undefined
      {"n.x", "", ""},          // a member of null
      {"code.x", "", ""},
      {"arr", "1,x,,2,3,[object Object],true", "[1,\"x\",null,[2,3],{\"k\":1},true]"},
      {"arr[1]", "x", "\"x\""},
      {"arr[3][1]", "3", "3"},
      {"arr[4].k", "1", "1"},
      {"arr[9]", "", ""},
      {"arr.length", "6", "6"},
      {"s.length", "1", "1"},
      {"arr['1']", "x", "\"x\""},
      {"o['a'].b", "deep", "\"deep\""},
      {"中文", "值", "\"值\""},
      {"", "[object Object]", ""},  // the document itself
      {"a..b", "", ""},             // not a member expression
      {"o.", "", ""},
      {"arr[", "", ""},
      {"arr[x]", "", ""},
      {"1a", "", ""},
      {"a b", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(j.GetText(c.path), c.text) << c.path;
    // The empty path is checked as plain text only; its JSON column is left blank and is not an
    // expected value.
    if (*c.path) {
      EXPECT_EQ(j.GetText(c.path, true), c.json) << c.path;
    }
  }
}

TEST(JsonObject, CodeReadsTheSameAsNumberOrText) {
  // A number 0 and a string "0" give the same text, so a caller needs one comparison, and an
  // absent code gives "" and cannot pass for 0.
  EXPECT_EQ(Parsed("{\"code\":0}").GetText("code"), "0");
  EXPECT_EQ(Parsed("{\"code\":\"0\"}").GetText("code"), "0");
  EXPECT_EQ(Parsed("{}").GetText("code"), "");
  EXPECT_EQ(Parsed("{\"code\":1,\"message\":\"操作超时\"}").GetText("message"), "操作超时");
}

TEST(JsonObject, PathsStartingWithABracketIndexTheDocument) {
  JsonObject j = Parsed("[5,6]");
  EXPECT_EQ(j.GetText("[1]"), "6");
  EXPECT_EQ(j.GetText("[0]"), "5");
  EXPECT_EQ(j.GetText("[2]"), "");
  // A negative index reads nothing here, although RemoveArrayItem counts it from the end.
  EXPECT_EQ(j.GetText("[-1]"), "");
  JsonObject k = Parsed("[{\"name\":\"a\",\"ip\":\"10.0.0.2\"},{\"name\":\"b\"}]");
  EXPECT_EQ(k.GetText("[0].name"), "a");
  EXPECT_EQ(k.GetText("[1].name"), "b");
  EXPECT_EQ(k.GetText("[0].ip"), "10.0.0.2");
}

TEST(JsonObject, InvalidUtf8InAReplyIsReplacedNotRejected) {
  JsonObject j;
  // The two bytes of the cut character become a single mark, and the closing quote after them is
  // not swallowed, so the next member still reads.
  ASSERT_TRUE(j.Parse("{\"devname\":\"ab\xE4\xB8\",\"ip\":\"1.2.3.4\"}"));  // truncated 中
  EXPECT_EQ(j.GetText("devname"), "ab\xEF\xBF\xBD");
  EXPECT_EQ(j.GetText("ip"), "1.2.3.4");
  ASSERT_TRUE(j.Parse("[\"\xC0\xAF\",\"\xED\xA0\x80\",\"\xFF\"]"));  // overlong, surrogate, junk
  EXPECT_EQ(j.GetText("[2]"), "\xEF\xBF\xBD");
  // Three elements show that none of the bad sequences consumed a quote or comma.
  EXPECT_EQ(j.ArrayLength(), 3);
  // Half a surrogate pair in an escape: replaced the same way; whole pairs stay.
  ASSERT_TRUE(
      j.Parse("[\"a\\ud800\",\"\\udc00b\",\"\\ud83d\\ude00\",\"\\\\ud800\",\"\\ud800\\n\"]"));
  // A lone half, high or low, becomes one mark and the text beside it stays. A high half followed
  // by a low one joins into one four-byte character, while one followed by \n is replaced and the
  // line break kept.
  EXPECT_EQ(j.GetText("[0]"), "a\xEF\xBF\xBD");
  EXPECT_EQ(j.GetText("[1]"),
            "\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(j.GetText("[2]"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(j.GetText("[3]"), "\\ud800");  // an escaped backslash, then text
  EXPECT_EQ(j.GetText("[4]"), "\xEF\xBF\xBD\n");
  EXPECT_FALSE(j.Parse("{\"a\":1}\xFF"));  // outside a string it is still not JSON
  EXPECT_FALSE(j.Parse("\xE4\xB8"));
}

TEST(JsonObject, DeepNestingIsRefusedNotACrash) {
  JsonObject j;
  EXPECT_FALSE(j.Parse(std::string(100000, '[')));
  // Balanced and otherwise valid, so depth alone is the reason for refusal.
  EXPECT_FALSE(j.Parse(std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_EQ(j.ToText(), "null");
  std::string nested;
  for (int i = 0; i < 200; ++i) nested += "{\"a\":";
  nested += "1" + std::string(200, '}');
  ASSERT_TRUE(j.Parse(nested));
  EXPECT_EQ(j.ToText(), nested);
  j.SetText("a", std::string(100000, '['), true);  // an expression gets the same guard
  EXPECT_EQ(j.ToText(), nested);

  const auto brackets = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The bound is inclusive: exactly kMaxJsonDepth levels parse and one more does not.
  EXPECT_TRUE(j.Parse(brackets(kMaxJsonDepth)));
  EXPECT_EQ(j.ToText(), brackets(kMaxJsonDepth));
  EXPECT_FALSE(j.Parse(brackets(kMaxJsonDepth + 1)));
  // The outer bracket makes this one level too deep. A scan that counted the ]]] inside the string
  // as closing brackets would come out three too low and let it through.
  EXPECT_FALSE(j.Parse("[\"]]]\"," + brackets(kMaxJsonDepth) + "]"));
  EXPECT_TRUE(j.Parse("[\"[[[\"," + brackets(kMaxJsonDepth - 1) + "]"));  // strings do not nest

  // Two documents each within the bound cannot be stacked into one beyond it, whichever way
  // the value goes in.
  std::string path = "a";
  std::string chain = "1";
  // The path ends up with 300 names and the chain with 300 objects, so the path points at the
  // innermost 1. Putting the chain there would nest 600 levels, which is refused, while [[1]]
  // makes 302 and is taken.
  for (int i = 1; i < 300; ++i) path += ".a";
  for (int i = 0; i < 300; ++i) chain = "{\"a\":" + chain + "}";
  JsonObject stacked;
  ASSERT_TRUE(stacked.Parse(chain));
  const std::string before = stacked.ToText();
  stacked.SetJson(path, chain);
  stacked.SetText(path, chain, true);
  // The refusal also leaves the target alone: the 1 is not turned into an array before the value
  // is rejected.
  stacked.ArrayPush(chain, path, true);
  EXPECT_EQ(stacked.ToText(), before);
  stacked.SetJson(path, "[[1]]");  // shallow enough: taken
  EXPECT_NE(stacked.ToText(), before);
}

TEST(JsonObject, ExpressionsAreJsonTextNeverScript) {
  struct Case {
    const char* expression;
    const char* after;  // ToText after SetText("v", expression, true) on {"x":1}
  };
  // "this.x=2" would show itself as a changed x if anything were evaluated. Refused expressions do
  // not create "v" at all, not even as null.
  const Case cases[] = {
      {"{\"a\":[1,2]}", "{\"x\":1,\"v\":{\"a\":[1,2]}}"},
      {"[1,\"b\"]", "{\"x\":1,\"v\":[1,\"b\"]}"},
      {"5", "{\"x\":1,\"v\":5}"},
      {"true", "{\"x\":1,\"v\":true}"},
      {"null", "{\"x\":1,\"v\":null}"},
      {"\"s\"", "{\"x\":1,\"v\":\"s\"}"},
      {"", "{\"x\":1,\"v\":{}}"},  // an empty expression is the empty object
      {"1+1", "{\"x\":1}"},        // not JSON: unchanged
      {"this.x=2", "{\"x\":1}"},
      {"new Array()", "{\"x\":1}"},
      {"(function(){return 1})()", "{\"x\":1}"},
      {"{a:1}", "{\"x\":1}"},
  };
  for (const auto& c : cases) {
    JsonObject j = Parsed("{\"x\":1}");
    j.SetText("v", c.expression, true);
    EXPECT_EQ(j.ToText(), c.after) << c.expression;
  }
}

TEST(JsonObject, WritesFollowJavaScriptAssignment) {
  struct Case {
    const char* doc;
    const char* key;
    const char* after;
  };
  // A missing or null parent is not created on the way, so "a.b" on {} changes nothing. Writing
  // a[2] to a one-element array fills index 1 with null. On an object, [0] names the member "0". A
  // name such as a-b, which is no bare identifier, has to be written as ['a-b'].
  const Case cases[] = {
      {"{\"a\":{}}", "a.b", "{\"a\":{\"b\":\"v\"}}"},
      {"{}", "a.b", "{}"},                      // a member of undefined: refused
      {"{\"a\":null}", "a.b", "{\"a\":null}"},  // a member of null: refused
      {"{\"a\":5}", "a.b", "{\"a\":5}"},        // a member of a number: lost
      {"{\"a\":\"s\"}", "a.b", "{\"a\":\"s\"}"},
      {"{\"a\":[1]}", "a[0]", "{\"a\":[\"v\"]}"},
      {"{\"a\":[1]}", "a[2]", "{\"a\":[1,null,\"v\"]}"},  // a hole reads as null
      {"{\"a\":[1]}", "a.x", "{\"a\":[1]}"},              // names on arrays do not show
      {"[1,2]", "[1]", "[1,\"v\"]"},
      {"{}", "[0]", "{\"0\":\"v\"}"},
      {"{}", "", "{}"},     // no member named
      {"{}", "a-b", "{}"},  // not a member expression
      {"{}", "['a-b']", "{\"a-b\":\"v\"}"},
      {"{}", "设备", "{\"设备\":\"v\"}"},
  };
  for (const auto& c : cases) {
    JsonObject j = Parsed(c.doc);
    j.SetText(c.key, "v");
    EXPECT_EQ(j.ToText(), c.after) << c.doc << " " << c.key;
  }
  JsonObject far = Parsed("[]");
  far.SetArrayItem(2000000000, "x");  // would be a sparse array; a dense one this big is not built
  EXPECT_EQ(far.ArrayLength(), 0);
}

TEST(JsonObject, SetJsonAndNumbers) {
  JsonObject j;
  j.SetJson("a", "{\"b\":[true]}");
  j.SetNumber("n", 2.5);
  // Text that does not parse creates no member, so "bad" is absent from the output.
  j.SetJson("bad", "{");
  EXPECT_EQ(j.ToText(), "{\"a\":{\"b\":[true]},\"n\":2.5}");
  EXPECT_EQ(j.GetJson("a"), "{\"b\":[true]}");
  EXPECT_EQ(j.GetJson("a.b"), "[true]");
  EXPECT_EQ(j.GetJson("missing"), "");
  // Differs from SetText, where an empty expression stores {} instead of removing the member.
  j.SetJson("n", "");  // nothing to evaluate: the member is undefined, so it is gone
  EXPECT_EQ(j.ToText(), "{\"a\":{\"b\":[true]}}");

  JsonObject k = Parsed(
      "{\"i\":7,\"s\":\" 12.5 "
      "\",\"w\":\"abc\",\"p\":\"+2e1\",\"d\":\".5\",\"t\":true,\"o\":{},\"z\":null}");
  struct Case {
    const char* key;
    double number;
  };
  // Strings are converted more loosely than Parse allows: spaces around the number, a leading plus
  // and a leading point are accepted, so "+2e1" gives 20 and ".5" gives 0.5. Whatever has no
  // number gives 0 and not NaN, so a result of 0 does not tell a real zero from "abc", null or a
  // missing member.
  const Case cases[] = {{"i", 7}, {"s", 12.5}, {"w", 0}, {"p", 20},      {"d", 0.5},
                        {"t", 1}, {"o", 0},    {"z", 0}, {"missing", 0}, {"o.x.y", 0}};
  for (const auto& c : cases) EXPECT_EQ(k.GetNumber(c.key), c.number) << c.key;
}

TEST(JsonObject, ArraysPushReadRemove) {
  JsonObject j;
  j.Reset(JsonValueKind::kArray);
  EXPECT_EQ(j.ToText(), "[]");
  j.ArrayPush("a");
  // The empty path means the document itself; the third argument makes the text parse as JSON, so
  // an object is pushed and not a string.
  j.ArrayPush("{\"k\":1}", "", true);
  j.ArrayPush("1+1", "", true);  // not JSON: nothing pushed
  j.ArrayPush("", "", true);     // push(): nothing pushed
  EXPECT_EQ(j.ToText(), "[\"a\",{\"k\":1}]");
  EXPECT_EQ(j.ArrayLength(), 2);
  EXPECT_EQ(j.GetArrayText(0), "a");
  EXPECT_EQ(j.GetArrayText(1), "[object Object]");
  EXPECT_EQ(j.GetArrayText(1, "", true), "{\"k\":1}");
  EXPECT_EQ(j.GetArrayText(5), "");
  EXPECT_EQ(j.GetArrayText(-1), "");
  EXPECT_EQ(j.GetArrayObject(1).ToText(), "{\"k\":1}");
  // An index past the end gives an object holding null, not the empty object a new JsonObject
  // holds.
  EXPECT_EQ(j.GetArrayObject(9).ToText(), "null");
  j.SetArrayItem(0, "b");
  j.SetArrayItem(1, "[2]", true);
  j.SetArrayItem(1, "oops", true);  // not JSON: unchanged
  EXPECT_EQ(j.ToText(), "[\"b\",[2]]");
  EXPECT_EQ(j.ArrayLength("[1]"), 1);
  EXPECT_EQ(j.GetArrayText(0, "[1]"), "2");

  // A target that is not an array becomes one first.
  JsonObject o = Parsed("{\"list\":\"x\",\"keep\":1}");
  // The string "x" is dropped, not kept as the first element.
  o.ArrayPush("v", "list");
  o.ArrayPush("w", "fresh");
  o.ArrayPush("z", "missing.deeper");  // a member of undefined: refused
  EXPECT_EQ(o.ToText(), "{\"list\":[\"v\"],\"keep\":1,\"fresh\":[\"w\"]}");
  // With no path the whole document is the target, and since it is an object it is replaced by an
  // array: "list", "keep" and "fresh" are all lost.
  o.ArrayPush("r");  // the document itself
  EXPECT_EQ(o.ToText(), "[\"r\"]");

  struct Case {
    int index;
    const char* after;
  };
  // Works like splice with a count of one. -1 removes the last element, -9 reaches before the
  // start and is held at index 0, and 4 is past the end, so nothing goes.
  const Case removes[] = {
      {0, "[2,3,4]"}, {3, "[1,2,3]"}, {4, "[1,2,3,4]"}, {-1, "[1,2,3]"}, {-9, "[2,3,4]"}};
  for (const auto& c : removes) {
    JsonObject r = Parsed("[1,2,3,4]");
    r.RemoveArrayItem(c.index);
    EXPECT_EQ(r.ToText(), c.after) << c.index;
  }
  JsonObject notArray = Parsed("{\"a\":1}");
  notArray.RemoveArrayItem(0);
  EXPECT_EQ(notArray.ToText(), "{\"a\":1}");
}

TEST(JsonObject, LengthOfThingsThatAreNotArrays) {
  JsonObject j = Parsed("{\"s\":\"ab中\xF0\x9F\x98\x80\",\"o\":{\"length\":3},\"n\":5,\"e\":{}}");
  // a, b and 中 take one unit each and the emoji, a surrogate pair, takes two: 3 + 2 = 5.
  EXPECT_EQ(j.ArrayLength("s"), 5);  // UTF-16 units, as the engine counts
  // An object has no length of its own, so its "length" member is read like any other; without one
  // the result is 0.
  EXPECT_EQ(j.ArrayLength("o"), 3);
  EXPECT_EQ(j.ArrayLength("n"), 0);
  EXPECT_EQ(j.ArrayLength("e"), 0);
  EXPECT_EQ(j.ArrayLength("missing"), 0);
  EXPECT_EQ(j.ArrayLength(), 0);
}

TEST(JsonObject, ResetAndSetRoot) {
  struct Case {
    JsonValueKind kind;
    const char* after;
  };
  // Only three kinds have an effect: kNull and kObject both give {}, so Reset cannot produce a
  // null document, and kArray gives []. The other kinds leave the document as it was.
  const Case cases[] = {{JsonValueKind::kNull, "{}"},    {JsonValueKind::kObject, "{}"},
                        {JsonValueKind::kArray, "[]"},   {JsonValueKind::kNumber, "[1]"},
                        {JsonValueKind::kString, "[1]"}, {JsonValueKind::kOther, "[1]"}};
  for (const auto& c : cases) {
    JsonObject j = Parsed("[1]");
    j.Reset(c.kind);
    EXPECT_EQ(j.ToText(), c.after) << static_cast<int>(c.kind);
  }
  JsonObject j;
  j.SetRoot("text");
  EXPECT_EQ(j.ToText(), "\"text\"");
  EXPECT_EQ(j.GetText(""), "text");
  j.SetRoot("[1,2]", true);
  EXPECT_EQ(j.ToText(), "[1,2]");
  j.SetRoot("", true);  // no expression: unchanged
  j.SetRoot("x", true);
  EXPECT_EQ(j.ToText(), "[1,2]");
  // A null expression is accepted as the new root, although Parse returns false for the same text.
  j.SetRoot("null", true);
  EXPECT_EQ(j.ToText(), "null");
}

TEST(JsonObject, HasKeyAndValueType) {
  JsonObject j =
      Parsed("{\"s\":\"\",\"z\":0,\"f\":false,\"n\":null,\"o\":{\"a\":[1]},\"arr\":[],\"t\":true}");
  struct Case {
    const char* path;
    bool has;
    JsonValueKind type;
  };
  // HasKey asks for a value that is neither null nor missing, so "", 0 and false count as present
  // while "n" does not. ValueType gives kNull for a missing member but kOther when the path cannot
  // be evaluated; booleans are kOther too, so that kind alone does not signal an error.
  const Case cases[] = {
      {"s", true, JsonValueKind::kString},
      {"z", true, JsonValueKind::kNumber},
      {"f", true, JsonValueKind::kOther},
      {"t", true, JsonValueKind::kOther},
      {"n", false, JsonValueKind::kNull},
      {"missing", false, JsonValueKind::kNull},
      {"o", true, JsonValueKind::kObject},
      {"o.a", true, JsonValueKind::kArray},
      {"o.a[0]", true, JsonValueKind::kNumber},
      {"arr", true, JsonValueKind::kArray},
      {"arr.length", true, JsonValueKind::kNumber},
      {"missing.x", false, JsonValueKind::kOther},  // evaluating it is an error
      {"n.x", false, JsonValueKind::kOther},
      {"a..b", false, JsonValueKind::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(j.HasKey(c.path), c.has) << c.path;
    EXPECT_EQ(j.ValueType(c.path), c.type) << c.path;
  }
  EXPECT_EQ(j.ValueType(), JsonValueKind::kObject);
  EXPECT_EQ(Parsed("[1]").ValueType(), JsonValueKind::kArray);
  EXPECT_EQ(Parsed("\"x\"").ValueType(), JsonValueKind::kString);
  JsonObject failed;
  failed.Parse("x");
  EXPECT_EQ(failed.ValueType(), JsonValueKind::kNull);
}

TEST(JsonObject, KeysListOwnNamesOnly) {
  // The leftover entry shows that Keys replaces the vector's contents and does not append.
  std::vector<std::string> keys{"stale"};
  JsonObject j = Parsed("{\"a\":1,\"b\":2}");
  EXPECT_EQ(j.Keys(keys), 2);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));

  JsonObject k = Parsed(
      "{\"z\":{\"toJSONString\":1,\"y\":2,\"parseJSON\":3,\"a,b\":4},\"arr\":[7,8,9],"
      "\"s\":\"abc\"}");
  EXPECT_EQ(k.Keys(keys), 3);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "arr", "s"}));
  EXPECT_EQ(k.Keys(keys, "arr"), 3);
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "1", "2"}));
  // Strings list no names, unlike arrays, which list their indexes. Each call here also has to
  // empty the vector left over from "arr".
  EXPECT_EQ(k.Keys(keys, "s"), 0);
  EXPECT_EQ(k.Keys(keys, "missing"), 0);
  EXPECT_EQ(k.Keys(keys, "missing.x"), 0);
  EXPECT_TRUE(keys.empty());
  // The names come as one comma-joined text: a comma inside a name splits it.
  EXPECT_EQ(k.Keys(keys, "z"), 3);
  EXPECT_EQ(keys, (std::vector<std::string>{"y", "a", "b"}));
}

TEST(JsonObject, CopiesShareOneDocumentObjectsFromPathsDoNot) {
  JsonObject a = Parsed("{\"inner\":{\"x\":1}}");
  JsonObject b(a);
  b.SetText("added", "y");
  EXPECT_EQ(a.GetText("added"), "y");
  JsonObject c;
  c = a;
  // Clears the document that a, b and c all share, so a is emptied through c.
  c.Clear();
  EXPECT_EQ(a.ToText(), "{}");

  JsonObject d = Parsed("{\"inner\":{\"x\":1},\"s\":\"t\",\"n\":null}");
  JsonObject inner = d.GetObject("inner");
  // GetObject returned a separate document, so this write does not reach d; changing the nested
  // value in place takes a write on d with the path "inner.x".
  inner.SetText("x", "2");
  EXPECT_EQ(d.ToText(), "{\"inner\":{\"x\":1},\"s\":\"t\",\"n\":null}");
  EXPECT_EQ(inner.ToText(), "{\"x\":\"2\"}");
  EXPECT_EQ(d.GetObject("s").ToText(), "\"t\"");
  EXPECT_EQ(d.GetObject("n").ToText(), "null");
  // A missing member and a null one both give a null document, so the result does not tell them
  // apart.
  EXPECT_EQ(d.GetObject("missing").ToText(), "null");
  EXPECT_EQ(d.GetObject("").ToText(), d.ToText());
}
