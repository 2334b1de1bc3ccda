// The deletion guard's decision: when a run's deletions are held, and how the user's earlier
// answers (approved, kept) change what a run deletes.
#include "deletion_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(DeletionGuard, HoldsMoreThanTheShareAndMoreThanFiveOrAll) {
  struct Case {
    std::int64_t proposed, tracked, percent;
    bool held;
  };
  const Case cases[] = {
      {0, 50, 50, false},   // nothing to delete
      {1, 50, 50, false},   // one event gone
      {25, 50, 50, false},  // exactly half is not more than half
      {26, 50, 50, true},   // more than half
      {50, 50, 50, true},   // all
      {5, 8, 50, false},    // more than half, but not more than five
      {6, 8, 50, true},
      {1, 1, 50, true},     // all of one
      {3, 3, 50, true},     // all of a few
      {11, 20, 50, true},
      {11, 20, 60, false},  // a job that allows more
      {19, 20, 100, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deletions_held(c.proposed, c.tracked, c.percent), c.held)
        << c.proposed << " of " << c.tracked << " at " << c.percent << "%";
  }
}

std::vector<ProposedDeletion> gone(std::initializer_list<const char*> ids) {
  std::vector<ProposedDeletion> proposed;
  for (const char* id : ids) proposed.push_back({id, std::string("Title ") + id});
  return proposed;
}

// A job of 40 copies loses 49% of what is left at each run: each run alone is under the share,
// the day's deletions together are not.
TEST(DeletionGuard, TheDeletionsOfTheLastDayCountWithTheRunsOwn) {
  struct Case {
    std::int64_t proposed, tracked, recent;
    bool held;
  };
  const Case cases[] = {
      {19, 40, 0, false},  // the first run
      {10, 21, 19, true},  // 29 of 40 in a day
      {1, 21, 19, false},  // 20 of 40: half is not more than half
      {2, 21, 19, true},
      {5, 50, 0, false},   // five in a day are never a mass deletion
      {2, 47, 3, false},
      {0, 21, 19, false},  // nothing proposed holds nothing
      {21, 21, 19, true},  // all that is left
  };
  for (const Case& c : cases) {
    std::vector<ProposedDeletion> proposed;
    for (std::int64_t i = 0; i < c.proposed; ++i) proposed.push_back({"e" + std::to_string(i), {}});
    const DeletionReview review = review_deletions(proposed, {}, {c.tracked, c.recent, 50});
    EXPECT_EQ(review.held.size(), c.held ? proposed.size() : 0u)
        << c.proposed << " of " << c.tracked << " after " << c.recent;
    EXPECT_EQ(review.to_delete.size(), c.held ? 0u : proposed.size());
  }
}

TEST(DeletionGuard, HeldDeletionsAreRecordedWithTheirTitles) {
  const DeletionReview review = review_deletions(gone({"a", "b", "c"}), {}, {3, 0, 50});
  EXPECT_THAT(review.to_delete, IsEmpty());
  EXPECT_THAT(review.held, ElementsAre(HeldDeletion{"a", "Title a", HeldState::held},
                                       HeldDeletion{"b", "Title b", HeldState::held},
                                       HeldDeletion{"c", "Title c", HeldState::held}));
  EXPECT_EQ(held_deletions_warning(3),
            "Held 3 deletions: the Outlook calendar looks emptied. Review them in Sennaro.");
}

TEST(DeletionGuard, AnswersDecideBeforeTheGuardAndAreSettledOnce) {
  const std::vector<HeldDeletion> answers = {
      {"approved-gone", {}, HeldState::approved},
      {"approved-back", {}, HeldState::approved},  // its event returned before the run
      {"kept-gone", {}, HeldState::kept},
      {"kept-back", {}, HeldState::kept},
  };
  const DeletionReview review =
      review_deletions(gone({"approved-gone", "kept-gone", "new"}), answers, {100, 0, 50});
  // The approval is carried out, and used up only once its deletion is done; the kept copy is not
  // proposed; one new deletion is no mass deletion.
  EXPECT_THAT(review.to_delete, ElementsAre("approved-gone", "new"));
  EXPECT_THAT(review.approved, ElementsAre("approved-gone"));
  EXPECT_THAT(review.held, IsEmpty());
  EXPECT_THAT(review.settled, ElementsAre("approved-back", "kept-back"));
}

TEST(DeletionGuard, ApprovedDeletionsPassWhileNewOnesAreHeld) {
  const DeletionReview review = review_deletions(
      gone({"approved", "x1", "x2", "x3", "x4", "x5", "x6"}),
      {{"approved", {}, HeldState::approved}}, {10, 0, 50});
  EXPECT_THAT(review.to_delete, ElementsAre("approved"));
  EXPECT_EQ(review.held.size(), 6u);
}

}  // namespace
}  // namespace tavrin
