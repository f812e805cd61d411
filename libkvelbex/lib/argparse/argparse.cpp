/*
 * Parses a command line against a list of argument definitions and prints help from the same list.
 * Definitions are added first; parse() then reads the options with their values, takes what
 * remains as positionals, and checks required arguments and counts. The first two steps move
 * current_index through the arguments. The first failure ends parsing with -1 and leaves its text
 * for getLastErrorMessage(). Results are stored under a definition's name, not under the option
 * letter or word that was typed.
 */
#include "argparse/argparse.h"

namespace DedarApplication {

namespace {

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string NamePrefix(const ArgumentDef& def) { return "Argument '" + def.getName() + "': "; }

}  // namespace

// ---- ArgumentDef ----

ArgumentDef::ArgumentDef() : argument_count(-1), required(false) {}
ArgumentDef::~ArgumentDef() {}

void ArgumentDef::setDefault(const std::string& value) { default_value = value; }

void ArgumentDef::clear() {
  long_name.clear();
  short_name.clear();
  name.clear();
  default_value.clear();
  argument_count = -1;
  required = false;
  description.clear();
}

bool ArgumentDef::isValid() const {
  // Results are stored under `name`, so an option letter or word alone is not enough.
  return (!long_name.empty() || !short_name.empty()) && !name.empty();
}

std::string ArgumentDef::nameForm() const {
  if (!short_name.empty() && !long_name.empty()) return "-" + short_name + ", --" + long_name;
  if (!short_name.empty()) return "-" + short_name;
  return "--" + long_name;
}

// A required argument shows as "-o, --out", an optional one as "[-o, --out]".
std::string ArgumentDef::toUsage() const {
  if (required) return nameForm();
  return "[" + nameForm() + "]";
}

std::string ArgumentDef::toHelp() const { return nameForm() + "\t" + description; }

// A derived class needs its own override, or the parser's copy would lose its validate().
ArgumentDef* ArgumentDef::clone() const { return new ArgumentDef(*this); }

// Accepts every value; a definition with limits overrides it. parseArgumentDef calls it for values
// that follow the option as separate arguments.
bool ArgumentDef::validate(const std::string&) const { return true; }

void ArgumentDef::setShortName(char c) {
  // Other characters leave the old short name in place.
  if (IsAsciiAlnum(c)) short_name.assign(1, c);
}

void ArgumentDef::setLongName(const std::string& value) {
  // Names are given without dashes, since matchPrefix strips them before the comparison. An empty
  // value removes the long name.
  if (!value.empty() && value[0] == '-') return;
  long_name = value;
}

void ArgumentDef::setName(const std::string& value) { name = value; }
void ArgumentDef::setRequired(bool value) { required = value; }
void ArgumentDef::setDescription(const std::string& value) { description = value; }
void ArgumentDef::setArgumentCount(int count) { argument_count = count; }

// ---- ChoiceArgumentDef ----

ChoiceArgumentDef::ChoiceArgumentDef() { argument_count = 1; }

void ChoiceArgumentDef::setDefault(const std::string& value) {
  ArgumentDef::setDefault(value);
  // Makes the default a legal choice without a separate addChoice call.
  choices.insert(value);
}

void ChoiceArgumentDef::clear() {
  ArgumentDef::clear();
  choices.clear();
  // The base clear() has just set the count to -1, which would let the option take any number of
  // values.
  argument_count = 1;
}

ArgumentDef* ChoiceArgumentDef::clone() const { return new ChoiceArgumentDef(*this); }

bool ChoiceArgumentDef::validate(const std::string& value) const { return isValidChoice(value); }

void ChoiceArgumentDef::addChoice(const std::string& choice) { choices.insert(choice); }

bool ChoiceArgumentDef::isValidChoice(const std::string& value) const {
  return choices.count(value) != 0;
}

// ---- Argument ----

bool Argument::isSet(const std::string& name) const { return optional_arg.count(name) != 0; }

const std::vector<std::string>& Argument::getOptional(const std::string& name) const {
  auto it = optional_arg.find(name);
  // An absent name gives an empty list, as does an option given without values; isSet() tells the
  // two apart.
  return it == optional_arg.end() ? empty_vector : it->second;
}

void Argument::clear() {
  positional_arg.clear();
  optional_arg.clear();
}

// ---- ArgumentParser ----

ArgumentParser::ArgumentParser() : positional_count(-1), current_index(0) { init(); }
ArgumentParser::~ArgumentParser() {}

void ArgumentParser::init() {
  program_name = "PROGRAM";
  description.clear();
  usage.clear();
  positional_count = -1;
  // Kept apart from `definitions`, so it is there again after clear() and validateResult does not
  // check it.
  help_def.clear();
  help_def.setShortName('h');
  help_def.setLongName("help");
  help_def.setName("help");
  help_def.setDescription("Show this help message");
  clearParserState();
}

void ArgumentParser::clear() {
  definitions.clear();
  init();
}

void ArgumentParser::clearParserState() {
  input_args.clear();
  current_index = 0;
  // str("") drops the text and clear() resets the stream's state flags; neither does the other's
  // work.
  error.str("");
  error.clear();
}

int ArgumentParser::addArgumentDef(const ArgumentDef& def) {
  if (!def.isValid()) return -1;
  // The parser keeps its own copy, so the caller may change or destroy the definition afterwards.
  // Duplicates are not refused; matchDefinition finds the one added first.
  definitions.emplace_back(def.clone());
  return 0;
}

void ArgumentParser::setProgramName(const std::string& value) { program_name = value; }
void ArgumentParser::setDescription(const std::string& value) { description = value; }
void ArgumentParser::setUsage(const std::string& value) { usage = value; }
void ArgumentParser::setPositionalCount(int count) { positional_count = count; }

std::string ArgumentParser::getLastErrorMessage() const { return error.str(); }

// A lone "-", "--" and text beginning with "---" are plain values. "-5" counts as an option, so a
// negative number has to be passed as "--name=-5".
bool ArgumentParser::looksLikeOption(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  if (arg == "--") return false;
  return arg.compare(0, 3, "---") != 0;
}

ArgumentParser::Match ArgumentParser::matchPrefix(const std::string& arg) {
  Match m;
  if (arg.compare(0, 2, "--") == 0) {
    std::string rest = arg.substr(2);
    // Split at the first '=': "--set=a=b" gives the name "set" and the value "a=b".
    size_t eq = rest.find('=');
    if (eq == std::string::npos) {
      m.long_name = rest;
    } else {
      m.long_name = rest.substr(0, eq);
      m.value = rest.substr(eq + 1);
    }
  } else {
    // Letters are not split: "-ab" is the single name "ab", which a one-letter short name does not
    // match.
    m.short_name = arg.substr(1);
  }
  return m;
}

const ArgumentDef* ArgumentParser::matchDefinition(const Match& m) const {
  auto matches = [&m](const ArgumentDef& def) {
    if (!m.short_name.empty() && !def.getShortName().empty() && def.getShortName() == m.short_name)
      return true;
    return !m.long_name.empty() && !def.getLongName().empty() && def.getLongName() == m.long_name;
  };
  for (const auto& def : definitions)
    if (matches(*def)) return def.get();
  // Tried last, so an added definition that uses -h or --help takes precedence over the built-in
  // one.
  if (matches(help_def)) return &help_def;
  return nullptr;
}

int ArgumentParser::parse(int argc, const char** argv, Argument& result) {
  std::vector<std::string> args;
  // argv[0], the program's name, is skipped. A null entry becomes an empty string, which then
  // counts as a plain value.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return parse(args, result);
}

int ArgumentParser::parse(const std::vector<std::string>& args, Argument& result) {
  clearParserState();
  input_args = args;
  result.clear();
  int rc = parseOptional(result);
  if (rc == 0) rc = parsePositional(result);
  if (rc == 0) rc = validateResult(result);
  return rc;
}

// Stops at the first argument that is neither an option nor taken as an option's value, and leaves
// the rest to parsePositional.
int ArgumentParser::parseOptional(Argument& result) {
  while (current_index < input_args.size() && looksLikeOption(input_args[current_index])) {
    const std::string& arg = input_args[current_index];
    Match m = matchPrefix(arg);
    const ArgumentDef* def = matchDefinition(m);
    if (def == nullptr) {
      error << "Global: " << "Invalid argument '" << arg << "'";
      return -1;
    }
    // Step past the option itself first: parseArgumentDef reads values from current_index on.
    ++current_index;
    if (parseArgumentDef(*def, m, result) != 0) return -1;
  }
  return 0;
}

// Takes values greedily. With a count of 2, "-p a b c" stores a and b and leaves c as a
// positional; a count of -1 takes everything up to the next option.
int ArgumentParser::parseArgumentDef(const ArgumentDef& def, const Match& m, Argument& result) {
  auto found = result.optional_arg.find(def.getName());
  if (!m.value.empty()) {
    // An immediate value is taken as it stands: neither validated nor counted.
    result.optional_arg[def.getName()].push_back(m.value);
    return 0;
  }
  const int count = def.getArgumentCount();
  // A repeated option adds to its earlier values until the count is reached: with a count of 2,
  // "-p a -p b" is accepted and a third -p fails. With a count of 0 the second use already fails.
  if (found != result.optional_arg.end() && count != -1 &&
      found->second.size() >= static_cast<size_t>(count)) {
    error << NamePrefix(def) << "Expect " << count << " argument(s)" << "\n";
    return -1;
  }
  // The entry is made even when no value follows; that is how isSet() can report a plain flag.
  std::vector<std::string>& values = result.optional_arg[def.getName()];
  while (current_index < input_args.size() && !looksLikeOption(input_args[current_index]) &&
         (count == -1 || values.size() < static_cast<size_t>(count))) {
    const std::string& value = input_args[current_index];
    if (!def.validate(value)) {
      error << NamePrefix(def) << "'" << value << "' is not a valid argument" << "\n";
      return -1;
    }
    values.push_back(value);
    ++current_index;
  }
  return 0;
}

int ArgumentParser::parsePositional(Argument& result) {
  for (; current_index < input_args.size(); ++current_index) {
    const std::string& arg = input_args[current_index];
    // Options must come before positionals: if -v takes no values, "-v file -x" fails at -x.
    if (looksLikeOption(arg)) {
      error << "Global: " << "'" << arg << "' is not a valid positional argument";
      return -1;
    }
    result.positional_arg.push_back(arg);
  }
  return 0;
}

int ArgumentParser::validateResult(const Argument& result) {
  for (const auto& def : definitions) {
    const bool given = result.isSet(def->getName());
    if (def->isRequired() && !given) {
      error << NamePrefix(*def) << "Required argument";
      return -1;
    }
    // Too few values are noticed only here, since parseArgumentDef stops at the next option or the
    // end without an error. Immediate values count too: a single "--pair=a" with a count of 2
    // fails.
    const int count = def->getArgumentCount();
    if (given && count != -1) {
      size_t n = result.getOptional(def->getName()).size();
      if (n != static_cast<size_t>(count)) {
        error << NamePrefix(*def) << "Expect " << count << " arguments, " << "but threre are " << n;
        return -1;
      }
    }
  }
  // -1 accepts any number of positionals, 0 accepts none.
  if (positional_count != -1 &&
      result.positional_arg.size() != static_cast<size_t>(positional_count)) {
    error << "Global: " << "Expect " << positional_count << " remainders, " << "but threre are "
          << result.positional_arg.size();
    return -1;
  }
  return 0;
}

void ArgumentParser::printHelp(std::ostream& out) const {
  // A text from setUsage replaces the whole generated help, not just its first line.
  if (!usage.empty()) {
    out << usage << "\n";
    return;
  }
  printUsageLine(out);
  printDescriptionLine(out);
  out << "\n";
  printRequiredArgumentHelp(out);
  printOptionalArgumentHelp(out);
  out << "\n";
}

void ArgumentParser::printUsageLine(std::ostream& out) const {
  out << "Usage: " << program_name << " ";
  for (const auto& def : definitions) out << def->toUsage() << " ";
  // help_def is not in `definitions`, so it is written separately here and in the optional list.
  out << help_def.toUsage() << " " << "\n";
}

void ArgumentParser::printDescriptionLine(std::ostream& out) const {
  if (!description.empty()) out << description << "\n";
}

void ArgumentParser::printRequiredArgumentHelp(std::ostream& out) const {
  out << "Required arguments: " << "\n";
  for (const auto& def : definitions)
    if (def->isRequired()) out << "    " << def->toHelp() << "\n";
  out << "\n";
}

void ArgumentParser::printOptionalArgumentHelp(std::ostream& out) const {
  out << "Optional arguments: " << "\n";
  for (const auto& def : definitions)
    if (!def->isRequired()) out << "    " << def->toHelp() << "\n";
  out << "    " << help_def.toHelp() << "\n";
  out << "\n";
}

}  // namespace DedarApplication
