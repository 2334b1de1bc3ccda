// macsim: the simulated Mac's command-line tools. One program installed under the names of the
// macOS tools; it tells which tool it is from the name it was started under and answers from the
// simulated Mac's state in the current HOME (README.md).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mac_state.h"

namespace {

using Json = nlohmann::json;
using Arguments = std::vector<std::string>;

// An unreadable state is a broken simulated home, never an empty Mac.
struct BrokenState : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Json read_state() {
  const auto file = macsim::state_file(macsim::current_home());
  std::ifstream stream(file);
  if (!stream) return Json::object();
  try {
    return Json::parse(stream);
  } catch (const Json::exception& error) {
    throw BrokenState("unreadable " + file.string() + ": " + error.what());
  }
}

// pgrep [-x] PATTERN: the process ids whose name matches the extended regular expression (the
// whole name with -x), one a line; exit 0 when any matched, 1 when none, 2 for a usage error.
int pgrep(const Arguments& arguments) {
  bool exact = false;
  std::string pattern;
  for (const std::string& argument : arguments) {
    if (argument == "-x") {
      exact = true;
    } else if (argument.starts_with('-')) {
      std::fprintf(stderr, "pgrep: unsupported option %s\n", argument.c_str());
      return 2;
    } else if (pattern.empty()) {
      pattern = argument;
    } else {
      std::fprintf(stderr, "pgrep: only one pattern can be provided\n");
      return 2;
    }
  }
  if (pattern.empty()) {
    std::fprintf(stderr, "pgrep: no matching criteria specified\n");
    return 2;
  }
  std::regex expression;
  try {
    expression = std::regex(pattern, std::regex::extended);
  } catch (const std::regex_error&) {
    std::fprintf(stderr, "pgrep: invalid regular expression\n");
    return 2;
  }
  int matched = 0;
  for (const Json& process : read_state().value("processes", Json::array())) {
    const std::string name = process.value("name", "");
    if (exact ? std::regex_match(name, expression) : std::regex_search(name, expression)) {
      std::printf("%lld\n", process.value("pid", 0LL));
      ++matched;
    }
  }
  return matched > 0 ? 0 : 1;
}

using Tool = std::function<int(const Arguments&)>;

const std::map<std::string, Tool>& tools() {
  static const std::map<std::string, Tool> table = {{"pgrep", pgrep}};
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  const auto tool = tools().find(name);
  if (tool == tools().end()) {
    std::fprintf(stderr, "macsim: %s is not simulated\n", name.c_str());
    return 1;
  }
  try {
    return tool->second(Arguments(argv + 1, argv + argc));
  } catch (const BrokenState& error) {
    std::fprintf(stderr, "macsim: %s\n", error.what());
    return 3;
  }
}
