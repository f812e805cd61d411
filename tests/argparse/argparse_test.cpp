#include "argparse/argparse.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using DedarApplication::Argument;
using DedarApplication::ArgumentDef;
using DedarApplication::ArgumentParser;
using DedarApplication::ChoiceArgumentDef;

using Strings = std::vector<std::string>;

ArgumentDef Def(const std::string& long_name, const std::string& description, bool required,
                int count = -1, char short_name = 0) {
  ArgumentDef d;
  d.setLongName(long_name);
  d.setName(long_name);
  d.setRequired(required);
  d.setDescription(description);
  d.setArgumentCount(count);
  if (short_name) d.setShortName(short_name);
  return d;
}

// The connection daemon's two options, as it registers them.
void AddDaemonOptions(ArgumentParser& p) {
  ASSERT_EQ(0, p.addArgumentDef(Def("log_folder", "The path of the log folder", true)));
  ASSERT_EQ(0, p.addArgumentDef(Def("info_folder",
                                    "The folder to write the pid file and the port file", true)));
}

enum Setup { DAEMON, CHOICE, PAIR, ONE_POSITIONAL };

void Configure(ArgumentParser& p, Setup s) {
  switch (s) {
    case DAEMON:
      AddDaemonOptions(p);
      break;
    case CHOICE: {
      ChoiceArgumentDef c;
      c.setLongName("mode");
      c.setShortName('m');
      c.setName("mode");
      c.addChoice("a");
      c.addChoice("b");
      ASSERT_EQ(0, p.addArgumentDef(c));
      break;
    }
    case PAIR:
      ASSERT_EQ(0, p.addArgumentDef(Def("pair", "two values", false, 2)));
      break;
    case ONE_POSITIONAL:
      ASSERT_EQ(0, p.addArgumentDef(Def("opt", "", false)));
      p.setPositionalCount(1);
      break;
  }
}

struct Case {
  const char* what;
  Setup setup;
  Strings args;
  int rc;
  std::string message;                      // when rc is -1
  std::map<std::string, Strings> options;   // every option given, with its values
  Strings positionals;
};

// The case's own words in test names and messages, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class ParseTable : public ::testing::TestWithParam<Case> {};

TEST_P(ParseTable, GivesValuesOrItsMessage) {
  const Case& c = GetParam();
  ArgumentParser p;
  Configure(p, c.setup);
  Argument r;
  ASSERT_EQ(c.rc, p.parse(c.args, r)) << p.getLastErrorMessage();
  if (c.rc != 0) {
    EXPECT_EQ(c.message, p.getLastErrorMessage());
    return;
  }
  EXPECT_EQ("", p.getLastErrorMessage());
  for (const auto& [name, values] : c.options) {
    EXPECT_TRUE(r.isSet(name)) << name;
    EXPECT_EQ(values, r.getOptional(name)) << name;
  }
  for (const char* name : {"log_folder", "info_folder", "help", "mode", "pair", "opt"})
    if (!c.options.count(name)) {
      EXPECT_FALSE(r.isSet(name)) << name;
      EXPECT_TRUE(r.getOptional(name).empty()) << name;
    }
  EXPECT_EQ(c.positionals, r.getPositional());
}

