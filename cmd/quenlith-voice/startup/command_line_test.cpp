/*
 * Tests the argument parser and the launch-path join as tables of named cases. It also runs the
 * built program to check that a usage error reaches standard error with exit status 1.
 * SCOPED_TRACE tags each assertion with its row, so a failing case is identified by name.
 */
#include "cmd/quenlith-voice/startup/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/quenlith-voice/testing/run_testing.h"
#include "internal/testing/command.h"

namespace qv::cmd {
namespace {

TEST(CommandLine, Parse) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool ok;
    std::string models;
  };
  // Every failing row must give exactly the usage text, help requests included, since the parser
  // has no separate help path.
  const Case cases[] = {
      {"nothing", {}, true, ""},
      {"two dashes, next argument", {"--models", "/m"}, true, "/m"},
      {"one dash, next argument", {"-models", "/m"}, true, "/m"},
      {"two dashes, equals", {"--models=/m"}, true, "/m"},
      {"one dash, equals", {"-models=/m"}, true, "/m"},
      {"empty value after equals", {"--models="}, true, ""},
      {"value that looks like an option", {"--models", "-x"}, true, "-x"},
      {"repeated: the last wins", {"--models", "/a", "--models=/b"}, true, "/b"},
      {"double dash ends options", {"--models", "/m", "--"}, true, "/m"},
      {"unknown option", {"--bogus"}, false, ""},
      {"help", {"-h"}, false, ""},
      {"long help", {"--help"}, false, ""},
      {"missing value", {"--models"}, false, ""},
      {"three dashes", {"---models", "/m"}, false, ""},
      {"leftover arguments", {"a", "b"}, false, ""},
      {"leftover after option", {"--models", "/m", "extra"}, false, ""},
      {"leftover after double dash", {"--", "--models"}, false, ""},
      {"lone dash", {"-"}, false, ""},
      {"mis-cased", {"--Models", "/m"}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CommandLine> got = ParseCommandLine(c.args);
    ASSERT_EQ(got.has_value(), c.ok) << got.error().Text();
    if (c.ok) {
      EXPECT_EQ(got->models, c.models);
    } else {
      EXPECT_EQ(got.error().Text(), usageText);
    }
  }
}

TEST(CommandLine, ExecutableFromLaunchPath) {
  struct Case {
    const char* launch;
    const char* start;
    const char* want;  // nullptr: the location error
  };
  // The rows cover an absolute path kept as is, a leading "./" dropped, and a start folder that
  // already ends in '/'. They also cover three location errors: a bare name with no '/', an empty
  // launch path and an empty start folder.
  const Case cases[] = {
      {"/opt/qv/bin/quenlith-voice", "/home/u", "/opt/qv/bin/quenlith-voice"},
      {"./quenlith-voice", "/home/u/build", "/home/u/build/quenlith-voice"},
      {"build/quenlith-voice", "/home/u/", "/home/u/build/quenlith-voice"},
      {"quenlith-voice", "/home/u", nullptr},
      {"", "/home/u", nullptr},
      {"./quenlith-voice", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launch);
    Result<std::string> got = ExecutableFromLaunchPath(c.launch, c.start);
    if (c.want == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), errLocationText);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The real binary prints the usage line on standard error and exits with status 1.
TEST(Program, UsageErrorsExitWithStatusOne) {
  struct Case {
    const char* args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"--bogus", 1, std::string(usageText) + "\n"},
      {"a b", 1, std::string(usageText) + "\n"},
      {"-help", 1, std::string(usageText) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // The arguments are appended unquoted, so the shell splits "a b" into two arguments. Only
    // standard error is captured, so output holds just the usage line and its newline.
    const qv::testing::CommandResult r =
        qv::testing::RunCommand(qv::testing::ShellQuote(programPath()) + " " + c.args,
                                {.capture = qv::testing::Capture::kErrorsOnly});
    // A status of -1 is checked first, so a program that could not be started is reported apart
    // from a wrong exit code.
    ASSERT_NE(r.status, -1) << "the program could not be run";
    ASSERT_TRUE(r.Exited());
    EXPECT_EQ(r.ExitCode(), c.status);
    EXPECT_EQ(r.output, c.err);
  }
}

}  // namespace
}  // namespace qv::cmd
