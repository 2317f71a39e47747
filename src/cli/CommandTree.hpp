#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/ArgumentParser.hpp"
#include "cli/CommandRecords.hpp"
#include "platform/Platform.hpp"

namespace vorlet {

// The agent's command tree: every command, its options and positional argument.
CommandSpec agentCommandTree();

struct ParsedCommandLine {
  ParseResult result;
  // The filled record when the result is `run`.
  std::optional<CommandRecord> record;
};

// Parses without printing or running anything.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments);

// Where the command line's own texts go: help pages and parse errors.
struct CommandLineOutput {
  std::function<void(const std::string&)> standardOutput;
  std::function<void(const std::string&)> standardError;
};
// Standard output (buffered) and standard error (one write per message).
CommandLineOutput processOutput();

// Runs the command's run step and returns the exit code.
int runCommand(const std::shared_ptr<Platform>& platform, const CommandRecord& record, const CommandLineOutput& output);

// Parses the arguments (without the program path) against the agent's
// command tree and runs the command. Help goes to standard output, parse
// errors to standard error. Returns the process exit code.
int runCommandLine(const std::shared_ptr<Platform>& platform, const std::vector<std::string>& arguments);
int runCommandLine(const std::shared_ptr<Platform>& platform, const std::vector<std::string>& arguments,
                   const CommandLineOutput& output);

}  // namespace vorlet
