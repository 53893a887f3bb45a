/*
 * Checks the conversion between JSON text and the dnp3 records in both directions, by exact values
 * and exact messages. Reading goes from text through parse_json to read_record, and two small
 * templates wrap that path so a test can compare either the record or the error text. Refused
 * input is gathered in one table that holds rows for several record types, while the parser, the
 * scalar readers and the writers have tests of their own. Written text is compared character for
 * character, and the direct text writers are held to the output of the JSON tree. The tests share
 * no mutable state, so their order does not matter.
 */
#include "app/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace app {
namespace {

using dnp3::Dnp3Config;
using dnp3::Dnp3Point;
using dnp3::Dnp3Value;
using dnp3::OutstationConfig;
using dnp3::OutstationEvent;
using dnp3::OutstationLogEntry;
using dnp3::SimDnp3PointDef;
using dnp3::SimDnp3Profile;

// Joins the two stages a text passes through. A syntax failure gets the prefix "not JSON: ", so a
// row that expects a record error cannot be satisfied by a typing mistake in its JSON. T cannot be
// deduced from the argument, so callers must name it.
template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
  auto json = parse_json(text);
  if (!json) return std::unexpected("not JSON: " + json.error());
  return read_record<T>(*json);
}

// Folds both outcomes into one string: the message on refusal, "accepted" on success. Input that
// is wrongly let through therefore shows up as a plain text mismatch. Since each instantiation is
// an ordinary function with the same signature, its address can be stored in the error table.
template <class T>
std::string error_of(std::string_view text) {
  auto record = read_text<T>(text);
  return record ? "accepted" : record.error();
}

// ---- Reading: defaults, key matching, array form -----------------------------------------------

TEST(RecordsTest, EmptyObjectIsACompleteOutstationConfig) {
  const auto config = read_text<OutstationConfig>("{}");
  // The lines below dereference config, which is only valid when it holds a value, so a failure
  // has to end the test here.
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->port, 20000);
  EXPECT_EQ(config->bind_addr, "0.0.0.0");
  EXPECT_EQ(config->master_address, 1);
  EXPECT_EQ(config->outstation_address, 10);
  EXPECT_EQ(config->analog_count, 10);
  EXPECT_EQ(config->binary_count, 10);
  EXPECT_EQ(config->counter_count, 4);
}

TEST(RecordsTest, MissingDefaultedKeysTakeTheirDefaults) {
  // Comparing the returned expected with a bare record is true only if it holds a value and that
  // value is equal, so a refusal fails here too. The expected record lists six fields and leaves
  // the later ones, such as the wire profile, to their own defaults.
  EXPECT_EQ(read_text<Dnp3Config>(R"({"id":"10.0.0.5","host":"10.0.0.5"})"),
            (Dnp3Config{"10.0.0.5", "10.0.0.5", 20000, 1, 10, 1000}));
  EXPECT_EQ(read_text<Dnp3Point>(R"({"name":"PT","group":30,"variation":1,"index":5})"),
            (Dnp3Point{"PT", 30, 1, 5, 1.0}));
}

TEST(RecordsTest, KeysMatchExactlyInAnyOrderAndUnknownOnesAreSkipped) {
  // An integer for a float field is taken as that float.
  EXPECT_EQ(
      read_text<Dnp3Point>(
          R"({"index":65535,"Name":"x","extra":[1,{"a":2}],"scale":2,"variation":255,"group":30,"name":"PT"})"),
      (Dnp3Point{"PT", 30, 255, 65535, 2.0}));
  // This is 2^64 - 1, the largest interval accepted. It exceeds the signed 64-bit range, so a
  // reader that went through a signed integer or a double would lose it.
  EXPECT_EQ(read_text<Dnp3Config>(R"({"host":"h","poll_interval_ms":18446744073709551615,"id":"i"})"),
            (Dnp3Config{"i", "h", 20000, 1, 10, std::numeric_limits<std::uint64_t>::max()}));
}

TEST(RecordsTest, SimPointDefOptionalsAndMisspeltBooleanKey) {
  const auto point = read_text<SimDnp3PointDef>(
      R"({"key":"v","label":"Voltage","group":30,"variation":1,"index":0,"base":230,"variance":2.5,)"
      R"("noise":0.1,"periodMs":60000,"min":null,"max":250,"decimals":1,"unit":"V","is_bool":true})");
  ASSERT_TRUE(point) << point.error();
  // The flag's key is isBool, so the "is_bool" in the input is skipped as unknown and the field
  // stays false although the text says true. The null for min gives an empty optional, the same as
  // leaving the key out.
  EXPECT_EQ(*point, (SimDnp3PointDef{"v", "Voltage", 30, 1, 0, 230.0, 2.5, 0.1, 60000, std::nullopt, 250.0,
                                     1u, "V", false}));
}

