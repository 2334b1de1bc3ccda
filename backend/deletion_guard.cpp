/*
 * Decides which of a run's proposed deletions go ahead and which wait for the user.
 * review_deletions sorts them by earlier answers, then weighs the unanswered ones as one block in
 * deletions_held, with the numbers from guard_basis. Writing is left to record_review, before any
 * deletion, and record_deletion_done, after each one.
 */
#include "deletion_guard.h"

#include <algorithm>
#include <map>
#include <set>

namespace tavrin {

// At a share of 50, 6 of 10 is held (600 > 500), while 6 of 12 passes (600 is not above 600) and 5
// of 9 is within the minimum. Reaching the full count is held at any size, even 1 of 1.
bool deletions_held(std::int64_t proposed, std::int64_t tracked, std::int64_t percent) {
  if (proposed <= 0) return false;
  if (proposed >= tracked) return true;
  return proposed > MIN_HELD_DELETIONS && proposed * 100 > tracked * percent;
}

std::string held_deletions_warning(std::int64_t count) {
  return "Held " + std::to_string(count) +
         " deletions: the Outlook calendar looks emptied. Review them in Sennaro.";
}

DeletionReview review_deletions(const std::vector<ProposedDeletion>& proposed,
                                const std::vector<HeldDeletion>& answers, const GuardBasis& basis) {
  std::map<std::string, HeldState> answered;
  for (const HeldDeletion& answer : answers) answered.emplace(answer.outlook_id, answer.state);

  DeletionReview review;
  std::set<std::string> still_proposed;
  std::vector<HeldDeletion> unanswered;
  for (const ProposedDeletion& deletion : proposed) {
    still_proposed.insert(deletion.outlook_id);
    const auto answer = answered.find(deletion.outlook_id);
    // An id without an answer counts as held and is weighed afresh; a kept one matches neither
    // branch below, so its copy stays.
    const HeldState state = answer == answered.end() ? HeldState::held : answer->second;
    if (state == HeldState::approved) {
      review.to_delete.push_back(deletion.outlook_id);
      review.approved.insert(deletion.outlook_id);
    } else if (state == HeldState::held) {
      unanswered.push_back({deletion.outlook_id, deletion.subject, HeldState::held});
    }
  }
  // An answer lasts while its event stays away; an approval is used up by its deletion.
  for (const auto& [outlook_id, state] : answered) {
    if (state != HeldState::held && !still_proposed.contains(outlook_id)) {
      review.settled.push_back(outlook_id);
    }
  }
  const auto count = static_cast<std::int64_t>(unanswered.size());
  // With 8 copies left, 4 recently deleted and 3 proposed, 7 of 12 is held at 50 percent (700 >
  // 600); 3 of 8 alone would pass.
  if (count > 0 && deletions_held(basis.recently_deleted + count,
                                  basis.tracked + basis.recently_deleted, basis.percent)) {
    review.held = std::move(unanswered);
  } else {
    for (const HeldDeletion& deletion : unanswered) review.to_delete.push_back(deletion.outlook_id);
  }
  return review;
}

GuardBasis guard_basis(SyncDB& db, const std::string& pair_id, std::int64_t tracked,
                       std::int64_t percent) {
  return {tracked, db.count_guarded_deletions(pair_id, DELETION_GUARD_WINDOW), percent};
}

void record_review(SyncDB& db, const std::string& pair_id, const DeletionReview& review) {
  db.record_held_deletions(pair_id, review.held, review.settled);
}

void record_deletion_done(SyncDB& db, const std::string& pair_id, const DeletionReview& review,
                          const std::string& outlook_id) {
  // Approved deletions stay out of the window's count, so they do not push later runs over the
  // share.
  if (review.approved.contains(outlook_id)) {
    db.forget_held_deletion(pair_id, outlook_id);
  } else {
    db.note_guarded_deletion(pair_id, DELETION_GUARD_WINDOW);
  }
}

}  // namespace tavrin
