/*
 * Gives handlers access to the parts of a request, turns their JSON into answers and picks the
 * route for a request. Routes::match() fills path_params, so it must run before the handler that
 * reads them. A body that is not usable JSON leaves json_body() as an API error, not as a parser
 * exception.
 */
#include "routes.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "google_errors.h"

namespace fake_google {
namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> FakeRequest::query_value(const std::string& name) const {
  const auto found = query.find(name);
  if (found == query.end()) return std::nullopt;
  return found->second;
}

bool FakeRequest::has_form_body() const {
  const auto type = header("Content-Type").value_or("");
  // A prefix test, because parameters such as "; charset=UTF-8" may follow the type.
  return type.rfind("application/x-www-form-urlencoded", 0) == 0;
}

nlohmann::ordered_json FakeRequest::json_body() const {
  // Google reads a resource only from a JSON body; libcurl, for one, sends a form type unless told.
  if (header("Content-Type").value_or("").rfind("application/json", 0) != 0) {
    throw bad_request("The request body must be sent as application/json.");
  }
  try {
    return nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::json::parse_error&) {
    throw parse_error();
  }
}

FakeResponse json_answer(const FakeRequest& request, const nlohmann::ordered_json& body,
                         int status) {
  // Any value but "false" keeps the indentation of one space per level; -1 puts the JSON on one
  // line.
  const bool pretty = request.query_value("prettyPrint").value_or("true") != "false";
  return {status, "application/json; charset=UTF-8", body.dump(pretty ? 1 : -1) + "\n", {}};
}

void Routes::add(std::string method, const std::string& pattern, Handler handler,
                 Surface surface) {
  routes_.push_back({std::move(method), std::regex(pattern), surface, std::move(handler)});
}

// Routes are tried in the order they were added, so a specific pattern must come before a general
// one that also matches. The result points into routes_, and a later add() may invalidate it.
const Route* Routes::match(FakeRequest& request) const {
  for (const Route& route : routes_) {
    std::smatch groups;
    if (route.method != request.method || !std::regex_match(request.path, groups, route.pattern)) {
      continue;
    }
    request.path_params.clear();
    // Group 0 is the whole path. A group that took no part in the match gives an empty string, so
    // the later ones keep their positions.
    for (std::size_t i = 1; i < groups.size(); ++i) request.path_params.push_back(groups[i].str());
    return &route;
  }
  return nullptr;
}

}  // namespace fake_google
