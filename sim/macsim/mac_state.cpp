#include "mac_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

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

nlohmann::json parse_state(const std::filesystem::path& home,
                           const nlohmann::json::parser_callback_t& keep) {
  const std::filesystem::path file = state_file(home);
  std::ifstream stream(file);
  if (!stream) return nlohmann::json::object();
  try {
    return nlohmann::json::parse(stream, keep);
  } catch (const nlohmann::json::exception& error) {
    throw BrokenState("unreadable " + file.string() + ": " + error.what());
  }
}

}  // namespace

nlohmann::json read_state(const std::filesystem::path& home) { return parse_state(home, nullptr); }

// The calendars are still read through, so a state that is not JSON is still found broken.
nlohmann::json read_state_without_calendars(const std::filesystem::path& home) {
  return parse_state(home, [](int depth, nlohmann::json::parse_event_t event,
                              nlohmann::json& parsed) {
    return !(depth == 1 && event == nlohmann::json::parse_event_t::key &&
             parsed == "classic_outlook");
  });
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
