// The HTTP surface of the fake Google service without the server library: a request as the
// handlers see it, their answer, and the table of routes that the server dispatches on.
#pragma once

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "web_encoding.h"

namespace fake_google {

struct FakeRequest {
  std::string method;
  std::string path;  // percent-decoded
  Parameters query;  // decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::string> path_params;  // the route pattern's groups, in order

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  std::optional<std::string> query_value(const std::string& name) const;
  bool has_form_body() const;
  // The body as JSON; throws the API's 400 when it is not sent as JSON or is not JSON.
  nlohmann::ordered_json json_body() const;
};

struct FakeResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Google indents its JSON answers unless prettyPrint=false is asked for.
FakeResponse json_answer(const FakeRequest& request, const nlohmann::ordered_json& body,
                         int status = 200);

using Handler = std::function<FakeResponse(const FakeRequest&)>;

// Requests to the admin surface (/_sim) are neither logged nor subject to fault rules.
enum class Surface { google, admin };

struct Route {
  std::string method;
  std::regex pattern;
  Surface surface;
  Handler handler;
};

class Routes {
 public:
  // `pattern` is a regular expression over the whole decoded path; its groups become
  // path_params.
  void add(std::string method, const std::string& pattern, Handler handler,
           Surface surface = Surface::google);
  // The first route whose method and pattern match, with its groups filled into `request`.
  const Route* match(FakeRequest& request) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace fake_google
