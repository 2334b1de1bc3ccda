// The deletion guard: a run that would delete most of a job's copies at once (an Outlook calendar
// that reads empty for a moment, a job pointed at another calendar) deletes none of them. It holds
// them for the user, who either approves them ("Delete them": the next run deletes those still
// absent) or keeps the copies ("Keep the copies": not proposed again while their events stay away).
// The share is judged over a rolling day, so that a calendar emptied a little at a time, run after
// run, is held as well.
//
// The decision is pure, so that a preview can make it without writing; a run records it.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "sync_db.h"

namespace tavrin {

// The default share of a job's tracked copies that one run may delete: more than this (and more
// than MIN_HELD_DELETIONS), or all of them, is held.
inline constexpr std::int64_t DEFAULT_DELETION_GUARD_PERCENT = 50;
inline constexpr std::int64_t MIN_HELD_DELETIONS = 5;
// The deletions the guard let through within this time before a run count with the run's own.
inline constexpr std::chrono::hours DELETION_GUARD_WINDOW{24};

// Whether deleting `proposed` of `tracked` copies at once is held back.
bool deletions_held(std::int64_t proposed, std::int64_t tracked, std::int64_t percent);

// "Held N deletions: the Outlook calendar looks emptied. Review them in Sennaro."
std::string held_deletions_warning(std::int64_t count);

// A deletion a run proposes: a mapped event its read no longer has (or Outlook cancelled).
struct ProposedDeletion {
  std::string outlook_id;
  std::optional<std::string> subject;
};

// What the guard weighs a run's deletions against.
struct GuardBasis {
  std::int64_t tracked = 0;  // the job's copies before the run
  // Copies the guard let the job delete within DELETION_GUARD_WINDOW before the run: they were
  // tracked then, so they count in both the deletions and the copies.
  std::int64_t recently_deleted = 0;
  std::int64_t percent = DEFAULT_DELETION_GUARD_PERCENT;
};

struct DeletionReview {
  std::vector<std::string> to_delete;  // outlook ids the run deletes now
  // Those of to_delete that the user approved: each approval stays stored until its deletion is
  // done, so that a run cut off on the way leaves the rest approved for the next run.
  std::set<std::string> approved;
  std::vector<HeldDeletion> held;  // the job's held deletions from now on
  // Answers this run settles by its decision alone: approvals whose events returned or whose
  // copies are already gone, and kept copies whose events returned.
  std::vector<std::string> settled;
};

// Decides the run's deletions from the user's earlier answers (`answers`, the job's rows of
// held_deletions): approved ones are deleted, kept ones are not proposed, and the rest is judged
// by the guard against `basis`.
DeletionReview review_deletions(const std::vector<ProposedDeletion>& proposed,
                                const std::vector<HeldDeletion>& answers, const GuardBasis& basis);

// The job's basis for a run now: `tracked` copies, the deletions recorded by record_deletion_done
// within the window, and the job's share.
GuardBasis guard_basis(SyncDB& db, const std::string& pair_id, std::int64_t tracked,
                       std::int64_t percent);

// Stores the review's held deletions and drops the answers it settled. Before any deletion.
void record_review(SyncDB& db, const std::string& pair_id, const DeletionReview& review);

// After the copy of `outlook_id`, one of review.to_delete, is gone: its approval is used up, or,
// when the guard let it through, it counts against the job's share for the window.
void record_deletion_done(SyncDB& db, const std::string& pair_id, const DeletionReview& review,
                          const std::string& outlook_id);

}  // namespace tavrin
