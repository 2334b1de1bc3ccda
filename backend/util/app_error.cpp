/*
 * Builds the backend's errors and settles which of them count as unexpected.
 */
#include "util/app_error.h"

#include <utility>

namespace tavrin {

AppError::AppError(const std::string& message, int http_status)
    : std::runtime_error(message), http_status_(http_status), unexpected_(http_status == 500) {}

AppError AppError::internal(const std::string& message) {
  AppError error(message, 500);
  // The constructor has just set this flag because the status is 500; clearing it lets the
  // sentence reach the user.
  error.unexpected_ = false;
  return error;
}

AppError AppError::invalid_fields(std::vector<FieldProblem> problems) {
  AppError error(problems.empty() ? "Invalid request" : problems.front().message, 422);
  error.field_problems_ = std::move(problems);
  return error;
}

}  // namespace tavrin
