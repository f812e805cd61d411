// A small command-line parser: options first (-x or --name[=value], each followed by its
// values), then positional arguments; a usage and help text from the definitions.
#pragma once
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace DedarApplication {

class ArgumentDef {
 public:
  ArgumentDef();
  virtual ~ArgumentDef();

  virtual void setDefault(const std::string& value);
  // Names and texts empty, any number of values, not required.
  virtual void clear();
  // A long or a short name, and a name to store the values under.
  virtual bool isValid() const;
  // "-s", "-s, --long" or "--long"; in brackets when not required.
  virtual std::string toUsage() const;
  // The name form, a tab and the description.
  virtual std::string toHelp() const;
  virtual ArgumentDef* clone() const;
  virtual bool validate(const std::string& value) const;

  // Ignored unless an ASCII letter or digit.
  void setShortName(char c);
  // Ignored when it begins with a dash.
  void setLongName(const std::string& long_name);
  void setName(const std::string& name);
  void setRequired(bool required);
  void setDescription(const std::string& description);
  // -1: any number of values.
  void setArgumentCount(int count);

  bool isRequired() const { return required; }
  const std::string& getLongName() const { return long_name; }
  const std::string& getShortName() const { return short_name; }
  const std::string& getName() const { return name; }
  const std::string& getDefault() const { return default_value; }
  const std::string& getDescription() const { return description; }
  int getArgumentCount() const { return argument_count; }

 protected:
  std::string nameForm() const;

  std::string long_name;
  std::string short_name;
  std::string name;
  std::string default_value;  // kept only; parsing never applies it
  int argument_count;
  bool required;
  std::string description;
};

// An option that takes one value out of a closed set.
class ChoiceArgumentDef : public ArgumentDef {
 public:
  ChoiceArgumentDef();

  void setDefault(const std::string& value) override;  // also adds it as a choice
  void clear() override;                               // no choices, one value
  ArgumentDef* clone() const override;
  bool validate(const std::string& value) const override;

  void addChoice(const std::string& choice);
  bool isValidChoice(const std::string& value) const;

 private:
  std::set<std::string> choices;
};

class Argument {
 public:
  bool isSet(const std::string& name) const;
  // The option's values; the empty list when it was not given.
  const std::vector<std::string>& getOptional(const std::string& name) const;
  const std::vector<std::string>& getPositional() const { return positional_arg; }
  void clear();

 private:
  friend class ArgumentParser;
  std::vector<std::string> positional_arg;
  std::map<std::string, std::vector<std::string>> optional_arg;
  std::vector<std::string> empty_vector;
};

class ArgumentParser {
 public:
  ArgumentParser();
  ~ArgumentParser();
  ArgumentParser(const ArgumentParser&) = delete;
  ArgumentParser& operator=(const ArgumentParser&) = delete;

  // Stores a copy: later changes to `def` do not count. -1 when the definition is not valid.
  int addArgumentDef(const ArgumentDef& def);
  void setProgramName(const std::string& program_name);
  void setDescription(const std::string& description);
  // Replaces the generated help text.
  void setUsage(const std::string& usage);
  // -1: any number of positional arguments.
  void setPositionalCount(int count);

  // The arguments are argv[1] onward. 0, or -1 with the reason in getLastErrorMessage().
  int parse(int argc, const char** argv, Argument& result);
  int parse(const std::vector<std::string>& args, Argument& result);
  std::string getLastErrorMessage() const;
  void printHelp(std::ostream& out) const;
  void clear();

 private:
  struct Match {
    std::string short_name;
    std::string long_name;
    std::string value;  // after "=", long form only
  };

  void init();
  static bool looksLikeOption(const std::string& arg);
  static Match matchPrefix(const std::string& arg);
  const ArgumentDef* matchDefinition(const Match& match) const;
  int parseOptional(Argument& result);
  int parseArgumentDef(const ArgumentDef& def, const Match& match, Argument& result);
  int parsePositional(Argument& result);
  int validateResult(const Argument& result);
  void printUsageLine(std::ostream& out) const;
  void printDescriptionLine(std::ostream& out) const;
  void printRequiredArgumentHelp(std::ostream& out) const;
  void printOptionalArgumentHelp(std::ostream& out) const;
  void clearParserState();

  std::vector<std::unique_ptr<ArgumentDef>> definitions;
  std::string description;
  std::string program_name;
  std::string usage;
  int positional_count;
  std::vector<std::string> input_args;
  size_t current_index;
  std::ostringstream error;
  ArgumentDef help_def;
};

}  // namespace DedarApplication
