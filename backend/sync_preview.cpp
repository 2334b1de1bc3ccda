/*
 * Collects the planned actions of a run and turns them into JSON. Each add raises the counter of
 * its action, but only the first PREVIEW_ITEM_LIMIT items are kept with title and start; later
 * ones just raise more_items_. to_json then reads the counters and the kept items, so the counts
 * cover listed and unlisted items alike.
 */
#include "sync_preview.h"

#include <nlohmann/json.hpp>

namespace tavrin {
namespace {

using Json = nlohmann::ordered_json;

const char* action_name(PreviewAction action) {
  switch (action) {
    case PreviewAction::create:
      return "create";
    case PreviewAction::update:
      return "update";
    case PreviewAction::remove:
      return "delete";
    case PreviewAction::hide:
      return "hide";
    case PreviewAction::held:
      return "held";
  }
  // Reached only by a value outside the enumerators; without a default in the switch, a compiler
  // can warn about a missing case.
  return "create";
}

}  // namespace

void SyncPreview::add(PreviewAction action, std::string title, std::optional<std::string> start) {
  // The enumerator's value is the index, so counts_ needs a slot for each PreviewAction: held, the
  // last, is 4 of 0 to 4.
  ++counts_[static_cast<std::size_t>(action)];
  if (items_.size() < PREVIEW_ITEM_LIMIT) {
    items_.push_back({action, std::move(title), std::move(start)});
  } else {
    ++more_items_;
  }
}

std::int64_t SyncPreview::count(PreviewAction action) const {
  return counts_[static_cast<std::size_t>(action)];
}

Json to_json(const SyncPreview& preview) {
  Json items = Json::array();
  for (const PreviewItem& item : preview.items()) {
    items.push_back({{"action", action_name(item.action)},
                     {"title", item.title},
                     {"start", item.start ? Json(*item.start) : Json(nullptr)}});
  }
  return Json{{"counts",
               {{"create", preview.count(PreviewAction::create)},
                {"update", preview.count(PreviewAction::update)},
                {"delete", preview.count(PreviewAction::remove)},
                {"unchanged", preview.unchanged()},
                {"hidden", preview.count(PreviewAction::hide)},
                {"held", preview.count(PreviewAction::held)}}},
              {"items", std::move(items)},
              {"more_items", preview.more_items()}};
}

}  // namespace tavrin
