#include "cli/ArgumentParser.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace vorlet {

namespace {

// The hidden help subcommand's type name kebab-cases to "help", the word users type.
constexpr const char* kHelpTypeName = "Help";
constexpr const char* kHelpAbstract = "Show subcommand help information.";
constexpr const char* kHelpOptionText = "Show help information.";
// Help pages put descriptions in a column; longer labels push theirs to the next line.
constexpr size_t kLabelColumn = 26;
// Long names whose edit distance to a mistyped one is below this are suggested.
constexpr size_t kSuggestionDistanceLimit = 4;

// Only exact tokens count; "--help=x" is not a help name here.
bool isHelpName(const std::string& token) { return token == "-h" || token == "--help"; }

// Anything that starts with a dash (and is not a lone dash) is written as an
// option, so it is never taken as an option's value; "--" ends the options.
bool looksLikeOption(const std::string& token) { return token.size() > 1 && token[0] == '-'; }

// Long names come from the field in kebab case, short names from its first character: field
// "outputPath" gives "--output-path" and "-o".
std::string longName(const OptionSpec& option) { return "--" + kebabCase(option.field); }
std::string shortName(const OptionSpec& option) { return std::string("-") + option.field.substr(0, 1); }

std::string placeholder(const OptionSpec& option) {
  return option.hasLong ? kebabCase(option.field) : option.field.substr(0, 1);
}

std::string preferredName(const OptionSpec& option) {
  return option.hasLong ? longName(option) : shortName(option);
}

std::string synopsis(const OptionSpec& option) { return preferredName(option) + " <" + placeholder(option) + ">"; }
std::string synopsis(const PositionalSpec& positional) { return "<" + kebabCase(positional.field) + ">"; }

// Accepts an optional sign and decimal digits only. "+42" gives 42 and "-7" gives -7, while "12x",
// "", "+-3" and values out of int64 range give nothing (from_chars reports the overflow).
std::optional<int64_t> toInteger(const std::string& text) {
  std::string_view digits(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits.front())) || digits.front() == '-'))
    return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (text.front() == '+' && digits.front() == '-') return std::nullopt;
  return value;
}

// Levenshtein distance kept in one row, where diagonal holds the previous row's value at j-1.
// "verbos" to "verbose" is 1, and "outptu" to "output" is 2, since a swap costs two substitutions.
size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Root first, joined by spaces, as in "tool record".
std::string commandPathText(const std::vector<const CommandSpec*>& path) {
  std::string text;
  for (const CommandSpec* command : path) {
    if (!text.empty()) text += ' ';
    text += commandName(*command);
  }
  return text;
}

// Descriptions start at column 26 and need at least two spaces before them. "  -v <v>" is 8
// characters and gets 18 spaces of padding; a line of 25 or more characters breaks, and its
// description goes on the next line, indented 26.
std::string helpLine(const std::string& label, const std::string& description) {
  std::string line = "  " + label;
  if (description.empty()) return line + "\n";
  if (line.size() + 2 > kLabelColumn) {
    line += "\n";
    line.append(kLabelColumn, ' ');
  } else {
    line.append(kLabelColumn - line.size(), ' ');
  }
  return line + description + "\n";
}

// typedName is the name as written, without any "=value"; option stays null when the command has
// no such name.
struct OptionMatch {
  const OptionSpec* option = nullptr;
  std::string typedName;
  std::optional<std::string> inlineValue;
};

