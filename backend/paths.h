// Where the backend keeps its files: the writable data directory (jobs, database, tokens, logs)
// and the read-only asset directory shipped in the application bundle (credentials.json).
#pragma once

#include <filesystem>
#include <string_view>

namespace tavrin {

inline constexpr std::string_view APP_NAME = "Tavrin";

// The data directory, resolved again on every call: TAVRIN_DATA_DIR (with a leading "~"
// expanded, made absolute) when set and not empty, else the per-user application folder.
// Creates it with its parents when missing and keeps it private (make_private_folder); throws
// AppError when that fails.
std::filesystem::path data_dir();

// Absolute path of `name` inside the data directory (which is created if missing).
std::filesystem::path data_file(std::string_view name);

// The asset directory: TAVRIN_ASSET_DIR when set and not empty, else the bundle's
// Contents/Resources beside the executable's Contents/MacOS.
std::filesystem::path asset_dir();

// Absolute path of `name` inside the asset directory.
std::filesystem::path bundle_asset(std::string_view name);

// Absolute path of logs/tavrin.log in the data directory, fixed on the first call of the process;
// the logs folder is created if missing and kept private.
std::filesystem::path get_log_path();

// Creates `folder` with its parents when missing and gives it mode 0700, also when it exists with
// a wider one: the data directory and its folders hold calendar contents and sign-in tokens.
// Throws AppError when that fails.
void make_private_folder(const std::filesystem::path& folder);

// "~" or "~/rest" becomes the user's home folder (HOME, else the password database) joined with
// the rest; any other path is returned unchanged.
std::filesystem::path expand_home(const std::string& path);

}  // namespace tavrin
