#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorlet {

// A small command-line parser. The command tree is data (CommandSpec); the
// parser selects the command, fills its values, and produces the help page or
// the error text with the exit code. It never prints and never exits, so it
// can be tested without a process.

enum class ValueKind { integer, text };

struct OptionSpec {
  std::string field;  // lowerCamelCase; the long name and placeholder derive from it
  bool hasShort = false;  // "-" + first letter of the field
  bool hasLong = true;    // "--" + kebab-case field
  ValueKind kind = ValueKind::text;
  bool required = false;
  std::optional<std::string> shownDefault;  // "(default: ...)" on the help page
  bool repeatable = false;                  // each occurrence appends one value
};

struct PositionalSpec {
  std::string field;
  ValueKind kind = ValueKind::text;
  bool required = true;
  bool repeatable = false;
};

struct CommandSpec {
  std::string typeName;  // UpperCamelCase record type; the command name derives from it
  std::vector<OptionSpec> options;
  std::optional<PositionalSpec> positional;
  std::vector<CommandSpec> subcommands;
  std::string abstract;  // printed as OVERVIEW when not empty
  bool hidden = false;   // left out of the parent's SUBCOMMANDS list
};

// "excludeWindow" -> "exclude-window", "RequestA11y" -> "request-a11y".
std::string kebabCase(const std::string& camelCase);
// The command name as typed: kebab case of the record type name.
std::string commandName(const CommandSpec& command);

using Value = std::variant<int64_t, std::string>;

// Values of one parsed command, keyed by field name, in the order given.
class ParsedValues {
 public:
  void add(const std::string& field, Value value) { values_[field].push_back(std::move(value)); }
  void set(const std::string& field, Value value) { values_[field] = {std::move(value)}; }
  bool has(const std::string& field) const;
  // Absent when the field has no value; the kind is the field's declared one.
  std::optional<int64_t> integer(const std::string& field) const;
  std::optional<std::string> text(const std::string& field) const;
  std::vector<int64_t> integers(const std::string& field) const;
  std::vector<std::string> texts(const std::string& field) const;

 private:
  std::map<std::string, std::vector<Value>> values_;
};

struct ParseResult {
  enum class Kind { run, help, error };
  Kind kind = Kind::error;
  // The selected command: root first, then each subcommand.
  std::vector<const CommandSpec*> path;
  // For run: the command's values, defaults filled in.
  ParsedValues values;
  // For help: the page (standard output). For error: the whole error text
  // (standard error). Both end with a line feed.
  std::string output;
  int exitCode = 0;  // 0 for run and help, 64 for an error
};

class ArgumentParser {
 public:
  static constexpr int kUsageErrorExitCode = 64;

  explicit ArgumentParser(CommandSpec root);

  // Parses the arguments (without the program path).
  ParseResult parse(const std::vector<std::string>& arguments) const;

  // The help page of the command reached by these subcommand names.
  std::string helpPage(const std::vector<std::string>& commandNames) const;
  std::string helpPage(const std::vector<const CommandSpec*>& path) const;
  // The usage line (without "USAGE: ").
  std::string usage(const std::vector<const CommandSpec*>& path) const;

  const CommandSpec& root() const { return root_; }

 private:
  ParseResult parseHelpCommand(std::vector<const CommandSpec*> path, const std::vector<std::string>& names) const;
  ParseResult parseCommand(std::vector<const CommandSpec*> path, const std::vector<std::string>& tokens) const;
  ParseResult error(const std::vector<const CommandSpec*>& path, const std::string& message) const;
  ParseResult help(const std::vector<const CommandSpec*>& path) const;

  CommandSpec root_;
};

}  // namespace vorlet
