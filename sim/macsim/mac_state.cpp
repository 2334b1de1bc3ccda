#include "mac_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace macsim {
namespace {

std::filesystem::path state_file(const std::filesystem::path& home) {
  return state_folder(home) / "state.json";
}

nlohmann::json read_state_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) return nlohmann::json::object();
  try {
    return nlohmann::json::parse(file);
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error(path.string() + " is not readable JSON: " + error.what());
  }
}

// An exclusive lock on a file beside the state, held while the object lives.
class StateLock {
 public:
  explicit StateLock(const std::filesystem::path& home) {
    std::filesystem::create_directories(state_folder(home));
    fd_ = ::open((state_folder(home) / "state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
      throw std::runtime_error(std::string("cannot lock the simulated Mac's state: ") +
                               std::strerror(errno));
    }
  }
  ~StateLock() { ::close(fd_); }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

std::filesystem::path simulated_home() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw std::runtime_error("HOME is not set");
  return home;
}

std::filesystem::path state_folder(const std::filesystem::path& home) { return home / ".macsim"; }

nlohmann::json load_state(const std::filesystem::path& home) {
  return read_state_file(state_file(home));
}

void update_state(const std::filesystem::path& home,
                  const std::function<void(nlohmann::json&)>& change) {
  StateLock lock(home);
  const std::filesystem::path path = state_file(home);
  nlohmann::json state = read_state_file(path);
  change(state);
  const std::filesystem::path temporary = path.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::trunc);
    file << state.dump(2) << "\n";
    if (!file.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  std::filesystem::rename(temporary, path);
}

bool outlook_installed(const std::filesystem::path& home) {
  std::error_code error;
  return std::filesystem::is_directory("/Applications/Microsoft Outlook.app", error) ||
         std::filesystem::is_directory(home / "Applications/Microsoft Outlook.app", error);
}

}  // namespace macsim
