// The sentence of the AppError an action throws, or "" when it throws none: lets a table of cases
// compare failure texts with one EXPECT.
#pragma once

#include <string>

#include "util/app_error.h"

namespace tavrin::test {

template <typename Action>
std::string error_text(Action&& action) {
  try {
    action();
  } catch (const AppError& error) {
    return error.what();
  }
  return "";
}

}  // namespace tavrin::test