// Only tokens starting with "--" can carry "=value"; other tokens must equal a short name whole,
// so "-ofile" or "-o=file" does not match. When two options give the same name, the later one in
// command.options wins.
OptionMatch matchOption(const CommandSpec& command, const std::string& token) {
  OptionMatch match;
  if (token.rfind("--", 0) == 0) {
    size_t equals = token.find('=');
    match.typedName = token.substr(0, equals);
    if (equals != std::string::npos) match.inlineValue = token.substr(equals + 1);
    for (const OptionSpec& option : command.options)
      if (option.hasLong && longName(option) == match.typedName) match.option = &option;
  } else {
    match.typedName = token;
    for (const OptionSpec& option : command.options)
      if (option.hasShort && shortName(option) == token) match.option = &option;
  }
  return match;
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Drops leading dashes; a token of only dashes becomes empty, because npos is clamped to the size.
std::string withoutDashes(const std::string& name) { return name.substr(std::min(name.find_first_not_of('-'), name.size())); }

// The option name most likely meant by a name the command does not have, long
// and short names alike: the same word in another case, then a name that
// starts with what was typed, then the nearest by edit distance that still
// keeps part of what was typed. Never the typed name itself.
std::optional<std::string> suggestion(const CommandSpec& command, const std::string& typed) {
  std::vector<std::string> candidates;
  for (const OptionSpec& option : command.options) {
    if (option.hasLong) candidates.push_back(longName(option));
    if (option.hasShort) candidates.push_back(shortName(option));
  }
  candidates.push_back("--help");
  candidates.push_back("-h");
  // "--Output=x" reduces to "output"; case, dashes and any inline value do not affect matching.
  const std::string word = lowerCase(withoutDashes(typed.substr(0, typed.find('='))));
  // "-" or "--" alone leaves nothing to compare, so no suggestion is made.
  if (word.empty()) return std::nullopt;
  const std::string* best = nullptr;
  size_t bestRank = SIZE_MAX;
  for (const std::string& candidate : candidates) {
    // Long and short names meet on the same reduced word, so typed "--o" ranks "-o" at 0.
    if (candidate == typed) continue;
    const std::string other = lowerCase(withoutDashes(candidate));
    size_t rank = SIZE_MAX;
    if (other == word) {
      rank = 0;
    } else if (other.rfind(word, 0) == 0) {
      rank = 1;
    } else {
      size_t distance = editDistance(other, word);
      // The distance must stay below the word's length, so "-x" gets no "-h": their distance of 1
      // would replace the whole word. "--outpt" against "--output" is no prefix but has distance
      // 1, so it ranks 2.
      if (distance < kSuggestionDistanceLimit && distance < word.size()) rank = 1 + distance;
    }
    // The strict comparison keeps the first of equal ranks: options in declaration order, long
    // before short, then the help names.
    if (rank < bestRank) {
      best = &candidate;
      bestRank = rank;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::string unknownOptionMessage(const CommandSpec& command, const std::string& name) {
  std::string message = "Unknown option '" + name;
  if (auto close = suggestion(command, name)) return message + "'. Did you mean '" + *close + "'?";
  return message + "'";
}

// The name an unknown option argument is reported under: its name without an
// inline value, or the whole argument when that name is one the command knows
// but cannot take a value (the help name).
std::string unknownOptionName(const CommandSpec& command, const std::string& token) {
  OptionMatch match = matchOption(command, token);
  // "--help=x" is reported whole, while "--colour=red" is reported as "--colour".
  if (match.inlineValue && isHelpName(match.typedName)) return token;
  return match.typedName;
}

// On a failed integer parse, value is left as it was and the caller reports the error.
bool convert(ValueKind kind, const std::string& text, Value& value) {
  if (kind == ValueKind::text) {
    value = text;
    return true;
  }
  auto integer = toInteger(text);
  if (!integer) return false;
  value = *integer;
  return true;
}

}  // namespace

// Each capital letter after the first becomes a dash and its lower case: "outputPath" gives
// "output-path", and "HTTPPort" gives "h-t-t-p-port".
std::string kebabCase(const std::string& camelCase) {
  std::string name;
  for (size_t i = 0; i < camelCase.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(camelCase[i]);
    if (std::isupper(c)) {
      if (i > 0) name += '-';
      name += static_cast<char>(std::tolower(c));
    } else {
      name += static_cast<char>(c);
    }
  }
  return name;
}

std::string commandName(const CommandSpec& command) { return kebabCase(command.typeName); }

namespace {

// Hidden subcommands match too, which is how "help" is found.
const CommandSpec* findSubcommand(const CommandSpec& command, const std::string& name) {
  for (const CommandSpec& sub : command.subcommands) {
    if (commandName(sub) == name) return &sub;
  }
  return nullptr;
}

// "part", "part ..." for a repeatable one, in brackets when optional.
template <typename Spec>
std::string usagePart(std::string part, const Spec& spec) {
  if (spec.repeatable) part += " ...";
  return spec.required ? part : "[" + part + "]";
}

}  // namespace

// A field stored with no values counts as absent.
bool ParsedValues::has(const std::string& field) const {
  auto it = values_.find(field);
  return it != values_.end() && !it->second.empty();
}

// The last value wins for a repeated field; values of the other kind are skipped, so integer() on
// a text field is empty.
std::optional<int64_t> ParsedValues::integer(const std::string& field) const {
  auto all = integers(field);
  if (all.empty()) return std::nullopt;
  return all.back();
}

std::optional<std::string> ParsedValues::text(const std::string& field) const {
  auto all = texts(field);
  if (all.empty()) return std::nullopt;
  return all.back();
}

std::vector<int64_t> ParsedValues::integers(const std::string& field) const {
  std::vector<int64_t> result;
  auto it = values_.find(field);
  if (it == values_.end()) return result;
  for (const Value& value : it->second)
    if (auto* integer = std::get_if<int64_t>(&value)) result.push_back(*integer);
  return result;
}

std::vector<std::string> ParsedValues::texts(const std::string& field) const {
  std::vector<std::string> result;
  auto it = values_.find(field);
  if (it == values_.end()) return result;
  for (const Value& value : it->second)
    if (auto* text = std::get_if<std::string>(&value)) result.push_back(*text);
  return result;
}

// parse recognises this command by its address as the root's last subcommand, so it is appended
// after all of the root's own subcommands.
ArgumentParser::ArgumentParser(CommandSpec root) : root_(std::move(root)) {
  CommandSpec helpCommand;
  helpCommand.typeName = kHelpTypeName;
  helpCommand.abstract = kHelpAbstract;
  helpCommand.hidden = true;
  helpCommand.positional = PositionalSpec{"subcommands", ValueKind::text, false, true};
  root_.subcommands.push_back(std::move(helpCommand));
}

// arguments start after the program name: the first token is matched against the root's
// subcommands.
ParseResult ArgumentParser::parse(const std::vector<std::string>& arguments) const {
  std::vector<const CommandSpec*> path{&root_};
  size_t next = 0;
  // Subcommand names come before any option.
  while (next < arguments.size()) {
    const CommandSpec* current = path.back();
    const CommandSpec* found = findSubcommand(*current, arguments[next]);
    if (!found) break;
    path.push_back(found);
    ++next;
    // Only help directly under the root is special: "tool help record" becomes parseHelpCommand
    // with ["record"].
    if (path.size() == 2 && path.back() == &root_.subcommands.back())
      return parseHelpCommand(path, std::vector<std::string>(arguments.begin() + next, arguments.end()));
  }
  return parseCommand(path, std::vector<std::string>(arguments.begin() + next, arguments.end()));
}

// Help names among the words are skipped, so "help record --help" shows record's page. An unknown
// word is reported with help's own usage.
ParseResult ArgumentParser::parseHelpCommand(std::vector<const CommandSpec*> helpPath,
                                             const std::vector<std::string>& names) const {
  std::vector<const CommandSpec*> target{&root_};
  for (const std::string& name : names) {
    if (isHelpName(name)) continue;
    const CommandSpec* current = target.back();
    const CommandSpec* found = findSubcommand(*current, name);
    if (!found) return error(helpPath, "Unexpected argument '" + name + "'");
    target.push_back(found);
  }
  return help(target);
}

ParseResult ArgumentParser::parseCommand(std::vector<const CommandSpec*> path,
                                         const std::vector<std::string>& tokens) const {
  const CommandSpec& command = *path.back();
  ParseResult result;
  result.path = path;
  ParsedValues& values = result.values;

  // Arguments before "--" that are written as options: only these can be help requests.
  size_t terminator = std::find(tokens.begin(), tokens.end(), "--") - tokens.begin();
  std::vector<bool> used(tokens.size(), false);
  std::vector<size_t> positionalCandidates;

  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    // The "--" itself is consumed, so it is never reported as unexpected.
    if (i == terminator) {
      used[i] = true;
      continue;
    }
    // After "--" every token is positional, even "-x".
    if (i > terminator || !looksLikeOption(token)) {
      positionalCandidates.push_back(i);
      continue;
    }
    OptionMatch match = matchOption(command, token);
    // Unmatched option tokens stay unused here; the checks below decide whether they are help
    // requests or unknown options.
    if (!match.option) continue;  // left over: a help request or an unknown option
    const OptionSpec& option = *match.option;
    used[i] = true;
    std::string text;
    if (match.inlineValue) {
      text = *match.inlineValue;
    } else if (i + 1 < tokens.size() && !looksLikeOption(tokens[i + 1])) {
      // Advancing i keeps the value token from becoming a positional candidate.
      text = tokens[++i];
      used[i] = true;
    } else {
      return error(path, "Missing value for '" + match.typedName + " <" + placeholder(option) + ">'");
    }
    Value value;
    if (!convert(option.kind, text, value))
      return error(path, "The value '" + text + "' is invalid for '" + match.typedName + " <" + placeholder(option) + ">'");
    // A repeatable option accumulates values; for any other, integer() and text() read the last
    // value.
    if (option.repeatable)
      values.add(option.field, std::move(value));
    else
      values.set(option.field, std::move(value));
  }

  if (command.positional) {
    const PositionalSpec& positional = *command.positional;
    for (size_t index : positionalCandidates) {
      Value value;
      if (!convert(positional.kind, tokens[index], value))
        return error(path, "The value '" + tokens[index] + "' is invalid for '" + synopsis(positional) + "'");
      values.add(positional.field, std::move(value));
      used[index] = true;
      // A non-repeatable positional takes only the first candidate; for "a b", "b" stays unused
      // and is reported as unexpected.
      if (!positional.repeatable) break;
    }
  }

  // Only tokens before "--" count. With onlyUnused, a help name claimed by an option (say "-h" for
  // a field "host") is ignored.
  auto helpAmong = [&](bool onlyUnused) {
    for (size_t i = 0; i < terminator && i < tokens.size(); ++i)
      if (isHelpName(tokens[i]) && !(onlyUnused && used[i])) return true;
    return false;
  };

  // The first required option in declaration order that has no value is reported, and the
  // positional only after every option.
  std::optional<std::string> missing;
  for (const OptionSpec& option : command.options)
    if (!missing && option.required && !values.has(option.field)) missing = synopsis(option);
  if (!missing && command.positional && command.positional->required && !values.has(command.positional->field))
    missing = synopsis(*command.positional);

  // A help name that no option claims always wins; a record that cannot be
  // completed yields to any help name, claimed or not.
  if (helpAmong(true) || (missing && helpAmong(false))) return help(path);

  // Options are read before the record is checked for completeness, so an
  // option the command does not have is reported first.
  std::vector<std::string> unexpected;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (used[i]) continue;
    // The first unknown option returns at once, ahead of missing and unexpected arguments.
    if (i < terminator && looksLikeOption(tokens[i]))
      return error(path, unknownOptionMessage(command, unknownOptionName(command, tokens[i])));
    unexpected.push_back(tokens[i]);
  }
  if (missing) return error(path, "Missing expected argument '" + *missing + "'");
  if (unexpected.size() == 1) return error(path, "Unexpected argument '" + unexpected.front() + "'");
  if (unexpected.size() > 1) {
    std::string joined;
    // Two leftovers "a" and "b" give "2 unexpected arguments: 'a', 'b'".
    for (const std::string& value : unexpected) joined += (joined.empty() ? "'" : "', '") + value;
    return error(path, std::to_string(unexpected.size()) + " unexpected arguments: " + joined + "'");
  }

  // Defaults fill only fields the command line left empty, and only once every check has passed.
  for (const OptionSpec& option : command.options)
    if (option.shownDefault && !values.has(option.field)) values.set(option.field, *option.shownDefault);
  result.kind = ParseResult::Kind::run;
  result.exitCode = 0;
  return result;
}

ParseResult ArgumentParser::error(const std::vector<const CommandSpec*>& path, const std::string& message) const {
  ParseResult result;
  result.kind = ParseResult::Kind::error;
  result.path = path;
  result.exitCode = kUsageErrorExitCode;
  // For path root then record, the tail reads "See 'tool record --help' for more information."
  result.output = "Error: " + message + "\n" + "Usage: " + usage(path) + "\n" + "  See '" + commandPathText(path) +
                  " --help' for more information.\n";
  return result;
}

ParseResult ArgumentParser::help(const std::vector<const CommandSpec*>& path) const {
  ParseResult result;
  result.kind = ParseResult::Kind::help;
  result.path = path;
  result.exitCode = 0;
  result.output = helpPage(path);
  return result;
}

// Options come in declaration order, then the positional, then "<subcommand>" when any subcommand
// exists, hidden ones included.
std::string ArgumentParser::usage(const std::vector<const CommandSpec*>& path) const {
  const CommandSpec& command = *path.back();
  std::string line = commandPathText(path);
  for (const OptionSpec& option : command.options) line += ' ' + usagePart(synopsis(option), option);
  if (command.positional) line += ' ' + usagePart(synopsis(*command.positional), *command.positional);
  if (!command.subcommands.empty()) line += " <subcommand>";
  return line;
}

// Resolution stops at the first unknown name without an error, showing the page of the deepest
// command found.
std::string ArgumentParser::helpPage(const std::vector<std::string>& commandNames) const {
  std::vector<const CommandSpec*> path{&root_};
  for (const std::string& name : commandNames) {
    const CommandSpec* current = path.back();
    const CommandSpec* found = findSubcommand(*current, name);
    if (!found) break;
    path.push_back(found);
  }
  return helpPage(path);
}

std::string ArgumentParser::helpPage(const std::vector<const CommandSpec*>& path) const {
  const CommandSpec& command = *path.back();
  std::string page;
  if (!command.abstract.empty()) page += "OVERVIEW: " + command.abstract + "\n\n";
  page += "USAGE: " + usage(path) + "\n\n";
  if (command.positional) {
    page += "ARGUMENTS:\n";
    // The positional is listed without a description.
    page += helpLine(synopsis(*command.positional), "");
    page += "\n";
  }
  page += "OPTIONS:\n";
  for (const OptionSpec& option : command.options) {
    std::string label;
    if (option.hasShort) label = shortName(option);
    // An option with both names reads "-o, --output <output>".
    if (option.hasLong) label += (label.empty() ? "" : ", ") + longName(option);
    label += " <" + placeholder(option) + ">";
    page += helpLine(label, option.shownDefault ? "(default: " + *option.shownDefault + ")" : "");
  }
  // The help option is always listed last, whatever the command's options are.
  page += helpLine("-h, --help", kHelpOptionText);
  bool hasVisibleSubcommands = false;
  // Hidden subcommands such as help are left out, and the section appears only when a visible one
  // exists.
  for (const CommandSpec& sub : command.subcommands) hasVisibleSubcommands |= !sub.hidden;
  if (hasVisibleSubcommands) {
    page += "\nSUBCOMMANDS:\n";
    for (const CommandSpec& sub : command.subcommands)
      if (!sub.hidden) page += helpLine(commandName(sub), sub.abstract);
    // For path root then record, this gives "tool help record <subcommand>".
    std::string helpPath = commandName(root_) + " help";
    for (size_t i = 1; i < path.size(); ++i) helpPath += " " + commandName(*path[i]);
    page += "\n  See '" + helpPath + " <subcommand>' for detailed help.\n";
  }
  return page;
}

}  // namespace vorlet
