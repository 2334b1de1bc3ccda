// The one error type of the backend: an English sentence written for the user, and the HTTP
// status under which the local API reports it. An error made with the plain constructor and status
// 500 is "unexpected": the HTTP frame logs it and answers "Internal server error" instead of the
// sentence. Every other error, also a known failure of this machine (internal), is answered with
// its sentence.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin {

// One offending member of a request, reported in a 422 answer.
struct FieldProblem {
  std::vector<std::string> location;  // for example {"query", "limit"} or {"body", "days_back"}
  std::string message;
};

class AppError : public std::runtime_error {
 public:
  explicit AppError(const std::string& message, int http_status = 500);

  static AppError bad_request(const std::string& message) { return AppError(message, 400); }
  static AppError not_found(const std::string& message) { return AppError(message, 404); }
  static AppError conflict(const std::string& message) { return AppError(message, 409); }
  static AppError unavailable(const std::string& message) { return AppError(message, 503); }
  // Google answered with an error, or could not be reached.
  static AppError bad_gateway(const std::string& message) { return AppError(message, 502); }
  // A failure of this machine with a known cause, such as a file that cannot be read (500).
  static AppError internal(const std::string& message);
  // A request whose members cannot be read as their types (422); the sentence is the first problem.
  static AppError invalid_fields(std::vector<FieldProblem> problems);

  int http_status() const { return http_status_; }
  bool is_unexpected() const { return unexpected_; }
  const std::vector<FieldProblem>& field_problems() const { return field_problems_; }

 private:
  int http_status_;
  bool unexpected_;
  std::vector<FieldProblem> field_problems_;
};

}  // namespace tavrin