TEST(RecordsTest, ArrayFormFillsTrailingDefaults) {
  // Elements fill the fields in declared order, and only trailing fields that have defaults may be
  // left out. Four elements cover name, group, variation and index, so scale becomes 1.0.
  EXPECT_EQ(read_text<Dnp3Point>(R"(["PT",30,1,5])"), (Dnp3Point{"PT", 30, 1, 5, 1.0}));
  EXPECT_EQ(read_text<Dnp3Config>(R"(["a","b",20001])"), (Dnp3Config{"a", "b", 20001, 1, 10, 1000}));
  EXPECT_EQ(read_text<OutstationConfig>("[]"), OutstationConfig{});
  EXPECT_EQ(read_text<OutstationConfig>(R"([1234,"127.0.0.1"])"),
            (OutstationConfig{1234, "127.0.0.1", 1, 10, 10, 10, 4}));
  // The nested point may use the array form as well, and its missing scale is filled by the same
  // rule one level down.
  EXPECT_EQ(read_text<Dnp3Value>(R"([["PT",30,1,5],2.5])"), (Dnp3Value{{"PT", 30, 1, 5, 1.0}, 2.5}));

  const auto profile = read_text<SimDnp3Profile>(
      R"({"id":"t","name":"Transformer","description":"",)"
      R"("points":[["k","Tap",30,1,3,5,0,0,0],["b","Breaker",1,1,0,1,0,0,0,null,null,0,null,true]]})");
  ASSERT_TRUE(profile) << profile.error();
  ASSERT_EQ(profile->points.size(), 2u);
  // Nine elements are the shortest accepted definition: they end with the period, the last
  // required field. The four optionals after it stay empty and the flag stays false.
  EXPECT_EQ(profile->points[0],
            (SimDnp3PointDef{"k", "Tap", 30, 1, 3, 5.0, 0.0, 0.0, 0, {}, {}, {}, {}, false}));
  // All fourteen elements are given here. A null in the array holds the place of an empty
  // optional, while the 0 for decimals is a real value and must not be read as absent.
  EXPECT_EQ(profile->points[1], (SimDnp3PointDef{"b", "Breaker", 1, 1, 0, 1.0, 0.0, 0.0, 0, std::nullopt,
                                                 std::nullopt, 0u, std::nullopt, true}));
}

// The wire profile: the dialect when absent, otherwise one of the two names, in either form; the
// array form places it after poll_interval_ms and counter_count.
TEST(RecordsTest, WireProfileDefaultsToTheDialectAndTakesEitherName) {
  struct Case {
    const char* input;
    const char* profile;  // nullptr: refused
  };
  const Case master[] = {
      {R"({"id":"a","host":"b"})", "tavrin"},
      {R"({"id":"a","host":"b","profile":"ieee1815"})", "ieee1815"},
      {R"({"profile":"tavrin","id":"a","host":"b"})", "tavrin"},
      {R"(["a","b",20000,1,10,1000,"ieee1815"])", "ieee1815"},
      {R"(["a","b",20000,1,10,1000])", "tavrin"},
      {R"({"id":"a","host":"b","profile":"IEEE1815"})", nullptr},
      {R"({"id":"a","host":"b","profile":""})", nullptr},
  };
  for (const auto& c : master) {
    const auto config = read_text<Dnp3Config>(c.input);
    if (c.profile == nullptr) {
      EXPECT_FALSE(config) << c.input;
      // A refused configuration holds no record, so the comparison of the profile below must be
      // skipped.
      continue;
    }
    ASSERT_TRUE(config) << c.input << ": " << config.error();
    EXPECT_EQ(config->profile, c.profile) << c.input;
  }
  // In this record the profile is the eighth element, after the three point counts, whereas in the
  // master's configuration it is the seventh.
  const Case outstation[] = {
      {"{}", "tavrin"},
      {R"({"profile":"ieee1815"})", "ieee1815"},
      {R"([20000,"0.0.0.0",1,10,10,10,4,"ieee1815"])", "ieee1815"},
      {R"({"profile":"dnp3"})", nullptr},
  };
  for (const auto& c : outstation) {
    const auto config = read_text<OutstationConfig>(c.input);
    if (c.profile == nullptr) {
      EXPECT_FALSE(config) << c.input;
      continue;
    }
    ASSERT_TRUE(config) << c.input << ": " << config.error();
    EXPECT_EQ(config->profile, c.profile) << c.input;
  }
}

