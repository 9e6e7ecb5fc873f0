#include "main/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane {
namespace {

struct ColourAskCase {
  std::vector<std::string> arguments;  // program path first
  std::vector<OutputStream> asked;     // empty: the arguments are parsed
};

// The terminal test is made only for a text that is written, and only for its stream;
// the answer decides the colour of that text.
TEST(EvaluateCommandLine, AsksForColourOnlyForTheStreamItWritesTo) {
  const CommandLineDefinition definition = make_command_line_definition();
  const ColourAskCase cases[] = {
      {{"kelvane", "pi.img"}, {}},
      {{"kelvane", "-i", "--mboot", "/mnt/boot", "pi.img"}, {}},
      {{"kelvane", "-V"}, {OutputStream::out}},
      {{"kv", "--help"}, {OutputStream::out}},
      {{"kelvane"}, {OutputStream::err}},
      {{"kelvane", "pi.img", "--bogus"}, {OutputStream::err}},
  };
  for (const ColourAskCase& c : cases) {
    const std::vector<std::string_view> list(c.arguments.begin(), c.arguments.end());
    for (const bool answer : {false, true}) {
      const std::string label = ::testing::PrintToString(c.arguments) + (answer ? " colour" : "");
      std::vector<OutputStream> asked;
      const CommandLineOutcome outcome =
          evaluate_command_line(list, definition, [&](OutputStream stream) {
            asked.push_back(stream);
            return answer;
          });
      EXPECT_EQ(asked, c.asked) << label;
      if (c.asked.empty()) {
        EXPECT_TRUE(std::holds_alternative<ParsedArguments>(outcome)) << label;
        continue;
      }
      const auto* exit = std::get_if<CommandLineExit>(&outcome);
      ASSERT_NE(exit, nullptr) << label;
      EXPECT_EQ(exit->stream, c.asked.front()) << label;
      EXPECT_EQ(exit->text.starts_with("\x1b[0m"), answer) << label;
    }
  }
}

}  // namespace
}  // namespace kelvane
