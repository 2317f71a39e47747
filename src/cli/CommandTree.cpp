/*
 * Turns the argument list into a running command: agentCommandTree describes every command as
 * data, parseCommandLine runs ArgumentParser over it and converts a run result into a typed
 * CommandRecord by type name, and runCommandLine either writes the parser's help or error text or
 * visits the record to pick the matching runStep overload. Help pages and parse errors go through
 * a CommandLineOutput, so tests can capture them. A command's own output goes wherever its run
 * step writes it. The parser's tree is local to parseCommandLine, so nothing that leaves it may
 * keep pointers into that tree.
 */
#include "cli/CommandTree.hpp"

#include <cstdio>
#include <exception>

#include "commands/GetAppIcon.hpp"
#include "commands/GetDevicesCommand.hpp"
#include "commands/GetMobileDevicesCommand.hpp"
#include "commands/InteractiveCommand.hpp"
#include "commands/Perms.hpp"
#include "commands/RecordDeviceCommand.hpp"
#include "commands/RecordScreenCommand.hpp"
#include "commands/ScreenCaptureBackground.hpp"
#include "commands/SelectScreenCommand.hpp"
#include "commands/SelectWindowCommand.hpp"
#include "io/StderrLine.hpp"

namespace vorlet {

namespace {

// Sets only the five common attributes; shownDefault and repeatable keep their defaults and are
// set by the caller afterwards where needed.
OptionSpec option(std::string field, bool hasShort, bool hasLong, ValueKind kind, bool required) {
  OptionSpec spec;
  spec.field = std::move(field);
  spec.hasShort = hasShort;
  spec.hasLong = hasLong;
  spec.kind = kind;
  spec.required = required;
  return spec;
}

CommandSpec leaf(std::string typeName) {
  CommandSpec spec;
  spec.typeName = std::move(typeName);
  return spec;
}

// Shared by record-screen and record-device, so both show "(default: video)" for the same option,
// matching the "video" default in both record structs.
OptionSpec recordKindOption() {
  OptionSpec spec = option("recordKind", true, true, ValueKind::text, false);
  spec.shownDefault = "video";
  return spec;
}

// Named flags so that each option() call reads as kShort or !kLong instead of a row of bare
// booleans.
constexpr bool kShort = true;
constexpr bool kLong = true;
constexpr bool kRequired = true;
constexpr ValueKind kInteger = ValueKind::integer;
constexpr ValueKind kText = ValueKind::text;

// The selected command's typeName picks the record. Required fields and recordKind are
// dereferenced directly, so this relies on a run result holding a value for each of them. Optional
// fields are passed on still wrapped in std::optional. A type name matched by none of these tests
// yields VorletAgent, whose run step prints the root help page.
CommandRecord makeRecord(const std::string& typeName, const ParsedValues& v) {
  if (typeName == "Perms") return Perms{};
  if (typeName == "Check") return Check{};
  if (typeName == "RequestCapture") return RequestCapture{};
  if (typeName == "RequestA11y") return RequestA11y{};
  if (typeName == "SelectWindow") return SelectWindow{v.integer("ignorePid")};
  if (typeName == "SelectScreen") return SelectScreen{};
  if (typeName == "GetAppIcon") return GetAppIcon{*v.integer("pid")};
  if (typeName == "GetDevices") return GetDevices{};
  if (typeName == "RecordScreen")
    return RecordScreen{*v.text("out"),        *v.integer("display"),     *v.integer("x"),
                        *v.integer("y"),       *v.integer("width"),       *v.integer("height"),
                        v.integers("excludeWindow"), *v.text("recordKind"), v.text("camera"),
                        v.text("microphone")};
  if (typeName == "ScreenCaptureBackground") return ScreenCaptureBackground{};
  if (typeName == "GetMobileDevices") return GetMobileDevices{};
  if (typeName == "RecordDevice")
    return RecordDevice{*v.text("out"), *v.text("device"), *v.text("recordKind"), v.text("camera"),
                        v.text("microphone")};
  if (typeName == "Interactive") return Interactive{};
  return VorletAgent{};
}

// Holds the output by reference, so a context must not outlive the CommandLineOutput it was built
// from; runCommand keeps it on its own stack frame.
struct RunContext {
  std::shared_ptr<Platform> platform;
  const CommandLineOutput& output;
};

// Builds a fresh parser from the tree just to render the page, and resolves commandNames as a path
// of subcommand names starting at the root.
int printHelp(RunContext& context, const std::vector<std::string>& commandNames) {
  context.output.standardOutput(ArgumentParser(agentCommandTree()).helpPage(commandNames));
  return 0;
}

// One run step per command; each returns the process exit code.
int runStep(RunContext& c, const VorletAgent&) { return printHelp(c, {}); }
// perms does nothing by itself; it only shows its own page, which lists check, request-capture and
// request-a11y.
int runStep(RunContext& c, const Perms&) { return printHelp(c, {"perms"}); }
// The comma operator discards whatever runCheck returns, so this step always exits with 0; the
// next two lines do the same.
int runStep(RunContext& c, const Check&) { return runCheck(*c.platform), 0; }
int runStep(RunContext& c, const RequestCapture&) { return runRequestCapture(*c.platform), 0; }
int runStep(RunContext& c, const RequestA11y&) { return runRequestA11y(*c.platform), 0; }
int runStep(RunContext& c, const SelectWindow& command) { return SelectWindowCommand::run(*c.platform, command.ignorePid); }
int runStep(RunContext& c, const SelectScreen&) { return SelectScreenCommand::run(*c.platform); }
int runStep(RunContext& c, const GetAppIcon& command) { return runGetAppIcon(*c.platform, command.pid); }
int runStep(RunContext& c, const GetDevices&) {
  GetDevicesCommand::run(*c.platform);
  return 0;
}
// The options' whole-number coordinates become the double fields of Rect. The recorder lives on
// this frame, so the pointer handed to application->run stays valid until that call returns.
int runStep(RunContext& c, const RecordScreen& command) {
  RecordScreenCommand recorder(c.platform, command.out, command.display,
                               Rect{static_cast<double>(command.x), static_cast<double>(command.y),
                                    static_cast<double>(command.width), static_cast<double>(command.height)},
                               command.excludeWindow, command.recordKind, command.camera, command.microphone,
                               false, std::nullopt);
  c.platform->application->run(&recorder);
  return 0;
}
int runStep(RunContext& c, const ScreenCaptureBackground&) { return runScreenCaptureBackground(*c.platform); }
int runStep(RunContext& c, const GetMobileDevices&) { GetMobileDevicesCommand::run(*c.platform); }
int runStep(RunContext& c, const RecordDevice& command) {
  RecordDeviceCommand::run(*c.platform, command.out, command.device, command.recordKind, command.camera,
                           command.microphone);
}
int runStep(RunContext& c, const Interactive&) {
  InteractiveCommand command(c.platform);
  c.platform->application->run(&command);
  return 0;
}

}  // namespace

// Long names come from the kebab case of each field, for example excludeWindow to --exclude-window
// and recordKind to --record-kind. Short names are the field's first letter, so record-screen gets
// -o, -d, -x, -y, -w, -h, -e, -r, -c and -m, all distinct. x and y have only these short forms.
CommandSpec agentCommandTree() {
  CommandSpec perms = leaf("Perms");
  perms.subcommands = {leaf("Check"), leaf("RequestCapture"), leaf("RequestA11y")};

  CommandSpec selectWindow = leaf("SelectWindow");
  selectWindow.options = {option("ignorePid", !kShort, kLong, kInteger, !kRequired)};

  CommandSpec getAppIcon = leaf("GetAppIcon");
  getAppIcon.positional = PositionalSpec{"pid", kInteger, kRequired, false};

  CommandSpec recordScreen = leaf("RecordScreen");
  OptionSpec excludeWindow = option("excludeWindow", kShort, kLong, kInteger, !kRequired);
  // Each -e or --exclude-window occurrence appends one window number, which makeRecord collects
  // with integers().
  excludeWindow.repeatable = true;
  recordScreen.options = {
      option("out", kShort, kLong, kText, kRequired),
      option("display", kShort, kLong, kInteger, kRequired),
      option("x", kShort, !kLong, kInteger, kRequired),
      option("y", kShort, !kLong, kInteger, kRequired),
      option("width", kShort, kLong, kInteger, kRequired),
      option("height", kShort, kLong, kInteger, kRequired),
      excludeWindow,
      recordKindOption(),
      option("camera", kShort, kLong, kText, !kRequired),
      option("microphone", kShort, kLong, kText, !kRequired),
  };

  CommandSpec recordDevice = leaf("RecordDevice");
  recordDevice.options = {
      option("out", kShort, kLong, kText, kRequired),
      option("device", kShort, kLong, kText, kRequired),
      recordKindOption(),
      option("camera", kShort, kLong, kText, !kRequired),
      option("microphone", kShort, kLong, kText, !kRequired),
  };

  CommandSpec root = leaf("VorletAgent");
  root.subcommands = {perms,        selectWindow,           leaf("SelectScreen"),
                      getAppIcon,   leaf("GetDevices"),     recordScreen,
                      leaf("ScreenCaptureBackground"),      leaf("GetMobileDevices"),
                      recordDevice, leaf("Interactive")};
  return root;
}

ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  ArgumentParser parser(agentCommandTree());
  ParsedCommandLine parsed{parser.parse(arguments), std::nullopt};
  // path.back() is the deepest command selected, so "perms check" yields Check rather than Perms.
  if (parsed.result.kind == ParseResult::Kind::run)
    parsed.record = makeRecord(parsed.result.path.back()->typeName, parsed.result.values);
  // The result's path points into the parser's tree, which ends here.
  parsed.result.path.clear();
  return parsed;
}

