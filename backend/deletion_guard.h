// The deletion guard: a run that would delete most of a job's copies at once (an Outlook calendar
// that reads empty for a moment, a job pointed at another calendar) deletes none of them. It holds
// them for the user, who either approves them ("Delete them": the next run deletes those still
// absent) or keeps the copies ("Keep the copies": not proposed again while their events stay away).
//
// The decision is pure, so that a preview can make it without writing; a run records it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sync_db.h"

namespace tavrin {

// The default share of a job's tracked copies that one run may delete: more than this (and more
// than MIN_HELD_DELETIONS), or all of them, is held.
inline constexpr std::int64_t DEFAULT_DELETION_GUARD_PERCENT = 50;
inline constexpr std::int64_t MIN_HELD_DELETIONS = 5;

// Whether deleting `proposed` of `tracked` copies at once is held back.
bool deletions_held(std::int64_t proposed, std::int64_t tracked, std::int64_t percent);

// "Held N deletions: the Outlook calendar looks emptied. Review them in Sennaro."
std::string held_deletions_warning(std::int64_t count);

// A deletion a run proposes: a mapped event its read no longer has (or Outlook cancelled).
struct ProposedDeletion {
  std::string outlook_id;
  std::optional<std::string> subject;
};

struct DeletionReview {
  std::vector<std::string> to_delete;  // outlook ids the run deletes now
  std::vector<HeldDeletion> held;      // the job's held deletions from now on
  // Answers this run used up: approvals it carries out or whose events returned, and kept copies
  // whose events returned.
  std::vector<std::string> settled;
};

// Decides the run's deletions from the user's earlier answers (`answers`, the job's rows of
// held_deletions): approved ones are deleted, kept ones are not proposed, and the rest is judged
// by the guard against the `tracked` copies of the job.
DeletionReview review_deletions(const std::vector<ProposedDeletion>& proposed,
                                const std::vector<HeldDeletion>& answers, std::int64_t tracked,
                                std::int64_t percent);

// Stores the review's held deletions and drops the answers it settled.
void record_review(SyncDB& db, const std::string& pair_id, const DeletionReview& review);

}  // namespace tavrin
