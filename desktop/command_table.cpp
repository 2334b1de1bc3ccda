/*
 * Turns a command name and JSON text from the web interface into a typed CommandCall, or throws an
 * AppError. check_command_call finds the command's signature in a fixed table, parses the text,
 * has mismatch compare the two, and only then copies the values. The accessors of CommandCall look
 * arguments up without checking, so they rely on that comparison having passed.
 */
#include "command_table.h"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/app_error.h"

namespace tavrin {
namespace {

// The two kinds match the alternatives of the variant in CommandCall. type_name, has_type and the
// copying loop in check_command_call treat whatever is not boolean as a string, so a third kind
// needs a change in each.
enum class ArgumentType { boolean, string };

struct Parameter {
  std::string_view name;
  ArgumentType type;
};

struct Signature {
  std::string_view name;
  Command command;
  std::vector<Parameter> parameters;
};

// Built on the first call and unchanged afterwards, so the pointers that find_signature and
// find_parameter return into it stay valid.
const std::vector<Signature>& command_table() {
  static const std::vector<Signature> table = {
      {"show_main_window", Command::show_main_window, {}},
      {"hide_main_window", Command::hide_main_window, {}},
      {"set_keep_running", Command::set_keep_running, {{"enabled", ArgumentType::boolean}}},
      {"set_dock_visible", Command::set_dock_visible, {{"visible", ArgumentType::boolean}}},
      {"quit_app", Command::quit_app, {}},
      {"os_notify",
       Command::os_notify,
       {{"title", ArgumentType::string}, {"body", ArgumentType::string}}},
      {"restart_stale_backend", Command::restart_stale_backend, {}},
      {"backend_connection", Command::backend_connection, {}},
      {"app_version", Command::app_version, {}},
      {"autostart_is_enabled", Command::autostart_is_enabled, {}},
      {"autostart_enable", Command::autostart_enable, {}},
      {"autostart_disable", Command::autostart_disable, {}},
      {"open_url", Command::open_url, {{"url", ArgumentType::string}}},
      {"restart_app", Command::restart_app, {}},
      {"notification_permission_granted", Command::notification_permission_granted, {}},
      {"request_notification_permission", Command::request_notification_permission, {}},
      {"update_check", Command::update_check, {}},
      {"update_download_and_install", Command::update_download_and_install, {}},
  };
  return table;
}

// Names match exactly, including case; null means the command is unknown.
const Signature* find_signature(std::string_view name) {
  for (const Signature& signature : command_table()) {
    if (signature.name == name) return &signature;
  }
  return nullptr;
}

const Parameter* find_parameter(const Signature& signature, std::string_view name) {
  for (const Parameter& parameter : signature.parameters) {
    if (parameter.name == name) return &parameter;
  }
  return nullptr;
}

std::string_view type_name(ArgumentType type) {
  return type == ArgumentType::boolean ? "a boolean" : "a string";
}

bool has_type(const nlohmann::json& value, ArgumentType type) {
  return type == ArgumentType::boolean ? value.is_boolean() : value.is_string();
}

// Why `arguments` do not fit `signature`, or nothing when they do.
std::optional<std::string> mismatch(const Signature& signature, const nlohmann::json& arguments) {
  // Text that failed to parse arrives as a discarded value, which is not an object, so it is
  // refused here too.
  if (!arguments.is_object()) return "its arguments must be one JSON object";
  // For os_notify with {"sound": true, "title": "Hi"}, "sound" is refused as undeclared before the
  // missing "body" is noticed, since only the first mismatch is reported.
  for (const auto& [member, value] : arguments.items()) {
    const Parameter* parameter = find_parameter(signature, member);
    if (!parameter) return "\"" + member + "\" is not one of its arguments";
    if (!has_type(value, parameter->type)) {
      return "\"" + member + "\" must be " + std::string(type_name(parameter->type));
    }
  }
  // The loop above sees only members that were sent; this one finds declared ones that were not.
  // Together they require an exact match, so no argument is optional.
  for (const Parameter& parameter : signature.parameters) {
    if (!arguments.contains(parameter.name)) {
      return "the argument \"" + std::string(parameter.name) + "\" is missing";
    }
  }
  return std::nullopt;
}

// Returns the error for the caller to throw. `why` is a clause without a closing period, which is
// added here.
AppError refusal(std::string_view name, const std::string& why) {
  return AppError::bad_request("The desktop app refused the command " + std::string(name) + ": " +
                               why + ".");
}

}  // namespace

// `name` must be declared as a boolean for this command: the lookup result is dereferenced without
// a test for a missing entry.
bool CommandCall::boolean(std::string_view name) const {
  return std::get<bool>(arguments.find(name)->second);
}

// The reference points into this call's own map, so it must not outlive the call.
const std::string& CommandCall::text(std::string_view name) const {
  return std::get<std::string>(arguments.find(name)->second);
}

CommandCall check_command_call(std::string_view name, std::string_view arguments_json) {
  const Signature* signature = find_signature(name);
  if (!signature) throw refusal(name, "it is not a command of the desktop app");
  // The last argument turns off parse exceptions, so malformed text ends in the same refusal as
  // other mismatches. Empty text is malformed as well: a command without arguments still needs
  // "{}".
  const auto arguments = nlohmann::json::parse(arguments_json, nullptr, false);
  if (const auto why = mismatch(*signature, arguments)) throw refusal(name, *why);
  CommandCall call{signature->command, {}};
  // After the check each value is a boolean or a string, so the else branch meets strings only.
  for (const auto& [member, value] : arguments.items()) {
    if (value.is_boolean()) {
      call.arguments.emplace(member, value.get<bool>());
    } else {
      call.arguments.emplace(member, value.get<std::string>());
    }
  }
  return call;
}

}  // namespace tavrin
