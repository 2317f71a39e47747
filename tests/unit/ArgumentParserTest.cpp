// Generic parser rules on a small tree of its own.
#include <gtest/gtest.h>

#include "cli/ArgumentParser.hpp"

using namespace vorlet;

namespace {

// Builds a root "SampleTool" with one subcommand "TakeThings". The subcommand has a required
// integer option `count` with a short name, a text option `labelText` whose help shows the default
// "plain", and an integer positional `items`. Command and option names on the command line are the
// kebab case of these type and field names, so the subcommand is typed as "take-things" and the
// short name of `count` is "-c".
ArgumentParser sampleParser() {
  CommandSpec take;
  take.typeName = "TakeThings";
  OptionSpec count;
  count.field = "count";
  count.hasShort = true;
  count.kind = ValueKind::integer;
  count.required = true;
  OptionSpec label;
  label.field = "labelText";
  label.shownDefault = "plain";
  take.options = {count, label};
  // The help page test shows this positional as optional and repeatable ("[<items> ...]"), and the
  // run tests show it collecting every leftover bare value.
  take.positional = PositionalSpec{"items", ValueKind::integer, false, true};
  CommandSpec root;
  root.typeName = "SampleTool";
  root.subcommands = {take};
  return ArgumentParser(root);
}

// A hyphen goes before each capital that starts a new word, and the whole name is lowercased. A
// digit run stays joined to the word before it ("A11y" gives "a11y"), and a single lowercase
// letter passes unchanged.
TEST(ArgumentParser, NamesAreKebabCaseOfTypeAndFieldNames) {
  EXPECT_EQ(kebabCase("ScreenCaptureBackground"), "screen-capture-background");
  EXPECT_EQ(kebabCase("RequestA11y"), "request-a11y");
  EXPECT_EQ(kebabCase("VorletAgent"), "vorlet-agent");
  EXPECT_EQ(kebabCase("excludeWindow"), "exclude-window");
  EXPECT_EQ(kebabCase("x"), "x");
}

// Accepted forms are plain decimal with an optional '+' and leading zeros. Rejected are one past
// INT64_MAX, hex, fractions, leading spaces, the empty string and a doubled sign.
TEST(ArgumentParser, IntegersAreSigned64BitDecimal) {
  auto parser = sampleParser();
  struct Case {
    std::string text;
    std::optional<int64_t> value;
  };
  for (const Case& c : std::vector<Case>{{"0", 0},
                                         {"+12", 12},
                                         {"007", 7},
                                         {"9223372036854775807", INT64_MAX},
                                         {"9223372036854775808", std::nullopt},
                                         {"0x10", std::nullopt},
                                         {"1.5", std::nullopt},
                                         {" 1", std::nullopt},
                                         {"", std::nullopt},
                                         {"+-1", std::nullopt}}) {
    auto result = parser.parse({"take-things", "--count=" + c.text});
    if (c.value) {
      ASSERT_EQ(result.kind, ParseResult::Kind::run) << c.text << result.output;
      EXPECT_EQ(result.values.integer("count"), c.value) << c.text;
    } else {
      EXPECT_EQ(result.kind, ParseResult::Kind::error) << c.text;
      // Only the first line of the output is compared, so whatever follows the error line (such as
      // a usage hint) does not affect the check.
      EXPECT_EQ(result.output.substr(0, result.output.find('\n')),
                "Error: The value '" + c.text + "' is invalid for '--count <count>'");
    }
  }
  // A negative value is reachable only inline or after "--" for a positional.
  auto negative = parser.parse({"take-things", "--count=-9223372036854775808", "--", "-1"});
  // The inline "--count=" form lets a leading '-' through, which is how INT64_MIN is parsed. After
  // "--", the "-1" is taken as an item.
  ASSERT_EQ(negative.kind, ParseResult::Kind::run) << negative.output;
  EXPECT_EQ(negative.values.integer("count"), INT64_MIN);
  EXPECT_EQ(negative.values.integers("items"), (std::vector<int64_t>{-1}));
}

TEST(ArgumentParser, ValueThatLooksLikeAnOptionIsNotTaken) {
  auto parser = sampleParser();
  // "-5" starts with '-', so it is treated as an option and "-c" is left without a value. This is
  // a usage error with exit code 64. A bare "--" is likewise never consumed as a value.
  auto result = parser.parse({"take-things", "-c", "-5"});
  EXPECT_EQ(result.kind, ParseResult::Kind::error);
  EXPECT_EQ(result.exitCode, 64);
  EXPECT_EQ(result.output.substr(0, result.output.find('\n')), "Error: Missing value for '-c <count>'");
  auto terminator = parser.parse({"take-things", "--count", "--", "1"});
  EXPECT_EQ(terminator.output.substr(0, terminator.output.find('\n')), "Error: Missing value for '--count <count>'");
}

TEST(ArgumentParser, LastValueWinsForASingleOptionAndDefaultsFillIn) {
  // "-c 1" is overridden by "--count 2". The trailing "3" and "4" become items, and `labelText`,
  // never given, takes its shown default "plain".
  auto result = sampleParser().parse({"take-things", "-c", "1", "--count", "2", "3", "4"});
  ASSERT_EQ(result.kind, ParseResult::Kind::run) << result.output;
  EXPECT_EQ(result.values.integer("count"), 2);
  EXPECT_EQ(result.values.integers("items"), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(result.values.text("labelText"), "plain");
}

TEST(ArgumentParser, HelpNamesAfterTheTerminatorAreValues) {
  // After "--", even "--help" is data. It fails as an integer item instead of printing help.
  auto result = sampleParser().parse({"take-things", "-c", "1", "--", "--help"});
  EXPECT_EQ(result.kind, ParseResult::Kind::error);
  EXPECT_EQ(result.output.substr(0, result.output.find('\n')), "Error: The value '--help' is invalid for '<items>'");
}

TEST(ArgumentParser, SuggestsOnlyNamesThatHelp) {
  auto parser = sampleParser();
  struct Case {
    std::string typed, message;
  };
  // Suggestions cover several kinds of slip: a near-miss spelling, a prefix ("--lab"), a short
  // name in the wrong case, a long name typed with one dash, and a value given to "--help", which
  // takes none. A name with no close match gets no suggestion. "--count=1=2" splits at the first
  // '=' only.
  for (const Case& c : std::vector<Case>{
           {"--label-txt", "Unknown option '--label-txt'. Did you mean '--label-text'?"},
           {"--cont", "Unknown option '--cont'. Did you mean '--count'?"},
           {"--hlp", "Unknown option '--hlp'. Did you mean '--help'?"},
           {"--something", "Unknown option '--something'"},
           {"-z", "Unknown option '-z'"},
           {"--lab", "Unknown option '--lab'. Did you mean '--label-text'?"},
           {"-C", "Unknown option '-C'. Did you mean '-c'?"},
           {"-count", "Unknown option '-count'. Did you mean '--count'?"},
           {"--help=x", "Unknown option '--help=x'. Did you mean '--help'?"},
           {"--count=1=2", "The value '1=2' is invalid for '--count <count>'"},
       }) {
    // "-c 1" comes first to satisfy the required option, so the only error left is the one caused
    // by the typed argument.
    auto result = parser.parse({"take-things", "-c", "1", c.typed});
    EXPECT_EQ(result.output.substr(0, result.output.find('\n')), "Error: " + c.message) << c.typed;
  }
}

TEST(ArgumentParser, HelpPageLayout) {
  // Descriptions start at column 26, as for "-h, --help". "  --label-text <label-text>" is 27
  // characters wide, so its default goes on the next line, padded to that column. In the usage
  // line, the required option appears without brackets.
  EXPECT_EQ(sampleParser().helpPage(std::vector<std::string>{"take-things"}),
            "USAGE: sample-tool take-things --count <count> [--label-text <label-text>] [<items> ...]\n"
            "\n"
            "ARGUMENTS:\n"
            "  <items>\n"
            "\n"
            "OPTIONS:\n"
            "  -c, --count <count>\n"
            "  --label-text <label-text>\n"
            "                          (default: plain)\n"
            "  -h, --help              Show help information.\n");
}

}  // namespace
