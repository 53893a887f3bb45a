// The back end's command table and the interface's typed command map (commands.ts) name the same
// commands, so neither side can gain or lose one without the other.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/dispatch.hpp"

namespace app {
namespace {

// The keys of `export interface CommandMap { ... }`: each line inside it that starts, at the map's
// own indentation, with a name and a colon (a command's arguments and result may take lines of
// their own, indented further).
std::vector<std::string> interface_command_names(const std::string& source) {
  const auto start = source.find("export interface CommandMap {");
  if (start == std::string::npos) return {};
  const auto end = source.find("\n}", start);
  std::istringstream body(source.substr(start, end - start));
  static const std::regex kKey(R"(^  ([a-z_]+):)");
  std::vector<std::string> names;
  std::string line;
  std::getline(body, line);  // the opening line
  while (std::getline(body, line)) {
    if (std::smatch match; std::regex_search(line, match, kKey)) names.push_back(match[1]);
  }
  return names;
}

TEST(CommandTable, NamesTheCommandsOfTheInterfacesCommandMap) {
  std::ifstream file(TAVRIN_COMMANDS_TS);
  ASSERT_TRUE(file) << "cannot read " << TAVRIN_COMMANDS_TS;
  const std::string source{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const auto interface_names = interface_command_names(source);
  ASSERT_FALSE(interface_names.empty()) << "no CommandMap in " << TAVRIN_COMMANDS_TS;

  const auto table = Dispatcher::names();
  const std::set<std::string> back_end(table.begin(), table.end());
  const std::set<std::string> interface(interface_names.begin(), interface_names.end());
  EXPECT_EQ(back_end.size(), table.size()) << "a name stands twice in the command table";
  EXPECT_EQ(interface.size(), interface_names.size()) << "a name stands twice in CommandMap";
  EXPECT_EQ(back_end, interface);
  for (const auto& name : table) EXPECT_TRUE(Dispatcher::knows(name)) << name;
}

}  // namespace
}  // namespace app
