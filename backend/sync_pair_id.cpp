/*
 * Makes random job ids and checks the ids that callers propose, testing the length before the
 * characters so that an overlong id gets only the length message.
 */
#include "sync_pair_id.h"

#include <algorithm>

#include "util/random.h"

namespace tavrin {
namespace {

// Compares with the ASCII ranges directly, because the answer of isalnum depends on the locale.
bool is_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::string new_pair_id() { return "pair_" + random_hex(5); }

std::optional<std::string> new_pair_id_problem(std::string_view id) {
  if (id.size() > MAX_NEW_PAIR_ID_LENGTH) {
    return "id must be at most " + std::to_string(MAX_NEW_PAIR_ID_LENGTH) + " characters long.";
  }
  if (!std::all_of(id.begin(), id.end(), is_id_character)) {
    return "id may hold only letters, digits, \"_\" and \"-\".";
  }
  return std::nullopt;
}

}  // namespace tavrin