TEST(RecordsTest, DeadbandsFollowTheProfile) {
  struct Case {
    const char* input;
    double analog;
    double counter;
  };
  // The deadbands are elements nine and ten of the array form, after the profile. The last row
  // stops at nine elements, so analog is 0.25 and counter falls back to 0. The fractions used are
  // exact in binary, which is why plain equality is enough.
  const Case cases[] = {
      {"{}", 0.0, 0.0},
      {R"({"analog_deadband":0.5,"counter_deadband":2})", 0.5, 2.0},
      {R"([20000,"0.0.0.0",1,10,10,10,4,"tavrin",1.5,3])", 1.5, 3.0},
      {R"([20000,"0.0.0.0",1,10,10,10,4,"ieee1815",0.25])", 0.25, 0.0},
  };
  for (const auto& c : cases) {
    const auto config = read_text<OutstationConfig>(c.input);
    ASSERT_TRUE(config) << c.input << ": " << config.error();
    EXPECT_EQ(config->analog_deadband, c.analog) << c.input;
    EXPECT_EQ(config->counter_deadband, c.counter) << c.input;
  }
}

TEST(RecordsTest, RepeatedUnknownKeyIsHarmless) {
  // Only a repeated key that names a field is refused. Compare the error table, where "port" given
  // twice yields a duplicate field error.
  EXPECT_EQ(error_of<Dnp3Config>(R"({"id":"a","note":1,"host":"b","note":2})"), "accepted");
}

// A key that looks like the marker in printable form is an ordinary unknown key.
TEST(RecordsTest, InputCannotForgeTheDuplicateMarker) {
  // The escape decodes to the two UTF-8 bytes C3 BF, not to a single byte FF, and a raw FF in the
  // text is refused by the parser. If this key were taken for the marker, the answer would be a
  // duplicate field error for `host`.
  EXPECT_EQ(error_of<Dnp3Config>(R"({"\u00ffduplicate-key":["host"],"id":"a","host":"b"})"), "accepted");
}

// ---- Reading: invalid arguments ----------------------------------------------------------------

struct ErrorCase {
  // Names the row in the failure output, through SCOPED_TRACE.
  const char* what;
  // A plain function pointer hides the record type, so rows for different records can share one
  // table.
  std::string (*read)(std::string_view);
  const char* input;
  // The complete message. It is compared for equality, so a change of wording in the reader has to
  // be made here as well.
  const char* error;
};

constexpr auto kConfig = &error_of<Dnp3Config>;
constexpr auto kPoint = &error_of<Dnp3Point>;
constexpr auto kValue = &error_of<Dnp3Value>;
constexpr auto kOutstation = &error_of<OutstationConfig>;
constexpr auto kDef = &error_of<SimDnp3PointDef>;
constexpr auto kProfile = &error_of<SimDnp3Profile>;

// The argument is pasted between two string literals, which the compiler joins. It must itself be
// a literal, starting with a comma unless it is empty.
#define POINT(fields) R"({"name":"PT","group":30,"variation":1,"index":5)" fields "}"
// The required periodMs is left out on purpose, so DEF("") is a definition with a missing field
// and other rows must add the period themselves. Because base is already present, a row that adds
// it again creates a repeated key.
#define DEF(fields) \
  R"({"key":"k","label":"L","group":30,"variation":1,"index":0,"base":1,"variance":0,"noise":0)" fields "}"

