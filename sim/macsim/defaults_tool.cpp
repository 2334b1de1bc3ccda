/*
 * Looks up one domain and key in the state's JSON and returns text and exit status for the caller
 * to print.
 */
#include "defaults_tool.h"

#include <nlohmann/json.hpp>

namespace macsim {
namespace {

constexpr const char* kUsage =
    "Command line interface to a user's defaults.\n"
    "Syntax:\n\n'defaults' [-currentHost | -host <hostname>] followed by one of the following:\n\n"
    "  read <domain> <key>                  shows defaults for given domain, key\n";

// Strings are returned as they are, since dump() would put them in quotes. Other values become
// compact JSON, such as [1,2].
std::string value_text(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace

ToolOutcome run_defaults(const std::vector<std::string>& arguments, const nlohmann::json& state) {
  if (arguments.size() != 3 || arguments[0] != "read") return {255, "", kUsage};
  const std::string& domain = arguments[1];
  const std::string& key = arguments[2];
  const nlohmann::json preferences = state.value("defaults", nlohmann::json::object());
  const auto domain_values = preferences.find(domain);
  // A domain that is missing or not an object ends in the same message and status 1 as a missing
  // key.
  if (domain_values != preferences.end() && domain_values->is_object()) {
    const auto value = domain_values->find(key);
    if (value != domain_values->end()) return {0, value_text(*value) + "\n", ""};
  }
  return {1, "", "\nThe domain/default pair of (" + domain + ", " + key + ") does not exist\n"};
}

}  // namespace macsim
