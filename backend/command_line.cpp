/*
 * Turns the arguments and two environment variables into one BackendOptions. The environment is
 * read first and the arguments are applied over it from left to right, so an option overrides its
 * variable and the last of a repeated option wins. The parser rejects the native-reader switch as
 * an option, so that role has to be checked for beforehand.
 */
#include "command_line.h"

#include <algorithm>
#include <string_view>

#include "http_frame.h"
#include "util/app_error.h"
#include "util/strings.h"

namespace tavrin {
namespace {

constexpr std::string_view kNativeReaderSwitch = "--native-reader";

std::int64_t integer_value(std::string_view option, const std::string& text) {
  const auto value = parse_integer(text);
  if (!value) {
    throw AppError("option " + std::string(option) + ": '" + text + "' is not an integer");
  }
  return *value;
}

int port_value(std::string_view source, const std::string& text) {
  const auto value = parse_integer(text);
  if (!value) throw AppError(std::string(source) + ": '" + text + "' is not an integer");
  // Checked on the 64-bit value, before the cast: 4294967297 could otherwise narrow to port 1.
  if (*value < 1 || *value > 65535) {
    throw AppError(std::string(source) + ": " + text + " is not a port between 1 and 65535");
  }
  return static_cast<int>(*value);
}

}  // namespace

bool wants_native_reader(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), kNativeReaderSwitch) != arguments.end();
}

BackendOptions parse_command_line(const std::vector<std::string>& arguments,
                                  const EnvironmentLookup& environment) {
  BackendOptions options;
  const char* port_text = environment("TAVRIN_PORT");
  // A malformed TAVRIN_PORT throws here even when --port follows.
  options.port = port_text ? port_value("TAVRIN_PORT", port_text) : DEFAULT_PORT;
  if (const char* token = environment("TAVRIN_API_TOKEN"); token && *token) options.token = token;

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Only the first "=" splits: "--token=a=b" gives the value "a=b". Without one, substr takes
    // the whole argument as the name.
    const auto equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    if (name != "--port" && name != "--token" && name != "--parent-pid") {
      throw AppError("unrecognized argument: " + argument);
    }
    std::string value;
    if (equals != std::string::npos) {
      value = argument.substr(equals + 1);
    } else if (i + 1 < arguments.size()) {
      // Taken whatever it looks like; advancing i keeps the loop from reading it again as an
      // option.
      value = arguments[++i];
    } else {
      throw AppError("option " + name + ": expected a value");
    }
    if (name == "--port") {
      options.port = port_value("option --port", value);
    } else if (name == "--token") {
      // An empty value, as in "--token=", drops a token set by the environment.
      options.token = value.empty() ? std::nullopt : std::optional(value);
    } else {
      options.parent_pid = integer_value(name, value);
    }
  }
  return options;
}

std::string usage_text() {
  return "usage: tavrin-backend [--port PORT] [--token TOKEN] [--parent-pid PID]\n"
         "       tavrin-backend --native-reader [reader options]\n";
}

}  // namespace tavrin
