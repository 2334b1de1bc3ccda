// SyncPreview: what one run of a job would do, counted by action, with the first items in the
// order the run would write them. The engine fills it from the same planning step a run carries
// out, so a preview cannot promise something the run does not do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

// `remove` is the action the user reads as "delete" (a keyword in C++); `hide` removes the copy of
// an event the user hid; `held` is a deletion the deletion guard holds back.
enum class PreviewAction { create, update, remove, hide, held };

struct PreviewItem {
  PreviewAction action = PreviewAction::create;
  std::string title;
  std::optional<std::string> start;  // as the calendar view stores starts; none when unknown
};

// A preview lists this many items and counts the rest in `more_items`.
inline constexpr std::size_t PREVIEW_ITEM_LIMIT = 100;

class SyncPreview {
 public:
  void add(PreviewAction action, std::string title, std::optional<std::string> start);
  void add_unchanged(std::int64_t count = 1) { unchanged_ += count; }

  std::int64_t count(PreviewAction action) const;
  std::int64_t unchanged() const { return unchanged_; }
  const std::vector<PreviewItem>& items() const { return items_; }
  std::int64_t more_items() const { return more_items_; }

 private:
  std::int64_t counts_[5] = {};  // by PreviewAction
  std::int64_t unchanged_ = 0;
  std::vector<PreviewItem> items_;
  std::int64_t more_items_ = 0;
};

// {"counts": {"create", "update", "delete", "unchanged", "hidden", "held"}, "items": [{"action",
// "title", "start"}], "more_items"}.
nlohmann::ordered_json to_json(const SyncPreview& preview);

}  // namespace tavrin
