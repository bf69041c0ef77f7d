/*
 * Turns a read's time limits into the plan RequestTries runs: doubling tries, kMaxReadTries at
 * most, kReadTries refusals or bad answers, and a last try not stretched to the budget.
 */
#include "client/stream/ReadTries.h"

namespace ds {

TryPlan ReadTryPlan(const ReadTryLimits& limits) {
  return {.budget_ms = limits.budget_ms,
          .first_try_us = limits.first_try_us,
          .probe_ms = limits.probe_ms,
          .max_tries = kMaxReadTries,
          .max_refusals = kReadTries,
          .max_bad_answers = kReadTries,
          .pacing = TryPacing::kDoubling,
          .longest_try_us = limits.longest_try_us,
          .last_takes_rest = false};
}

}  // namespace ds
