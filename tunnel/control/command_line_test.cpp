// The command line, in the forms and words of Go's flag package.
#include <gtest/gtest.h>

#include "command_line.hpp"

namespace tunnel {
namespace {

TEST(CommandLine, FlagForms) {
  // Covers one and two dashes with both ways of giving a value. "-x" is consumed as the value of
  // control-url; "rest" then ends the flags, so the undefined "--bogus" raises no error.
  auto c = parseCommandLine({"serve", "--state-dir", "/s", "-hostname=h", "--listen-local=127.0.0.1:0", "-control-url", "-x", "rest", "--bogus"});
  ASSERT_EQ(c.outcome, CommandLine::Outcome::Run);
  EXPECT_EQ(c.options.mode, "serve");
  EXPECT_EQ(c.options.stateDir, "/s");
  EXPECT_EQ(c.options.hostname, "h");
  EXPECT_EQ(c.options.listenLocal, "127.0.0.1:0");
  EXPECT_EQ(c.options.controlUrl, "-x");  // a value may begin with a dash
  EXPECT_EQ(parseCommandLine({"mirror"}).options.hostname, "vellane-node");
  // The "--" ends the flags just as an ordinary argument does.
  EXPECT_EQ(parseCommandLine({"serve", "--", "--bogus"}).outcome, CommandLine::Outcome::Run);
}

TEST(CommandLine, HelpAndErrors) {
  for (const char* help : {"-h", "--help", "-help"}) {
    auto c = parseCommandLine({"serve", help});
    EXPECT_EQ(c.outcome, CommandLine::Outcome::Help);
    // The mode from the first argument appears in the heading, and control-url comes first because
    // the table is in name order.
    EXPECT_TRUE(c.text.starts_with("Usage of serve:\n  -control-url string\n")) << c.text;
    EXPECT_NE(c.text.find("Tailnet node hostname (default \"vellane-node\")"), std::string::npos);
  }
  // Each message is followed by the usage text, so only the beginning is compared. Undefined flags
  // and missing values are reported with a single dash even when typed with two, while bad syntax
  // is quoted as typed.
  const std::vector<std::pair<std::vector<std::string>, std::string>> errors = {
      {{"mirror", "--nope"}, "flag provided but not defined: -nope\nUsage of mirror:\n"},
      {{"serve", "--state-dir"}, "flag needs an argument: -state-dir\nUsage of serve:\n"},
      {{"serve", "---x"}, "bad flag syntax: ---x\nUsage of serve:\n"},
      {{"serve", "-=x"}, "bad flag syntax: -=x\nUsage of serve:\n"},
  };
  for (const auto& [args, prefix] : errors) {
    auto c = parseCommandLine(args);
    EXPECT_EQ(c.outcome, CommandLine::Outcome::UsageError);
    EXPECT_TRUE(c.text.starts_with(prefix)) << c.text;
  }
}

}  // namespace
}  // namespace tunnel