// Some rows fix which error wins. A repeated key is reported even when its first value has the
// wrong type, as with "port":"x" followed by 2. An integer outside the field's range is an invalid
// value, but 18446744073709551616 is 2^64, fits no integer type and is parsed as floating point,
// so it is an invalid type instead. An array that is too short names the record and its full
// element count, while one that is too long gets a different message.
const ErrorCase kErrorCases[] = {
    {"missing required key", kConfig, R"({"id":"a"})", "missing field `host`"},
    {"empty array for required fields", kConfig, "[]",
     "invalid length 0, expected struct Dnp3Config with 7 elements"},
    {"port out of range", kConfig, R"({"id":"a","host":"b","port":70000})",
     "invalid value: integer `70000`, expected u16"},
    {"port as boolean", kConfig, R"({"id":"a","host":"b","port":true})",
     "invalid type: boolean `true`, expected u16"},
    {"negative interval", kConfig, R"({"id":"a","host":"b","poll_interval_ms":-5})",
     "invalid value: integer `-5`, expected u64"},
    {"interval beyond u64", kConfig, R"({"id":"a","host":"b","poll_interval_ms":18446744073709551616})",
     "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
    {"repeated key", kConfig, R"({"id":"a","port":1,"host":"b","port":2})", "duplicate field `port`"},
    {"repeated key that is otherwise bad", kConfig, R"({"id":"a","host":"b","port":"x","port":2})",
     "duplicate field `port`"},
    {"unknown wire profile", kConfig, R"({"id":"a","host":"b","profile":"dnp3"})",
     "invalid value: string \"dnp3\", expected `tavrin` or `ieee1815`"},
    {"wire profile as a number", kConfig, R"({"id":"a","host":"b","profile":1815})",
     "invalid type: integer `1815`, expected a string"},
    {"unknown wire profile in the array form", kOutstation, R"([20000,"0.0.0.0",1,10,10,10,4,"modbus"])",
     "invalid value: string \"modbus\", expected `tavrin` or `ieee1815`"},

    {"negative deadband", kOutstation, R"({"analog_deadband":-1})",
     "invalid value: integer `-1`, expected a number of 0 or more"},
    {"deadband as text", kOutstation, R"({"counter_deadband":"1"})",
     "invalid type: string \"1\", expected f64"},

    {"group 256", kPoint, R"({"name":"PT","group":256,"variation":1,"index":5})",
     "invalid value: integer `256`, expected u8"},
    {"index 70000", kPoint, R"({"name":"PT","group":30,"variation":1,"index":70000})",
     "invalid value: integer `70000`, expected u16"},
    {"negative index", kPoint, R"({"name":"PT","group":30,"variation":1,"index":-1})",
     "invalid value: integer `-1`, expected u16"},
    {"fractional integer field", kPoint, R"({"name":"PT","group":2.5,"variation":1,"index":5})",
     "invalid type: floating point `2.5`, expected u8"},
    {"integral float for an integer field", kPoint, R"({"name":"PT","group":2.0,"variation":1,"index":5})",
     "invalid type: floating point `2.0`, expected u8"},
    {"number as text", kPoint, R"({"name":"PT","group":"30","variation":1,"index":5})",
     "invalid type: string \"30\", expected u8"},
    {"name as number", kPoint, R"({"name":5,"group":30,"variation":1,"index":5})",
     "invalid type: integer `5`, expected a string"},
    {"scale as text", kPoint, POINT(R"(,"scale":"x")"), "invalid type: string \"x\", expected f64"},
    {"null for a defaulted float", kPoint, POINT(R"(,"scale":null)"), "invalid type: null, expected f64"},
    {"key in another case", kPoint, R"({"Name":"PT","group":30,"variation":1,"index":5})",
     "missing field `name`"},
    {"scalar instead of a record", kPoint, R"("abc")",
     "invalid type: string \"abc\", expected struct Dnp3Point"},
    {"array missing a required element", kPoint, R"(["PT",30,1])",
     "invalid length 3, expected struct Dnp3Point with 5 elements"},
    {"array with extra elements", kPoint, R"(["PT",30,1,5,1.0,9])",
     "invalid length 6, expected fewer elements in array"},
    {"array element of the wrong type", kPoint, R"(["PT","b",1,5])",
     "invalid type: string \"b\", expected u8"},

    {"missing nested record", kValue, R"({"value":1})", "missing field `point`"},
    {"nested record of the wrong type", kValue, R"({"point":[],"value":1})",
     "invalid length 0, expected struct Dnp3Point with 5 elements"},
    {"nested record as text", kValue, R"({"point":"p","value":1})",
     "invalid type: string \"p\", expected struct Dnp3Point"},
    {"repeated key inside the nested record", kValue,
     R"({"point":{"name":"a","group":1,"name":"b","variation":1,"index":0},"value":1})",
     "duplicate field `name`"},
    {"invalid nested field", kValue,
     R"({"point":{"name":"a","group":256,"variation":1,"index":0},"value":1})",
     "invalid value: integer `256`, expected u8"},
    {"null value", kValue, R"({"point":["a",1,1,0],"value":null})", "invalid type: null, expected f64"},

    {"address as text", kOutstation, R"({"bind_addr":5})", "invalid type: integer `5`, expected a string"},
    {"counts out of range", kOutstation, R"({"analog_count":65536})",
     "invalid value: integer `65536`, expected u16"},
    {"record where a field is expected", kOutstation, "[{}]", "invalid type: map, expected u16"},

    {"period key spelt with an underscore", kDef, DEF(R"(,"period_ms":1000)"), "missing field `periodMs`"},
    {"period key in lower case", kDef, DEF(R"(,"periodms":1000)"), "missing field `periodMs`"},
    {"binary flag as text", kDef, DEF(R"(,"periodMs":0,"isBool":"yes")"),
     "invalid type: string \"yes\", expected a boolean"},
    {"negative decimals", kDef, DEF(R"(,"periodMs":0,"decimals":-1)"),
     "invalid value: integer `-1`, expected u32"},
    {"decimals beyond u32", kDef, DEF(R"(,"periodMs":0,"decimals":4294967296)"),
     "invalid value: integer `4294967296`, expected u32"},
    {"bound as text", kDef, DEF(R"(,"periodMs":0,"min":"low")"),
     "invalid type: string \"low\", expected f64"},
    {"array missing the period", kDef, R"(["k","L",30,1,0,1,0,0])",
     "invalid length 8, expected struct SimDnp3PointDef with 14 elements"},

    {"points not a list", kProfile, R"({"id":"t","name":"n","description":"d","points":{}})",
     "invalid type: map, expected a sequence"},
    {"bad second point", kProfile,
     R"({"id":"t","name":"n","description":"d","points":[)" DEF(R"(,"periodMs":1)") "," DEF("") "]}",
     "missing field `periodMs`"},
    {"repeated key inside a listed point", kProfile,
     R"({"id":"t","name":"n","description":"d","points":[)" DEF(R"(,"periodMs":1,"base":2)") "]}",
     "duplicate field `base`"},
};

#undef POINT
#undef DEF

TEST(RecordsTest, InvalidArgumentsNameTheKeyOrTheExpectedType) {
  for (const auto& c : kErrorCases) {
    SCOPED_TRACE(c.what);
    // Input that is accepted by mistake yields "accepted", which matches none of the messages, so
    // the row fails.
    EXPECT_EQ(c.read(c.input), c.error) << c.input;
  }
}

TEST(RecordsTest, ScalarReadersCheckTheFullRange) {
  // Integers built in code are signed JSON integers, unlike parsed ones.
  EXPECT_EQ(read_u8(Json(255)), 255);
  EXPECT_EQ(read_u8(Json(256)).error(), "invalid value: integer `256`, expected u8");
  // The unsigned suffix stores this as an unsigned JSON integer, so this check and the ones on 255
  // cover both integer kinds at the top of a range.
  EXPECT_EQ(read_u32(Json(4294967295u)), 4294967295u);
  EXPECT_EQ(read_u64(Json(-1)).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_u64(Json(std::numeric_limits<std::uint64_t>::max())),
            std::numeric_limits<std::uint64_t>::max());
  // Whole numbers are accepted where a float is wanted, negative ones included. The reverse does
  // not hold: 2.0 is refused for an integer field.
  EXPECT_EQ(read_f64(Json(-3)), -3.0);
  // There is no conversion from number to truth value, so even 1 is refused.
  EXPECT_EQ(read_bool(Json(1)).error(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_string(Json::array()).error(), "invalid type: sequence, expected a string");
  EXPECT_EQ(read_f64(Json::object()).error(), "invalid type: map, expected f64");
}

// ---- Parsing -----------------------------------------------------------------------------------

TEST(JsonTest, RepeatedKeyKeepsTheLastValueAndIsRecordedInItsObject) {
  // Repetitions occur at two levels: "a" three times and "e" twice in the outer object, "c" twice
  // in the inner one. Each object must answer for its own keys only.
  const auto json = parse_json(R"({"a":1,"b":{"c":1,"c":[2],"d":0},"a":3,"a":4,"e":5,"e":6})");
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ(json->at("a"), 4);
  EXPECT_EQ(json->at("e"), 6);
  // The repeated key keeps its first position although its value is the last one, and the record
  // of the repetition is not placed ahead of the document's own keys.
  EXPECT_EQ(json->begin().key(), "a");
  // Two keys are repeated here but this call returns one, the first of them. Asking about a
  // particular key, such as "e", takes is_duplicate_key.
  EXPECT_EQ(duplicate_key(*json), "a");
  EXPECT_TRUE(is_duplicate_key(*json, "e"));
  // The value of "b" contains a repetition, but "b" itself appears once.
  EXPECT_FALSE(is_duplicate_key(*json, "b"));
  EXPECT_FALSE(is_duplicate_key(*json, "c"));

  const Json& inner = json->at("b");
  EXPECT_EQ(inner.at("c"), Json::array({2}));
  EXPECT_EQ(duplicate_key(inner), "c");
  EXPECT_FALSE(is_duplicate_key(inner, "d"));
}

TEST(JsonTest, DocumentWithoutRepetitionIsUnchanged) {
  const auto json = parse_json(R"({"z":[{"y":null}],"x":-0,"w":1.5e3,"v":"\u00e9"})");
  ASSERT_TRUE(json) << json.error();
  // Unchanged means the same keys, order and values, not the same spelling: -0 becomes 0, 1.5e3
  // becomes 1500.0 and the escape becomes the character itself. The keys z, x, w, v are out of
  // alphabetical order, so a sorting object type would fail here.
  EXPECT_EQ(write_json(*json), R"({"z":[{"y":null}],"x":0,"w":1500.0,"v":"é"})");
  EXPECT_EQ(duplicate_key(*json), std::nullopt);
  EXPECT_EQ(duplicate_key(json->at("z")[0]), std::nullopt);
}

TEST(JsonTest, MalformedTextIsAnError) {
  // Besides plain syntax errors, the list has a number too large for a double (1e400), a string
  // that is not valid UTF-8, and a second value after a complete one.
  for (const char* text :
       {"", "{", R"({"a":1,})", "[1 2]", "nul", "{\"a\" 1}", "1e400", "\"\xFF\"", "[1] 2"}) {
    SCOPED_TRACE(text);
    const auto json = parse_json(text);
    ASSERT_FALSE(json);
    // The prefix comes from the JSON library's own exception text, so its failures are expected to
    // arrive as a returned error and not as a throw.
    EXPECT_TRUE(json.error().starts_with("[json.exception.")) << json.error();
  }
}

TEST(JsonTest, NestingIsBounded) {
  // Builds well-formed text of a given depth: nested(2) is [[]]. Only the depth can then be the
  // reason for a refusal.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth)));
  EXPECT_EQ(parse_json(nested(kMaxJsonDepth + 1)).error(), "nesting deeper than 128 levels");
  // A million open brackets that are not closed must end in an ordinary error and not exhaust the
  // stack. The text is wrong in two ways, so the message is left open.
  EXPECT_FALSE(parse_json(std::string(1'000'000, '[')));
}

// ---- Writing -----------------------------------------------------------------------------------

TEST(JsonTest, RecordsAreWrittenCompactInDeclaredOrder) {
  // The point leaves out its scale, which is written as the default 1.0. A value that is not a
  // number has no JSON form and is written as null.
  const Dnp3Value missing{{"PT-1", 30, 1, 5}, std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(write_json(to_json(missing)),
            R"({"point":{"name":"PT-1","group":30,"variation":1,"index":5,"scale":1.0},"value":null})");

  // Covers escaping of quotes inside a name and floats in their short form. The value 1.0 keeps
  // its decimal point, so it still reads as a float.
  const Dnp3Value read{{"Breaker \"A\"", 1, 2, 65535, 0.1}, 1.0};
  EXPECT_EQ(
      write_json(to_json(read)),
      R"({"point":{"name":"Breaker \"A\"","group":1,"variation":2,"index":65535,"scale":0.1},"value":1.0})");

  // Timestamps are integers and are written with all their digits, without a decimal point or
  // exponent.
  EXPECT_EQ(write_json(to_json(OutstationEvent{2, 30, 3, -1.5, 1700000000123, 7})),
            R"({"class":2,"group":30,"index":3,"value":-1.5,"timestamp":1700000000123,"sequence":7})");
  EXPECT_EQ(
      write_json(to_json(OutstationLogEntry{1700000000000, 1, "Master connected from 127.0.0.1:50000"})),
      R"({"timestamp":1700000000000,"function_code":1,"message":"Master connected from 127.0.0.1:50000"})");
}

TEST(JsonTest, WrittenValueReadsBackEqual) {
  const Dnp3Value value{{"PT", 20, 1, 300, 1e-3}, 123456.789};
  // Exact equality is justified because floats are written with enough digits to restore the same
  // double.
  EXPECT_EQ(read_text<Dnp3Value>(write_json(to_json(value))), value);
}

TEST(JsonTest, IllFormedTextIsReplacedRatherThanThrown) {
  // The lone byte FF is not valid UTF-8, and the library's default is to throw when it writes such
  // a string. It comes out as EF BF BD, the replacement character U+FFFD, so one bad log message
  // does not cost the whole answer.
  EXPECT_EQ(write_json(to_json(OutstationLogEntry{0, 0, "bad \xFF"})),
            "{\"timestamp\":0,\"function_code\":0,\"message\":\"bad \xEF\xBF\xBD\"}");
}

TEST(JsonTest, FloatsAreShortestRoundTripAndNonFiniteIsNull) {
  // The rows include the smallest positive double, 5e-324, and the largest, along with 1.0 / 3,
  // which needs sixteen digits to read back as the same number.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {-2.5, "-2.5"},
      {1e21, "1e+21"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = write_json(float_json(c.value));
    EXPECT_EQ(text, c.text);
    // Values that are not finite were written as null, which cannot be read back as a double.
    if (std::isfinite(c.value)) {
      const auto back = parse_json(text);
      ASSERT_TRUE(back);
      const double read = back->get<double>();
      // Comparing the bytes is stricter than ==, which would treat 0.0 and -0.0 as equal.
      EXPECT_EQ(std::memcmp(&read, &c.value, sizeof read), 0);
    }
  }
}

// Large results are written straight to text; the text must be the one the tree gives, value for value.
TEST(JsonTest, TextWrittenStraightAwayIsTheTreesText) {
  // Chosen edge values: both zeros, the smallest subnormal and smallest normal doubles, the
  // extremes, and powers of ten such as 1e-4 and 1e-5 or 1e15 and 1e16, around which a writer may
  // change from plain digits to an exponent. The literal 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so it is stored as a neighbouring value.
  std::vector<double> values{0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             0.1,
                             1.0 / 3,
                             2.5,
                             123.0,
                             0.001,
                             1e-4,
                             1e-5,
                             99999999999999.9,
                             1e15,
                             1e16,
                             9007199254740993.0,
                             1e21,
                             123456789012345680.0,
                             5e-324,
                             2.2250738585072014e-308,
                             std::numeric_limits<double>::max(),
                             -std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
  // And doubles of every exponent and mantissa, from their bits.
  std::mt19937_64 random(21);
  // Random bit patterns spread evenly over the exponents, which a uniform range of numbers would
  // not do. About one in 2048 has the exponent of infinity or NaN, so some ten of the 20000 are
  // expected to be written as null. The fixed seed gives the same values on each run.
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = random();
    double value = 0;
    // Copying the bytes reinterprets the pattern without breaking the aliasing rules; a cast of
    // the integer would convert its value instead.
    std::memcpy(&value, &bits, sizeof value);
    values.push_back(value);
  }
  for (double value : values) {
    // The writer appends to what the string already holds, so each value needs an empty one.
    std::string text;
    append_float_json(text, value);
    // Stops at the first mismatch instead of reporting thousands, and prints the value in
    // hexadecimal so that its exact bits can be recovered.
    ASSERT_EQ(text, write_json(float_json(value))) << std::hexfloat << value;
  }

  // Lengths of none, one and several check the brackets and the commas between elements, with null
  // among them.
  const std::vector<std::vector<double>> arrays{
      {}, {4.5}, {0.0, -1.5, std::numeric_limits<double>::quiet_NaN(), 1e300}};
  for (const auto& array : arrays) {
    Json tree = Json::array();
    for (double v : array) tree.push_back(float_json(v));
    std::string text;
    append_float_array(text, array);
    EXPECT_EQ(text, write_json(tree));
  }
  // The same three lengths for flags, compared with the tree built directly from the vector.
  const std::vector<std::vector<bool>> flags{{}, {true}, {false, true, true, false}};
  for (const auto& array : flags) {
    std::string text;
    append_bool_array(text, array);
    EXPECT_EQ(text, write_json(Json(array)));
  }
}

}  // namespace
}  // namespace app
