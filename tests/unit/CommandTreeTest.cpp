// The agent's command line as users see it: exact texts, streams and exit codes.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "cli/CommandTree.hpp"

using namespace vorlet;

namespace {

// Expected usage line for record-screen, shared by every error case and by the help page below.
// Required options come first in declaration order, then the repeatable one marked with "...",
// then the optional ones in brackets.
const std::string kRecordScreenUsage =
    "vorlet-agent record-screen --out <out> --display <display> -x <x> -y <y> --width <width> --height <height> "
    "[--exclude-window <exclude-window> ...] [--record-kind <record-kind>] [--camera <camera>] "
    "[--microphone <microphone>]";

// Builds the exact error text: the message, the usage line of the command the error belongs to,
// and a pointer to that command's help. For example, path "vorlet-agent get-devices" ends the text
// with "  See 'vorlet-agent get-devices --help' for more information."
std::string errorText(const std::string& message, const std::string& usage, const std::string& path) {
  return "Error: " + message + "\nUsage: " + usage + "\n  See '" + path + " --help' for more information.\n";
}

// Takes the expected page from the parser itself, so the table checks which page is chosen; the
// literal tests further down pin the text of each page.
std::string helpOf(const std::vector<std::string>& names) {
  return ArgumentParser(agentCommandTree()).helpPage(names);
}

// Splits on whitespace only, with no quoting, so no single argument in a case string may contain a
// space.
std::vector<std::string> split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// A record-screen line with every required option, all in short form. Cases append to it to test
// what follows a complete record.
const std::string kCompleteRecordScreen = "record-screen -o /tmp/rec -d 1 -x 0 -y 0 -w 800 -h 600";

// Expected outcome of one command line. In the table, run and help cases exit 0 and parse errors
// exit 64.
struct Case {
  std::string arguments;
  ParseResult::Kind kind;
  int exitCode;
  std::string output;  // exact help page or error text; empty for run
};

// Lets gtest name a failing parameter by its command line instead of printing the raw bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* os) { *os << "vorlet-agent " << c.arguments; }

// Parameterized fixture: every Case in the table below goes through the same checks.
class CommandLineCase : public testing::TestWithParam<Case> {};

TEST_P(CommandLineCase, GivesExactTextAndExitCode) {
  const Case& c = GetParam();
  // Only the words after the program name are passed in; the "vorlet-agent" in the expected texts
  // comes from the tree.
  ParsedCommandLine parsed = parseCommandLine(split(c.arguments));
  EXPECT_EQ(parsed.result.kind, c.kind) << c.arguments;
  EXPECT_EQ(parsed.result.exitCode, c.exitCode) << c.arguments;
  EXPECT_EQ(parsed.result.output, c.output) << c.arguments;
  // A record is produced only for a run result; help and error results leave it empty.
  EXPECT_EQ(parsed.record.has_value(), c.kind == ParseResult::Kind::run);
}

// Exact results for whole command lines. On record-screen, -h is the height. A trailing -h with no
// value is a missing-value error, yet a line that does not form a valid record and contains --help
// or a height given with -h yields the command's help. Unknown options are reported before missing
// required ones. Suggestions prefer a prefix over a close spelling and may be short-only names. A
// negative number reads as an option, not a pid. Several unexpected words are counted in one
// message.
INSTANTIATE_TEST_SUITE_P(
    AgentTree, CommandLineCase,
    testing::Values(
        // Root and perms run without a subcommand: their run step prints help.
        Case{"", ParseResult::Kind::run, 0, ""},
        Case{"perms", ParseResult::Kind::run, 0, ""},
        Case{"--help", ParseResult::Kind::help, 0, helpOf({})},
        Case{"-h", ParseResult::Kind::help, 0, helpOf({})},
        Case{"perms -h", ParseResult::Kind::help, 0, helpOf({"perms"})},
        Case{"perms check --help", ParseResult::Kind::help, 0, helpOf({"perms", "check"})},
        Case{"help record-screen", ParseResult::Kind::help, 0, helpOf({"record-screen"})},
        Case{"help perms request-a11y", ParseResult::Kind::help, 0, helpOf({"perms", "request-a11y"})},
        Case{"help", ParseResult::Kind::help, 0, helpOf({})},
        // -h is the height on record-screen.
        Case{kCompleteRecordScreen, ParseResult::Kind::run, 0, ""},
        Case{"record-screen -h", ParseResult::Kind::error, 64,
             errorText("Missing value for '-h <height>'", kRecordScreenUsage, "vorlet-agent record-screen")},
        Case{"record-screen", ParseResult::Kind::error, 64,
             errorText("Missing expected argument '--out <out>'", kRecordScreenUsage, "vorlet-agent record-screen")},
        Case{"record-screen -o /tmp/rec -d 1 -y 0 -w 8 --height 6", ParseResult::Kind::error, 64,
             errorText("Missing expected argument '-x <x>'", kRecordScreenUsage, "vorlet-agent record-screen")},
        // Incomplete record with a help name among the arguments, claimed or not.
        Case{"record-screen -o /tmp/rec -d 1 -x 0 -y 0 -h 600", ParseResult::Kind::help, 0, helpOf({"record-screen"})},
        Case{"record-screen --help", ParseResult::Kind::help, 0, helpOf({"record-screen"})},
        Case{kCompleteRecordScreen + " --help", ParseResult::Kind::help, 0, helpOf({"record-screen"})},
        Case{kCompleteRecordScreen + " -e 12 34", ParseResult::Kind::error, 64,
             errorText("Unexpected argument '34'", kRecordScreenUsage, "vorlet-agent record-screen")},
        Case{kCompleteRecordScreen + " -e", ParseResult::Kind::error, 64,
             errorText("Missing value for '-e <exclude-window>'", kRecordScreenUsage, "vorlet-agent record-screen")},
        Case{kCompleteRecordScreen + " --exclude-window=x1", ParseResult::Kind::error, 64,
             errorText("The value 'x1' is invalid for '--exclude-window <exclude-window>'", kRecordScreenUsage,
                       "vorlet-agent record-screen")},
        Case{"record-screen -o /tmp/rec -d one", ParseResult::Kind::error, 64,
             errorText("The value 'one' is invalid for '-d <display>'", kRecordScreenUsage,
                       "vorlet-agent record-screen")},
        Case{kCompleteRecordScreen + " --widht 5", ParseResult::Kind::error, 64,
             errorText("Unknown option '--widht'. Did you mean '--width'?", kRecordScreenUsage,
                       "vorlet-agent record-screen")},
        Case{kCompleteRecordScreen + " --zzzzzzzz", ParseResult::Kind::error, 64,
             errorText("Unknown option '--zzzzzzzz'", kRecordScreenUsage, "vorlet-agent record-screen")},
        Case{kCompleteRecordScreen + " -q", ParseResult::Kind::error, 64,
             errorText("Unknown option '-q'", kRecordScreenUsage, "vorlet-agent record-screen")},
        // Options are read before the record is checked: an unknown option beats a missing one.
        Case{"record-screen -o /tmp/rec --widht 5", ParseResult::Kind::error, 64,
             errorText("Unknown option '--widht'. Did you mean '--width'?", kRecordScreenUsage,
                       "vorlet-agent record-screen")},
        Case{"record-screen -o /tmp/rec --bogus --help", ParseResult::Kind::help, 0, helpOf({"record-screen"})},
        Case{"record-screen -o /tmp/rec --bogus -h 6", ParseResult::Kind::help, 0, helpOf({"record-screen"})},
        Case{"record-screen -o /tmp/rec extra", ParseResult::Kind::error, 64,
             errorText("Missing expected argument '--display <display>'", kRecordScreenUsage,
                       "vorlet-agent record-screen")},
        // Suggestions: prefixes beat close names, short-only names are candidates,
        // and the name called unknown is never the one suggested.
        Case{kCompleteRecordScreen + " --mic usb", ParseResult::Kind::error, 64,
             errorText("Unknown option '--mic'. Did you mean '--microphone'?", kRecordScreenUsage,
                       "vorlet-agent record-screen")},
        Case{"record-screen -o /tmp/rec -d 1 -X 0", ParseResult::Kind::error, 64,
             errorText("Unknown option '-X'. Did you mean '-x'?", kRecordScreenUsage, "vorlet-agent record-screen")},
        Case{"record-screen -o /tmp/rec -d 1 --y 0", ParseResult::Kind::error, 64,
             errorText("Unknown option '--y'. Did you mean '-y'?", kRecordScreenUsage, "vorlet-agent record-screen")},
        Case{"record-screen --help=foo", ParseResult::Kind::error, 64,
             errorText("Unknown option '--help=foo'. Did you mean '--help'?", kRecordScreenUsage,
                       "vorlet-agent record-screen")},
        Case{"get-devices --help=foo", ParseResult::Kind::error, 64,
             errorText("Unknown option '--help=foo'. Did you mean '--help'?", "vorlet-agent get-devices",
                       "vorlet-agent get-devices")},
        Case{"select-window -i 5", ParseResult::Kind::error, 64,
             errorText("Unknown option '-i'. Did you mean '--ignore-pid'?",
                       "vorlet-agent select-window [--ignore-pid <ignore-pid>]", "vorlet-agent select-window")},
        Case{"record-device -o /tmp/rec", ParseResult::Kind::error, 64,
             errorText("Missing expected argument '--device <device>'",
                       "vorlet-agent record-device --out <out> --device <device> [--record-kind <record-kind>] "
                       "[--camera <camera>] [--microphone <microphone>]",
                       "vorlet-agent record-device")},
        Case{"get-app-icon", ParseResult::Kind::error, 64,
             errorText("Missing expected argument '<pid>'", "vorlet-agent get-app-icon <pid>",
                       "vorlet-agent get-app-icon")},
        Case{"get-app-icon abc", ParseResult::Kind::error, 64,
             errorText("The value 'abc' is invalid for '<pid>'", "vorlet-agent get-app-icon <pid>",
                       "vorlet-agent get-app-icon")},
        Case{"get-app-icon 9223372036854775808", ParseResult::Kind::error, 64,
             errorText("The value '9223372036854775808' is invalid for '<pid>'", "vorlet-agent get-app-icon <pid>",
                       "vorlet-agent get-app-icon")},
        // A value written as an option is not taken as the positional integer.
        Case{"get-app-icon -5", ParseResult::Kind::error, 64,
             errorText("Unknown option '-5'", "vorlet-agent get-app-icon <pid>", "vorlet-agent get-app-icon")},
        Case{"get-app-icon 1 2", ParseResult::Kind::error, 64,
             errorText("Unexpected argument '2'", "vorlet-agent get-app-icon <pid>", "vorlet-agent get-app-icon")},
        Case{"get-devices extra", ParseResult::Kind::error, 64,
             errorText("Unexpected argument 'extra'", "vorlet-agent get-devices", "vorlet-agent get-devices")},
        Case{"get-devices a b c", ParseResult::Kind::error, 64,
             errorText("3 unexpected arguments: 'a', 'b', 'c'", "vorlet-agent get-devices",
                       "vorlet-agent get-devices")},
        Case{"get-devices --bogus --help", ParseResult::Kind::help, 0, helpOf({"get-devices"})},
        Case{"select-window --ignore-pid", ParseResult::Kind::error, 64,
             errorText("Missing value for '--ignore-pid <ignore-pid>'",
                       "vorlet-agent select-window [--ignore-pid <ignore-pid>]", "vorlet-agent select-window")},
        Case{"select-window --ignore-pd 5", ParseResult::Kind::error, 64,
             errorText("Unknown option '--ignore-pd'. Did you mean '--ignore-pid'?",
                       "vorlet-agent select-window [--ignore-pid <ignore-pid>]", "vorlet-agent select-window")},
        // A command name the tree does not have, and subcommands after options.
        Case{"record", ParseResult::Kind::error, 64,
             errorText("Unexpected argument 'record'", "vorlet-agent <subcommand>", "vorlet-agent")},
        Case{"perms nope", ParseResult::Kind::error, 64,
             errorText("Unexpected argument 'nope'", "vorlet-agent perms <subcommand>", "vorlet-agent perms")},
        Case{"help nope", ParseResult::Kind::error, 64,
             errorText("Unexpected argument 'nope'", "vorlet-agent help [<subcommands> ...]", "vorlet-agent help")}));

// The root page lists subcommands in declaration order, not alphabetically, and ends with the hint
// to use help with a subcommand. Option descriptions start at a fixed column, the same one the
// default note uses in the record-screen page.
TEST(CommandTree, RootHelpListsTheTenSubcommandsInOrder) {
  EXPECT_EQ(helpOf({}),
            "USAGE: vorlet-agent <subcommand>\n"
            "\n"
            "OPTIONS:\n"
            "  -h, --help              Show help information.\n"
            "\n"
            "SUBCOMMANDS:\n"
            "  perms\n"
            "  select-window\n"
            "  select-screen\n"
            "  get-app-icon\n"
            "  get-devices\n"
            "  record-screen\n"
            "  screen-capture-background\n"
            "  get-mobile-devices\n"
            "  record-device\n"
            "  interactive\n"
            "\n"
            "  See 'vorlet-agent help <subcommand>' for detailed help.\n");
}

// A nested group's hint gives its full path, "help perms <subcommand>", rather than the root's.
TEST(CommandTree, PermsHelpPointsAtItsOwnHelpPath) {
  EXPECT_EQ(helpOf({"perms"}),
            "USAGE: vorlet-agent perms <subcommand>\n"
            "\n"
            "OPTIONS:\n"
            "  -h, --help              Show help information.\n"
            "\n"
            "SUBCOMMANDS:\n"
            "  check\n"
            "  request-capture\n"
            "  request-a11y\n"
            "\n"
            "  See 'vorlet-agent help perms <subcommand>' for detailed help.\n");
}

// Both the height and help show -h as their short name. Options appear in declaration order with
// help last, and -x and -y have no long form. The default for --record-kind sits on its own line
// under the option.
TEST(CommandTree, RecordScreenHelpListsHeightAndHelpUnderMinusH) {
  EXPECT_EQ(helpOf({"record-screen"}),
            "USAGE: " + kRecordScreenUsage +
                "\n"
                "\n"
                "OPTIONS:\n"
                "  -o, --out <out>\n"
                "  -d, --display <display>\n"
                "  -x <x>\n"
                "  -y <y>\n"
                "  -w, --width <width>\n"
                "  -h, --height <height>\n"
                "  -e, --exclude-window <exclude-window>\n"
                "  -r, --record-kind <record-kind>\n"
                "                          (default: video)\n"
                "  -c, --camera <camera>\n"
                "  -m, --microphone <microphone>\n"
                "  -h, --help              Show help information.\n");
}

// A command with a positional argument gets an ARGUMENTS section before OPTIONS.
TEST(CommandTree, GetAppIconHelpShowsItsArgument) {
  EXPECT_EQ(helpOf({"get-app-icon"}),
            "USAGE: vorlet-agent get-app-icon <pid>\n"
            "\n"
            "ARGUMENTS:\n"
            "  <pid>\n"
            "\n"
            "OPTIONS:\n"
            "  -h, --help              Show help information.\n");
}

// The "=value" form on a short option is not split: "-e=5" is reported whole as an unknown option,
// and '-e' is suggested.
TEST(CommandTree, ShortOptionWithEqualsIsUnknown) {
  auto parsed = parseCommandLine(split(kCompleteRecordScreen + " -e=5"));
  EXPECT_EQ(parsed.result.kind, ParseResult::Kind::error);
  // Only the first line is compared; the usage and help hint that follow are the same as in the
  // table cases.
  EXPECT_EQ(parsed.result.output.substr(0, parsed.result.output.find('\n')),
            "Error: Unknown option '-e=5'. Did you mean '-e'?");
}

// Mixes the "--opt=value" and "--opt value" forms. The two -e values accumulate in the order
// given.
TEST(CommandTree, RecordScreenExclusionsInOrderAndOptionalsFilled) {
  auto parsed = parseCommandLine(
      split("record-screen --out=/x --display 2 -x 3 -y 7 --width=1 --height 2 -e 12 -e 34 -c cam -m mic -r interactive"));
  ASSERT_TRUE(parsed.record) << parsed.result.output;
  // std::get throws std::bad_variant_access if the record is another command's alternative, so a
  // wrong routing fails the test here.
  auto& r = std::get<RecordScreen>(*parsed.record);
  EXPECT_EQ(r.out, "/x");
  EXPECT_EQ(r.display, 2);
  EXPECT_EQ(r.x, 3);
  EXPECT_EQ(r.y, 7);
  EXPECT_EQ(r.width, 1);
  EXPECT_EQ(r.height, 2);
  EXPECT_EQ(r.excludeWindow, (std::vector<int64_t>{12, 34}));
  EXPECT_EQ(r.recordKind, "interactive");
  EXPECT_EQ(r.camera, "cam");
  EXPECT_EQ(r.microphone, "mic");
}

// Unset options take their declared defaults: no exclusions, record kind "video", and empty camera
// and microphone. "-h 600" fills the height.
TEST(CommandTree, RecordScreenDefaults) {
  auto parsed = parseCommandLine(split(kCompleteRecordScreen));
  ASSERT_TRUE(parsed.record);
  auto& r = std::get<RecordScreen>(*parsed.record);
  EXPECT_TRUE(r.excludeWindow.empty());
  EXPECT_EQ(r.recordKind, "video");
  EXPECT_FALSE(r.camera);
  EXPECT_FALSE(r.microphone);
  EXPECT_EQ(r.height, 600);
}

// Here -d is --device and takes a string, unlike record-screen's -d, which must be an integer
// display.
TEST(CommandTree, RecordDeviceDefaults) {
  auto parsed = parseCommandLine({"record-device", "-o", "/tmp/rec", "-d", "ABC"});
  ASSERT_TRUE(parsed.record);
  auto& r = std::get<RecordDevice>(*parsed.record);
  EXPECT_EQ(r.out, "/tmp/rec");
  EXPECT_EQ(r.device, "ABC");
  EXPECT_EQ(r.recordKind, "video");
  EXPECT_FALSE(r.camera);
  EXPECT_FALSE(r.microphone);
}

// --ignore-pid is an optional integer: when given it holds the value, and when absent it stays
// empty rather than becoming zero.
TEST(CommandTree, SelectWindowIgnorePid) {
  auto with = parseCommandLine({"select-window", "--ignore-pid", "501"});
  ASSERT_TRUE(with.record);
  EXPECT_EQ(std::get<SelectWindow>(*with.record).ignorePid, 501);
  auto without = parseCommandLine({"select-window"});
  ASSERT_TRUE(without.record);
  EXPECT_FALSE(std::get<SelectWindow>(*without.record).ignorePid);
}

// pid is read as a 64-bit integer, so 4294967296, which is 2^32, is kept whole. After "--" a
// leading minus no longer marks an option, so -7 becomes the pid, unlike "get-app-icon -5" in the
// table.
TEST(CommandTree, GetAppIconTakesAnyInt64) {
  auto parsed = parseCommandLine({"get-app-icon", "4294967296"});
  ASSERT_TRUE(parsed.record);
  EXPECT_EQ(std::get<GetAppIcon>(*parsed.record).pid, 4294967296);
  auto afterTerminator = parseCommandLine({"get-app-icon", "--", "-7"});
  ASSERT_TRUE(afterTerminator.record);
  EXPECT_EQ(std::get<GetAppIcon>(afterTerminator.record.value()).pid, -7);
}

// Each command that needs no input parses to its own CommandRecord alternative. The expected index
// comes from constructing that alternative, so the table does not depend on the variant's order.
TEST(CommandTree, EveryCommandPathGivesItsRecord) {
  struct Expect {
    std::vector<std::string> arguments;
    size_t index;
  };
  const std::vector<Expect> table = {
      {{}, CommandRecord(VorletAgent{}).index()},
      {{"perms"}, CommandRecord(Perms{}).index()},
      {{"perms", "check"}, CommandRecord(Check{}).index()},
      {{"perms", "request-capture"}, CommandRecord(RequestCapture{}).index()},
      {{"perms", "request-a11y"}, CommandRecord(RequestA11y{}).index()},
      {{"select-screen"}, CommandRecord(SelectScreen{}).index()},
      {{"get-devices"}, CommandRecord(GetDevices{}).index()},
      {{"screen-capture-background"}, CommandRecord(ScreenCaptureBackground{}).index()},
      {{"get-mobile-devices"}, CommandRecord(GetMobileDevices{}).index()},
      {{"interactive"}, CommandRecord(Interactive{}).index()},
  };
  for (const Expect& e : table) {
    auto parsed = parseCommandLine(e.arguments);
    ASSERT_TRUE(parsed.record) << parsed.result.output;
    EXPECT_EQ(parsed.record->index(), e.index);
  }
}

// runCommandLine sends help to the out callback and errors to the err callback, and returns the
// exit code. Root and perms with no subcommand run a step that prints their help and exits 0.
TEST(CommandTree, RunCommandLineRoutesHelpAndErrorsToTheirStreams) {
  auto platform = std::make_shared<Platform>();
  std::string out, err;
  CommandLineOutput output{[&](const std::string& s) { out += s; }, [&](const std::string& s) { err += s; }};
  EXPECT_EQ(runCommandLine(platform, {}, output), 0);
  EXPECT_EQ(out, helpOf({}));
  EXPECT_EQ(err, "");
  out.clear();
  EXPECT_EQ(runCommandLine(platform, {"perms"}, output), 0);
  EXPECT_EQ(out, helpOf({"perms"}));
  out.clear();
  // out is empty again, so this call writes nothing to out; err is still empty from the earlier
  // calls, so it must hold this error alone.
  EXPECT_EQ(runCommandLine(platform, {"get-devices", "extra"}, output), 64);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, errorText("Unexpected argument 'extra'", "vorlet-agent get-devices", "vorlet-agent get-devices"));
}

// Its preflight throws a runtime_error, letting the test see how runCommandLine reports an
// exception raised while a command runs.
class ThrowingPermissions : public Permissions {
 public:
  bool preflightScreenCaptureAccess() override { throw std::runtime_error("no answer"); }
  bool requestScreenCaptureAccess() override { return false; }
  bool isProcessTrusted(bool) override { return false; }
};

// An exception from the "perms check" run step becomes "Error: " plus its message on err, with no
// usage text, and exit code 1 instead of 64.
TEST(CommandTree, AnErrorFromARunStepIsOneLineAndExitCode1) {
  auto platform = std::make_shared<Platform>();
  platform->permissions = std::make_shared<ThrowingPermissions>();
  std::string out, err;
  CommandLineOutput output{[&](const std::string& s) { out += s; }, [&](const std::string& s) { err += s; }};
  EXPECT_EQ(runCommandLine(platform, {"perms", "check"}, output), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Error: no answer\n");
}

}  // namespace
