#include "mac_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

namespace macsim {
namespace {

// An exclusive lock on a file beside the state, held while the object lives.
class StateLock {
 public:
  explicit StateLock(const std::filesystem::path& home) {
    const std::filesystem::path folder = state_file(home).parent_path();
    std::filesystem::create_directories(folder);
    fd_ = ::open((folder / "state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
      throw BrokenState(std::string("cannot lock the simulated Mac's state: ") + std::strerror(errno));
    }
  }
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

namespace {

// Past the string that opens at `at` (a '"'); npos when it is not closed.
std::size_t past_string(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Past the JSON value that starts at `at`: strings are passed whole and brackets matched, nothing
// else is looked at. npos when the text ends first.
std::size_t past_value(std::string_view text, std::size_t at) {
  int depth = 0;
  for (std::size_t i = at; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      i = past_string(text, i);
      if (i == std::string_view::npos) return i;
      if (depth == 0) return i;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (depth == 0) return i;  // the end of the enclosing object
      if (--depth == 0) return i + 1;
    }
    if (depth == 0 && (c == ',' || std::isspace(static_cast<unsigned char>(c)))) return i;
    ++i;
  }
  return std::string_view::npos;
}

std::size_t past_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

// The state's text with the value of its top-level "classic_outlook" member made null. The
// calendars are nearly all of the state, and the tools that do not look at them must not take
// longer for a larger calendar, as on a Mac they do not. Brackets and strings are still matched,
// so a state cut short is still found broken; a text this scan cannot follow is left whole.
std::string without_calendars(std::string text) {
  std::size_t at = past_blanks(text, 0);
  if (at >= text.size() || text[at] != '{') return text;
  at = past_blanks(text, at + 1);
  while (at < text.size() && text[at] == '"') {
    const std::size_t key_end = past_string(text, at);
    if (key_end == std::string::npos) return text;
    const bool calendars = std::string_view(text).substr(at, key_end - at) == "\"classic_outlook\"";
    at = past_blanks(text, key_end);
    if (at >= text.size() || text[at] != ':') return text;
    const std::size_t value = past_blanks(text, at + 1);
    const std::size_t value_end = past_value(text, value);
    if (value_end == std::string::npos) return text;
    if (calendars) {
      text.replace(value, value_end - value, "null");
      return text;
    }
    at = past_blanks(text, value_end);
    if (at >= text.size() || text[at] != ',') return text;
    at = past_blanks(text, at + 1);
  }
  return text;
}

nlohmann::json parse_state(const std::filesystem::path& home, bool with_calendars) {
  const std::filesystem::path file = state_file(home);
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return nlohmann::json::object();
  std::string text;
  text.resize(static_cast<std::size_t>(stream.seekg(0, std::ios::end).tellg()));
  stream.seekg(0).read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(stream.gcount()));
  if (!with_calendars) text = without_calendars(std::move(text));
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    throw BrokenState("unreadable " + file.string() + ": " + error.what());
  }
}

}  // namespace

nlohmann::json read_state(const std::filesystem::path& home) { return parse_state(home, true); }

nlohmann::json read_state_without_calendars(const std::filesystem::path& home) {
  nlohmann::json state = parse_state(home, false);
  state.erase("classic_outlook");
  return state;
}

void update_state(const std::filesystem::path& home,
                  const std::function<void(nlohmann::json&)>& change) {
  const StateLock lock(home);
  nlohmann::json state = read_state(home);
  change(state);
  const std::filesystem::path file = state_file(home);
  const std::filesystem::path temporary = file.string() + ".tmp";
  {
    std::ofstream stream(temporary, std::ios::trunc);
    stream << state.dump(2) << '\n';
    if (!stream.flush()) throw BrokenState("cannot write " + temporary.string());
  }
  std::filesystem::rename(temporary, file);
}

bool outlook_installed(const std::filesystem::path& home) {
  std::error_code error;
  return std::filesystem::is_directory("/Applications/Microsoft Outlook.app", error) ||
         std::filesystem::is_directory(home / "Applications/Microsoft Outlook.app", error);
}

bool outlook_running(const nlohmann::json& state) {
  for (const nlohmann::json& process : state.value("processes", nlohmann::json::array())) {
    if (process.value("name", "") == kOutlookProcessName) return true;
  }
  return false;
}

void start_outlook(nlohmann::json& state) {
  if (outlook_running(state)) return;
  state["processes"].push_back({{"name", kOutlookProcessName}, {"pid", kOutlookPid}});
}

}  // namespace macsim
