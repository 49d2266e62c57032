/*
 * Pins the exact text that the JSON layer writes, the values it reads back and the wording of its
 * errors. The Writer and Parse tests work on bare text and numbers. The Fields tests send the
 * record Sample, with its nested Item, through Encode, Decode, DecodeValue, Describe and
 * ForEachField, driven by the field lists that the two structs declare. A change to such a list
 * therefore shifts expected texts, the field count and the indices used on Describe's result.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <random>

#include "base/json/fields.h"
#include "testing/support/assertions.h"

namespace ostrel::json {
namespace {

TEST(Writer, EscapesWhatHtmlAndHashesNeedEscaped) {
  const struct {
    std::string_view text;
    std::string_view json;
  } kCases[] = {
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"\"\\\n\r\t\b\f\x01\x1f", R"("\"\\\n\r\t\b\f\u0001\u001f")"},
      {"bad \xff byte \xc3", "\"bad \xef\xbf\xbd byte \xef\xbf\xbd\""},
      {"é 😀 \x7f", "\"é 😀 \x7f\""},
  };
  for (const auto& c : kCases) EXPECT_EQ(Quoted(c.text), c.json) << c.text;
}

// The cases sit on both sides of the switch from plain digits to an exponent: 1e20 is spelled out
// while 1e21 is not, and 1e-6 is while 1e-7 is not. The last two are the smallest subnormal and
// the largest finite double.
TEST(Writer, WritesShortestRoundTripNumbers) {
  const struct {
    double value;
    std::string_view text;
  } kCases[] = {{1.0, "1"},
                {0.1, "0.1"},
                {-2.5, "-2.5"},
                {1e20, "100000000000000000000"},
                {1e21, "1e+21"},
                {1e-6, "0.000001"},
                {1e-7, "1e-7"},
                {123456.789e-30, "1.23456789e-25"},
                {0.0, "0"},
                {5e-324, "5e-324"},
                {1.7976931348623157e308, "1.7976931348623157e+308"}};
  for (const auto& c : kCases) EXPECT_EQ(*Encode(c.value), c.text);
  // A float is shortened at its own precision; widened to double first, 0.1f would come out as
  // 0.10000000149011612.
  EXPECT_EQ(*Encode(0.1f), "0.1");
  EXPECT_TRUE(Encode(std::numeric_limits<double>::quiet_NaN()).error().Is(kErrUnencodable));
  EXPECT_TRUE(Encode(std::numeric_limits<double>::infinity()).error().Is(kErrUnencodable));
}

// Writing the shortest text and reading it back must give the same bits, for any double.
TEST(Writer, DoublesSurviveTheRoundTripExactly) {
  std::mt19937_64 random(42);
  for (int i = 0; i < 100'000; ++i) {
    const double value = std::bit_cast<double>(random());
    // An exponent of all ones means NaN or infinity, which Encode refuses; about one pattern in
    // 2048 is skipped here.
    if (!std::isfinite(value)) continue;
    const std::string text = *Encode(value);
    const Result<double> back = Decode<double>(text);
    ASSERT_TRUE(back.has_value()) << text;
    // Bits are compared because == would take -0.0 for 0.0 and miss a lost sign.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(value)) << text;
  }
}

TEST(Parse, KeepsNumbersAsWrittenAndStringsRepaired) {
  ASSERT_OK_AND_ASSIGN(const Value value,
                       Parse(R"({"big":123456789012345678901234567890,"x":1.50,"s":"a)"
                             "\xff"
                             R"(","k":1,"k":2})"));
  EXPECT_EQ(value.Find("big")->text(), "123456789012345678901234567890");
  EXPECT_EQ(value.Find("big")->Int64(), std::nullopt);
  EXPECT_EQ(value.Find("x")->Double(), 1.5);
  EXPECT_EQ(value.Find("s")->text(), "a\xef\xbf\xbd");
  EXPECT_EQ(value.Find("k")->text(), "2");  // the last duplicate wins
  // A surrogate escape without its partner is read as U+FFFD. In order: a high one before a
  // letter, a low one alone, a proper pair, an escaped backslash followed by plain letters, and
  // two high ones, which give two replacements because neither completes the other.
  ASSERT_OK_AND_ASSIGN(const Value halves,
                       Parse(R"(["\ud800x","\udc00","\ud83d\ude00","\\ud800","\ud800\ud800"])"));
  EXPECT_EQ(halves.items()[0].text(), "\xef\xbf\xbdx");
  EXPECT_EQ(halves.items()[1].text(), "\xef\xbf\xbd");
  EXPECT_EQ(halves.items()[2].text(), "😀");
  EXPECT_EQ(halves.items()[3].text(), "\\ud800");
  EXPECT_EQ(halves.items()[4].text(), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(*Compact(R"( { "big" : 123456789012345678901234567890 , "y":[ 1e5 ,true,null] } )"),
            R"({"big":123456789012345678901234567890,"y":[1e5,true,null]})");
}

// A raw fragment is written as it is read, without a parsed value in between, and comes out as the
// parsed value would: blanks gone, escapes and numbers kept, strings repaired; what is not one
// document fails the writer.
TEST(Writer, RawTextComesOutAsItsParsedValueWould) {
  for (const std::string_view text :
       {R"( { "a" : [ 1 , 2.50, -0, 1e+5 ] , "b\u0041" : "x\"y<\n" } )", R"("\ud800 lone")",
        "\"bad \xff utf-8\"", R"({"emoji":"\ud83d\ude00","nested":{"deep":[[],{}]}})", "null",
        " true ", R"("")"}) {
    Writer parsed;
    parsed.Write(*Parse(text));
    EXPECT_EQ(*Compact(text), *std::move(parsed).Finish()) << text;
  }
  const std::string too_deep(65, '[');
  for (const std::string_view text : {std::string_view(""), std::string_view(R"({"a":1} extra)"),
                                      std::string_view("[1,"), std::string_view(too_deep)}) {
    EXPECT_FALSE(Compact(text).has_value()) << text;
  }
}

TEST(Parse, RefusesWhatIsNotOneBoundedDocument) {
  EXPECT_EQ(Parse("").error().text(), "EOF");
  EXPECT_EQ(Parse(" \n").error().text(), "EOF");
  EXPECT_TRUE(Parse("{\"a\":").error().Is(kErrSyntax));
  EXPECT_TRUE(Parse("[1] x").error().Is(kErrSyntax));
  EXPECT_TRUE(Parse("[1] x", {.allow_trailing = true}).has_value());
  EXPECT_TRUE(Parse(std::string(64, '[') + std::string(64, ']')).has_value());
  // The brackets balance in this line and the one above, so depth alone decides: 64 levels pass
  // and 65 do not.
  EXPECT_TRUE(Parse(std::string(65, '[') + std::string(65, ']')).error().Is(kErrSyntax));
  EXPECT_TRUE(Parse(std::string(1'000'000, '[')).error().Is(kErrSyntax));
}

enum class Color { kRed, kGreen };

}  // namespace

// Names are matched to enumerators by position, so kGreen, with value 1, is written as "GREEN"; a
// new enumerator needs its name at the same index. The unnamed namespace is closed around this
// because a specialization has to stand in a namespace that encloses the template.
template <>
struct EnumNames<Color> {
  static constexpr std::array<std::string_view, 2> kNames{"RED", "GREEN"};
};

namespace {

struct Item {
  std::string title;
  std::int32_t count = 0;

  static constexpr auto JsonFields() {
    return Fields("Item", Field("title", &Item::title).Rules("required"),
                  Field("count", &Item::count).OmitEmpty());
  }
};

struct Sample {
  Uuid id;
  std::string name;
  Time at;
  // Without a value this is written as null; an empty list is a value of its own, so [] and null
  // stay apart.
  std::optional<std::vector<std::string>> tags;
  std::vector<Item> items;
  std::map<std::string, int> counts;
  RawJson extra;
  Color color = Color::kRed;
  bool flag = false;
  double ratio = 0;

  // The order here is the order of the keys in the output. Name changes what Describe reports as
  // the name, not the key: the first field is still written as "id".
  static constexpr auto JsonFields() {
    return Fields("Sample",
                  Field("id", &Sample::id).Name("ID").Rules("required,uuid").From("param:id"),
                  Field("name", &Sample::name).Describe("what it is called").Example("Ada"),
                  Field("at", &Sample::at), Field("tags", &Sample::tags),
                  Field("items", &Sample::items).Rules("dive"), Field("counts", &Sample::counts),
                  Field("extra", &Sample::extra), Field("color", &Sample::color),
                  Field("flag", &Sample::flag).OmitEmpty(), Field("ratio", &Sample::ratio));
  }
};

TEST(Fields, EncodeInListOrderAndDecodeBack) {
  Sample sample;
  sample.id = *Uuid::Parse("11111111-2222-4333-8444-555555555555");
  sample.name = "<Ada>";
  sample.at = Time::FromUnix(1741064767, 89'000'000);
  sample.items = {{"a", 0}, {"b", 2}};
  sample.counts = {{"z", 1}, {"a", 2}};
  sample.extra.text = R"({ "raw" : [1, 2.50] })";
  sample.color = Color::kGreen;
  sample.ratio = 0.25;

  ASSERT_OK_AND_ASSIGN(const std::string text, Encode(sample));
  // flag is false and marked OmitEmpty, so its key is missing, as is the count of 0 in the first
  // item. tags has no such mark and is written as null.
  EXPECT_EQ(text, R"({"id":"11111111-2222-4333-8444-555555555555","name":"\u003cAda\u003e",)"
                  R"("at":"2025-03-04T05:06:07.089Z","tags":null,"items":[{"title":"a"},)"
                  R"({"title":"b","count":2}],"counts":{"a":2,"z":1},"extra":{"raw":[1,2.50]},)"
                  R"("color":"GREEN","ratio":0.25})");

  ASSERT_OK_AND_ASSIGN(const Sample back, Decode<Sample>(text));
  EXPECT_EQ(back.id, sample.id);
  EXPECT_EQ(back.name, "<Ada>");
  EXPECT_EQ(back.at, sample.at);
  EXPECT_FALSE(back.tags.has_value());
  EXPECT_EQ(back.items[1].count, 2);
  EXPECT_EQ(back.counts, sample.counts);
  EXPECT_EQ(back.extra.text, R"({"raw":[1,2.50]})");
  EXPECT_EQ(back.color, Color::kGreen);
  EXPECT_EQ(*Encode(back), text);
}

TEST(Fields, DecodeFoldsCaseIgnoresUnknownsAndKeepsWhatIsAbsentOrNull) {
  Sample sample;
  sample.name = "kept";
  // The preset values show that a null in the input leaves a plain member as it was instead of
  // resetting it.
  sample.ratio = 7;
  ASSERT_OK(
      DecodeValue(*Parse(R"({"NAME":null,"Tags":[],"RATIO":null,"other":1,"Flag":true})"), sample));
  EXPECT_EQ(sample.name, "kept");
  EXPECT_EQ(sample.ratio, 7);
  ASSERT_TRUE(sample.tags.has_value());
  EXPECT_TRUE(sample.tags->empty());
  EXPECT_TRUE(sample.flag);

  // An exact match wins over one that differs in case, wherever it stands.
  ASSERT_OK(DecodeValue(*Parse(R"({"name":"exact","Name":"folded"})"), sample));
  EXPECT_EQ(sample.name, "exact");
}

// Decoding from a value that is given up reads the same record, with the texts moved out of the
// value rather than copied, nested lists and records included; what does not fit fails the same.
TEST(Fields, DecodingFromAValueGivenUpReadsTheSameAndTakesItsTexts) {
  const std::string text =
      R"({"name":"a long name","tags":["t"],"items":[{"TITLE":"first"},{"title":"second"}],)"
      R"("extra":{"raw":true},"ratio":0.5})";
  ASSERT_OK_AND_ASSIGN(const Sample copied, Decode<Sample>(text));
  ASSERT_OK_AND_ASSIGN(Value given_up, Parse(text));
  Sample taken;
  ASSERT_OK(DecodeValue(std::move(given_up), taken));
  EXPECT_EQ(*Encode(taken), *Encode(copied));
  EXPECT_EQ(taken.items[0].title, "first");
  // given_up is looked into after the move because its members and items still stand while their
  // texts have gone to the record. Copies would have left the texts in place.
  EXPECT_EQ(given_up.Find("name")->text(), "");
  EXPECT_EQ(given_up.Find("items")->items()[0].Find("TITLE")->text(), "");

  ASSERT_OK_AND_ASSIGN(Value wrong, Parse(R"({"items":[{"title":"a"},{"count":1.5}]})"));
  const Result<void> failed = DecodeValue(std::move(wrong), taken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "items: [1]: count: expected an integer, got the number 1.5");
}

TEST(Fields, DecodeNamesTheFieldThatDoesNotFit) {
  // An error gives the path from the outermost field inwards, then what was expected and what
  // came. 3000000000 is whole but exceeds the int32_t maximum of 2147483647, so it fails as 1.5
  // does. A document of the wrong kind has no path.
  const struct {
    std::string_view json;
    std::string_view error;
  } kCases[] = {
      {R"({"name":5})", "name: expected a string, got number"},
      {R"({"items":[{"title":"a"},{"count":1.5}]})",
       "items: [1]: count: expected an integer, got the number 1.5"},
      {R"({"items":[{"count":3000000000}]})",
       "items: [0]: count: expected an integer, got the number 3000000000"},
      {R"({"id":"nope"})", "id: expected a UUID, got \"nope\""},
      {R"({"color":"BLUE"})", "color: expected one of its names, got \"BLUE\""},
      {R"({"at":"yesterday"})", "at: expected an RFC 3339 time, got \"yesterday\""},
      {R"([])", "expected an object, got array"},
  };
  for (const auto& c : kCases) {
    const Result<Sample> result = Decode<Sample>(c.json);
    ASSERT_FALSE(result.has_value()) << c.json;
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_TRUE(result.error().Is(kErrMismatch));
  }
}

TEST(Fields, DescribeGivesWhatValidatorsAndDocumentsNeed) {
  const RecordInfo& info = Describe<Sample>();
  EXPECT_EQ(info.name, "Sample");
  ASSERT_EQ(info.fields.size(), 10u);
  EXPECT_EQ(info.fields[0].name, "ID");
  EXPECT_EQ(info.fields[0].rules, "required,uuid");
  EXPECT_EQ(info.fields[0].source, "param:id");
  EXPECT_EQ(info.fields[0].type->format, "uuid");
  EXPECT_EQ(info.fields[1].name, "name");
  EXPECT_EQ(info.fields[1].example, "Ada");
  // The std::optional shows as a flag on the list's type, not as a level of its own, so the items
  // below are the strings.
  EXPECT_TRUE(info.fields[3].type->nullable);
  EXPECT_EQ(info.fields[3].type->items->type, Type::kString);
  EXPECT_EQ(info.fields[4].type->items->record().fields[0].rules, "required");
  EXPECT_EQ(info.fields[7].type->choices.size(), 2u);

  Sample sample;
  std::vector<std::string> visited;
  // The callback is compiled for each member type, so if constexpr must drop the assignment where
  // a string would not fit. name is the only std::string among the members, hence the only one
  // changed.
  ForEachField(sample, [&](const FieldInfo& field, auto& member) {
    if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string>) member = "set";
    visited.emplace_back(field.key);
  });
  EXPECT_EQ(visited.size(), 10u);
  EXPECT_EQ(sample.name, "set");
}

}  // namespace
}  // namespace ostrel::json