const Case kCases[] = {
    {"any number of values", DAEMON, {"--log_folder", "a", "b", "--info_folder", "c"}, 0, "",
     {{"log_folder", {"a", "b"}}, {"info_folder", {"c"}}}, {}},
    {"value after =", DAEMON, {"--log_folder=x", "--info_folder", "c"}, 0, "",
     {{"log_folder", {"x"}}, {"info_folder", {"c"}}}, {}},
    {"= and nothing after it", DAEMON, {"--log_folder=", "y", "z", "--info_folder", "c"}, 0, "",
     {{"log_folder", {"y", "z"}}, {"info_folder", {"c"}}}, {}},
    {"value after = ends the option's values", DAEMON,
     {"--log_folder=x", "--info_folder=c", "rest"}, 0, "",
     {{"log_folder", {"x"}}, {"info_folder", {"c"}}}, {"rest"}},
    {"unknown option", DAEMON, {"--nope"}, -1, "Global: Invalid argument '--nope'", {}, {}},
    {"unknown short option", DAEMON, {"--log_folder", "a", "-x"}, -1,
     "Global: Invalid argument '-x'", {}, {}},
    {"short help beside the options", DAEMON, {"-h", "--log_folder", "a", "--info_folder", "c"},
     0, "", {{"help", {}}, {"log_folder", {"a"}}, {"info_folder", {"c"}}}, {}},
    {"long help beside the options", DAEMON, {"--log_folder", "a", "--help", "--info_folder", "c"},
     0, "", {{"help", {}}, {"log_folder", {"a"}}, {"info_folder", {"c"}}}, {}},
    {"-, -- and ---x are positionals", DAEMON,
     {"--log_folder=a", "--info_folder=c", "-", "--", "---x"}, 0, "",
     {{"log_folder", {"a"}}, {"info_folder", {"c"}}}, {"-", "--", "---x"}},
    {"a lone dash is a value", DAEMON, {"--log_folder", "-", "--info_folder", "c"}, 0, "",
     {{"log_folder", {"-"}}, {"info_folder", {"c"}}}, {}},
    {"required option missing", DAEMON, {"--log_folder", "a"}, -1,
     "Argument 'info_folder': Required argument", {}, {}},
    {"required option given without values", DAEMON, {"--log_folder", "--info_folder"}, 0, "",
     {{"log_folder", {}}, {"info_folder", {}}}, {}},
    {"option among positionals", DAEMON, {"--log_folder=a", "--info_folder=c", "p", "--help"},
     -1, "Global: '--help' is not a valid positional argument", {}, {}},
    {"choice refuses c", CHOICE, {"--mode", "c"}, -1,
     "Argument 'mode': 'c' is not a valid argument\n", {}, {}},
    {"choice takes c after =", CHOICE, {"--mode=c"}, 0, "", {{"mode", {"c"}}}, {}},
    {"choice takes one value", CHOICE, {"-m", "b", "a"}, 0, "", {{"mode", {"b"}}}, {"a"}},
    {"count 2 given 1", PAIR, {"--pair", "x"}, -1,
     "Argument 'pair': Expect 2 arguments, but threre are 1", {}, {}},
    {"count 2 given 2", PAIR, {"--pair", "x", "y", "z"}, 0, "", {{"pair", {"x", "y"}}}, {"z"}},
    {"given again once complete", PAIR, {"--pair", "x", "y", "--pair", "z"}, -1,
     "Argument 'pair': Expect 2 argument(s)\n", {}, {}},
    {"given again to complete it", PAIR, {"--pair", "x", "--pair", "y"}, 0, "",
     {{"pair", {"x", "y"}}}, {}},
    {"an immediate value goes past the count", PAIR, {"--pair", "x", "y", "--pair=z"}, -1,
     "Argument 'pair': Expect 2 arguments, but threre are 3", {}, {}},
    {"positional count 1 given 2", ONE_POSITIONAL, {"p", "q"}, -1,
     "Global: Expect 1 remainders, but threre are 2", {}, {}},
    {"positional count 1 given 1", ONE_POSITIONAL, {"p"}, 0, "", {}, {"p"}},
};

INSTANTIATE_TEST_SUITE_P(Parser, ParseTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n;
                           for (const char* c = info.param.what; *c; ++c)
                             n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return n;
                         });

TEST(ArgumentParser, DaemonHelpTextEqualsTheGoldenCopy) {
  std::ifstream in(std::string(ARGPARSE_FIXTURE_DIR) + "/kintrel_help.txt", std::ios::binary);
  ASSERT_TRUE(in.good());
  std::stringstream golden;
  golden << in.rdbuf();
  ArgumentParser p;
  AddDaemonOptions(p);
  std::ostringstream out;
  p.printHelp(out);
  EXPECT_EQ(golden.str(), out.str());
}

TEST(ArgumentParser, HelpTextForms) {
  ArgumentParser p;
  p.setProgramName("tool");
  p.setDescription("Does things");
  ArgumentDef both = Def("verbose", "More output", false, 0, 'v');
  ASSERT_EQ(0, p.addArgumentDef(both));
  ArgumentDef shortOnly;
  shortOnly.setShortName('q');
  shortOnly.setName("quiet");
  shortOnly.setRequired(true);
  shortOnly.setDescription("Less");
  ASSERT_EQ(0, p.addArgumentDef(shortOnly));
  std::ostringstream out;
  p.printHelp(out);
  EXPECT_EQ(
      "Usage: tool [-v, --verbose] -q [-h, --help] \n"
      "Does things\n"
      "\n"
      "Required arguments: \n"
      "    -q\tLess\n"
      "\n"
      "Optional arguments: \n"
      "    -v, --verbose\tMore output\n"
      "    -h, --help\tShow this help message\n"
      "\n"
      "\n",
      out.str());

  p.setUsage("tool [options]");
  std::ostringstream own;
  p.printHelp(own);
  EXPECT_EQ("tool [options]\n", own.str());

  p.clear();
  std::ostringstream cleared;
  p.printHelp(cleared);
  EXPECT_EQ(
      "Usage: PROGRAM [-h, --help] \n\nRequired arguments: \n\nOptional arguments: \n"
      "    -h, --help\tShow this help message\n\n\n",
      cleared.str());
}

