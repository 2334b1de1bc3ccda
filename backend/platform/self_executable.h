// Where the running executable lives: the bundle's asset directory and the reader process are
// both found from it.
#pragma once

#include <filesystem>

namespace tavrin {

// Absolute path of the running executable; throws AppError when the system cannot tell.
std::filesystem::path current_executable_path();

}  // namespace tavrin