// Standard output uses buffered fputs. For standard error one trailing line feed is cut, because
// writeStderrLine adds it back: "bad\n" is written as "bad" plus its line feed, and "bad" stays
// "bad".
CommandLineOutput processOutput() {
  return CommandLineOutput{
      [](const std::string& text) { std::fputs(text.c_str(), stdout); },
      [](const std::string& text) {
        // One write for the whole message; writeStderrLine adds the final line feed.
        writeStderrLine(std::string_view(text).substr(0, text.empty() || text.back() != '\n' ? text.size()
                                                                                            : text.size() - 1));
      },
  };
}

// std::visit calls the runStep overload for the record's active alternative, so each CommandRecord
// alternative needs its own overload here or this line does not compile.
int runCommand(const std::shared_ptr<Platform>& platform, const CommandRecord& record, const CommandLineOutput& output) {
  RunContext context{platform, output};
  return std::visit([&](const auto& command) { return runStep(context, command); }, record);
}

// Help and error results return the parser's own exit code, 0 for help and 64 for a usage error,
// without running anything. Only a run result reaches the try block, and only then is
// parsed.record filled.
int runCommandLine(const std::shared_ptr<Platform>& platform, const std::vector<std::string>& arguments,
                   const CommandLineOutput& output) {
  ParsedCommandLine parsed = parseCommandLine(arguments);
  switch (parsed.result.kind) {
    case ParseResult::Kind::help:
      output.standardOutput(parsed.result.output);
      return parsed.result.exitCode;
    case ParseResult::Kind::error:
      output.standardError(parsed.result.output);
      return parsed.result.exitCode;
    case ParseResult::Kind::run:
      break;
  }
  try {
    return runCommand(platform, *parsed.record, output);
  } catch (const std::exception& error) {
    // No run step is meant to throw; should one, report it as a line instead
    // of ending abnormally.
    output.standardError("Error: " + std::string(error.what()) + "\n");
    // Exit code 1 keeps a thrown run step apart from a usage error (64) and from success (0).
    return 1;
  }
}

int runCommandLine(const std::shared_ptr<Platform>& platform, const std::vector<std::string>& arguments) {
  return runCommandLine(platform, arguments, processOutput());
}

}  // namespace vorlet