TEST(ArgumentParser, DefinitionsAreCopiedAndChecked) {
  ArgumentParser p;
  ArgumentDef noName;
  noName.setLongName("x");
  EXPECT_EQ(-1, p.addArgumentDef(noName));
  ArgumentDef noForm;
  noForm.setName("x");
  EXPECT_EQ(-1, p.addArgumentDef(noForm));

  ArgumentDef d;
  d.setShortName('-');       // ignored: not a letter or digit
  d.setLongName("-dashed");  // ignored: begins with a dash
  d.setName("d");
  EXPECT_FALSE(d.isValid());
  d.setShortName('7');
  d.setLongName("seven");
  ASSERT_EQ(0, p.addArgumentDef(d));
  d.setRequired(true);  // too late: the parser holds a copy
  d.setLongName("other");

  Argument r;
  ASSERT_EQ(0, p.parse(Strings{"-7", "v", "--seven", "w"}, r)) << p.getLastErrorMessage();
  EXPECT_EQ((Strings{"v", "w"}), r.getOptional("d"));
  ASSERT_EQ(0, p.parse(Strings{}, r)) << "still not required";
  EXPECT_FALSE(r.isSet("d"));
  EXPECT_EQ(-1, p.parse(Strings{"--other"}, r));
  EXPECT_EQ(-1, p.parse(Strings{"-77"}, r)) << "the short form is the whole rest after the dash";

  const char* argv[] = {"prog", "--seven=z", "pos"};
  ASSERT_EQ(0, p.parse(3, argv, r));
  EXPECT_EQ((Strings{"z"}), r.getOptional("d"));
  EXPECT_EQ((Strings{"pos"}), r.getPositional());
}

TEST(ArgumentParser, FirstErrorEndsTheParseAndTheNextParseStartsClean) {
  ArgumentParser p;
  AddDaemonOptions(p);
  Argument r;
  EXPECT_EQ(-1, p.parse(Strings{"--bad", "--worse"}, r));
  EXPECT_EQ("Global: Invalid argument '--bad'", p.getLastErrorMessage());
  ASSERT_EQ(0, p.parse(Strings{"--log_folder", "l", "--info_folder", "i"}, r));
  EXPECT_EQ("", p.getLastErrorMessage());
  EXPECT_EQ((Strings{"l"}), r.getOptional("log_folder"));
}

TEST(ChoiceArgumentDef, ChoicesDefaultAndClear) {
  ChoiceArgumentDef c;
  EXPECT_EQ(1, c.getArgumentCount());
  c.setDefault("x");
  EXPECT_EQ("x", c.getDefault());
  EXPECT_TRUE(c.isValidChoice("x")) << "the default is a choice";
  EXPECT_TRUE(c.validate("x"));
  EXPECT_FALSE(c.validate("y"));
  std::unique_ptr<ArgumentDef> copy(c.clone());
  EXPECT_TRUE(copy->validate("x")) << "a clone keeps the choices";
  c.setArgumentCount(3);
  c.clear();
  EXPECT_FALSE(c.isValidChoice("x"));
  EXPECT_EQ(1, c.getArgumentCount());
  EXPECT_EQ("", c.getDefault());

  ArgumentDef plain;
  plain.setDefault("kept");
  EXPECT_TRUE(plain.validate("anything"));
  plain.clear();
  EXPECT_EQ(-1, plain.getArgumentCount());
  EXPECT_EQ("", plain.getDefault());
}

TEST(ArgumentParser, DefaultIsKeptButNotApplied) {
  ArgumentParser p;
  ArgumentDef d = Def("level", "", false);
  d.setDefault("3");
  ASSERT_EQ(0, p.addArgumentDef(d));
  Argument r;
  ASSERT_EQ(0, p.parse(Strings{}, r));
  EXPECT_FALSE(r.isSet("level"));
}

}  // namespace
