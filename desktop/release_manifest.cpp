/*
 * Turns the manifest's text into a ReleaseManifest, or throws an AppError naming the first thing
 * found wrong. Two small readers fetch one string member each, and parse_release_manifest uses
 * them for the top level and then inside each platform entry. Members it does not ask for are
 * ignored.
 */
#include "release_manifest.h"

#include <nlohmann/json.hpp>

#include "util/app_error.h"

namespace tavrin {
namespace {

using nlohmann::json;

[[noreturn]] void throw_unreadable(const std::string& problem) {
  throw AppError::bad_gateway("The update manifest could not be read: " + problem + ".");
}

std::string required_string(const json& object, const char* name, const std::string& where) {
  const auto member = object.find(name);
  if (member == object.end() || !member->is_string()) {
    throw_unreadable(where + "\"" + name + "\" is missing or not a text");
  }
  return member->get<std::string>();
}

std::string optional_string(const json& object, const char* name) {
  const auto member = object.find(name);
  // A JSON null counts as absent; only a value of another type, such as a number, is an error.
  if (member == object.end() || member->is_null()) return "";
  if (!member->is_string()) throw_unreadable(std::string("\"") + name + "\" is not a text");
  return member->get<std::string>();
}

}  // namespace

ReleaseManifest parse_release_manifest(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value, which is not an object, so the
  // next check reports broken JSON too.
  const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) throw_unreadable("it is not a JSON object");
  ReleaseManifest manifest;
  manifest.version = required_string(document, "version", "");
  manifest.notes = optional_string(document, "notes");
  manifest.pub_date = optional_string(document, "pub_date");
  const auto platforms = document.find("platforms");
  if (platforms == document.end() || !platforms->is_object()) {
    throw_unreadable("\"platforms\" is missing or not an object");
  }
  // One faulty entry refuses the whole manifest, even when it belongs to another platform.
  for (const auto& [key, entry] : platforms->items()) {
    const std::string where = "the platform \"" + key + "\": ";
    if (!entry.is_object()) throw_unreadable(where + "it is not an object");
    manifest.platforms[key] = {required_string(entry, "url", where),
                               required_string(entry, "signature", where)};
  }
  return manifest;
}

}  // namespace tavrin
