// The commands the web interface may send to the desktop app, each with its declared arguments,
// and the check of a call against them. Nothing runs before a call has passed the check, so a
// refused call changes nothing.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin {

enum class Command {
  show_main_window,
  hide_main_window,
  set_keep_running,
  set_dock_visible,
  quit_app,
  os_notify,
  restart_stale_backend,
  backend_connection,
  app_version,
  autostart_is_enabled,
  autostart_enable,
  autostart_disable,
  open_url,
  restart_app,
  notification_permission_granted,
  request_notification_permission,
  update_check,
  update_download_and_install,
};

// A call that matches its command's declared arguments exactly.
struct CommandCall {
  Command command;
  std::map<std::string, std::variant<bool, std::string>, std::less<>> arguments;

  // The declared argument `name`; the check guarantees that it is there with this type.
  bool boolean(std::string_view name) const;
  const std::string& text(std::string_view name) const;
};

// Checks `arguments_json`, the text of one JSON object, against the declared arguments of the
// command `name`: every declared member present with its type, no other member. Throws AppError
// "The desktop app refused the command <name>: <why>." for an unknown command or any mismatch.
CommandCall check_command_call(std::string_view name, std::string_view arguments_json);

}  // namespace tavrin
