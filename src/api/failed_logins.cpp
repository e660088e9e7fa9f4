/*
 * Decides how each failed login is answered: at once, after a delay, or with a refusal. Count
 * drops stale records, finds or creates the one for the client's network, moves it to the end of
 * the list and passes its numbers to DecideOnFailure. The list, its key index and the shared
 * failure times change together under one mutex.
 */
#include "api/failed_logins.h"

#include <algorithm>

#include "api/client_address.h"

namespace mapkeeper {
namespace {

std::chrono::milliseconds DelayAfter(int failures) {
  if (failures <= FailedLogins::kFreeFailures) return std::chrono::milliseconds(0);
  // Doubling, stopped before the shift could overflow.
  int doublings = std::min(failures - FailedLogins::kFreeFailures - 1, 16);
  // With 10 free failures, the 11th gives 0 doublings and 500 ms, the 14th gives 3 and 4000 ms;
  // the 15th would give 8000 ms and is capped.
  return std::min(FailedLogins::kFirstDelay * (1 << doublings), FailedLogins::kMaxDelay);
}

}  // namespace

LoginVerdict DecideOnFailure(int failures, FailedLogins::Clock::duration held_for,
                             bool over_budget) {
  if (held_for > FailedLogins::Clock::duration::zero()) {
    // Retry-After counts whole seconds: rounded up, so a retry is not early.
    auto seconds = std::chrono::ceil<std::chrono::seconds>(held_for);
    return {LoginVerdict::kTooMany, seconds};
  }
  std::chrono::milliseconds wait = DelayAfter(failures);
  if (over_budget) wait = std::max(wait, FailedLogins::kBudgetDelay);
  if (wait.count() == 0) return {LoginVerdict::kAnswerNow, wait};
  return {LoginVerdict::kHoldBack, wait};
}

FailedLogins::Clock::duration FailedLogins::HeldBack(std::string_view address,
                                                     Clock::time_point now) const {
  MutexLock lock(&mu_);
  auto found = by_key_.find(ClientNetwork(address));
  if (found == by_key_.end()) return Clock::duration::zero();
  return std::max(found->second->held_until - now, Clock::duration::zero());
}

LoginVerdict FailedLogins::Count(std::string_view address, Clock::time_point now) {
  std::string key = ClientNetwork(address);
  MutexLock lock(&mu_);
  // Must run before the lookup, since it erases records and an expired address has to start again
  // from zero.
  ForgetExpired(now);
  auto found = by_key_.find(key);
  if (found == by_key_.end()) {
    if (records_.size() >= kMaxAddresses) {
      // The index entry goes first, because its key is read from the record about to be destroyed.
      by_key_.erase(records_.front().key);
      records_.pop_front();
    }
    records_.push_back(Record{key, 0, now, now});
    found = by_key_.emplace(std::move(key), std::prev(records_.end())).first;
  }
  // The record moves to the end: its latest failure is now the newest.
  records_.splice(records_.end(), records_, found->second);
  Record& record = *found->second;
  ++record.failures;
  record.latest = now;
  LoginVerdict verdict = DecideOnFailure(
      record.failures, std::max(record.held_until - now, Clock::duration::zero()), OverBudget(now));
  // A refusal leaves held_until alone, so retrying during a wait raises the count but does not
  // prolong that wait.
  if (verdict.kind == LoginVerdict::kHoldBack) record.held_until = now + verdict.wait;
  return verdict;
}

size_t FailedLogins::size() const {
  MutexLock lock(&mu_);
  return records_.size();
}

void FailedLogins::ForgetExpired(Clock::time_point now) {
  // Stopping at the first fresh record is enough because the list is ordered by latest failure.
  while (!records_.empty() && now - records_.front().latest >= kForgetAfter) {
    by_key_.erase(records_.front().key);
    records_.pop_front();
  }
}

bool FailedLogins::OverBudget(Clock::time_point now) {
  recent_.push_back(now);
  // With a budget of 100, up to 101 times are kept; the budget is spent if the oldest of them is
  // under a minute old.
  if (recent_.size() > budget_ + 1) recent_.pop_front();
  // Spent when more than budget_ failures, this one included, fell within
  // the window.
  return recent_.size() == budget_ + 1 && now - recent_.front() < kBudgetWindow;
}

}  // namespace mapkeeper
