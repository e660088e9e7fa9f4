// The failed logins of each client address and of all together, and how
// the answer to one is given, so that guessing the password gets slow
// however many connections or addresses the guesser uses:
//
//  - The first kFreeFailures failures of an address are answered at once;
//    the next after 500 ms, then 1 s, 2 s, and 4 s from then on. An
//    address's count starts again when its latest failure is kForgetAfter
//    old.
//  - While the answer to one failure of an address is held back, every
//    further login from it is refused at once with 429, its credentials
//    not even compared (a quick answer would tell whether they were
//    right), and counts as a failure: one guess at a time per address.
//  - Beyond kBudget failures within kBudgetWindow across all addresses,
//    every failure is held back at least kBudgetDelay, so that many
//    addresses together get no faster than a few.
//
// A correct login is never held back, whatever the counts; it is refused
// only from an address that has an answer held back at that moment.
//
// IPv6 addresses count by their /64 network, which one host commonly holds
// whole. At most kMaxAddresses addresses are remembered: one more forgets
// the one whose latest failure is oldest, so a flood from many addresses
// cannot grow the table. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/mutex.h"

namespace mapkeeper {

// How the answer to a failed login is given.
struct LoginVerdict {
  enum Kind {
    kAnswerNow,  // 401 at once
    kHoldBack,   // 401 after "wait"
    kTooMany,    // 429 at once, asking to retry after "wait" (whole seconds)
  };
  Kind kind = kAnswerNow;
  std::chrono::milliseconds wait{0};

  bool operator==(const LoginVerdict&) const = default;
};

class FailedLogins {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kFreeFailures = 10;
  static constexpr std::chrono::milliseconds kFirstDelay{500};
  static constexpr std::chrono::milliseconds kMaxDelay{4000};
  static constexpr std::chrono::minutes kForgetAfter{1};
  static constexpr size_t kMaxAddresses = 4096;
  static constexpr size_t kBudget = 100;
  static constexpr std::chrono::minutes kBudgetWindow{1};
  static constexpr std::chrono::milliseconds kBudgetDelay = kMaxDelay;

  // "budget" replaces kBudget, for tests.
  explicit FailedLogins(size_t budget = kBudget) : budget_(budget) {}
  FailedLogins(const FailedLogins&) = delete;
  FailedLogins& operator=(const FailedLogins&) = delete;

  // How long the answer to a failure of "address" is still held back at
  // "now"; zero when none is.
  Clock::duration HeldBack(std::string_view address, Clock::time_point now) const EXCLUDES(mu_);

  // Counts a failed login from "address" (an IP address in text form) at
  // "now", and decides how it is answered; a held-back answer is taken to
  // be given once its wait has passed.
  LoginVerdict Count(std::string_view address, Clock::time_point now) EXCLUDES(mu_);

  // The number of addresses remembered.
  size_t size() const EXCLUDES(mu_);

 private:
  struct Record {
    std::string key;  // the address, or its /64 network
    int failures = 0;
    Clock::time_point latest;
    Clock::time_point held_until;  // the answer to its latest failure is given then
  };

  void ForgetExpired(Clock::time_point now) REQUIRES(mu_);
  // Counts a failure at "now" in the budget; whether the budget is spent.
  bool OverBudget(Clock::time_point now) REQUIRES(mu_);

  const size_t budget_;

  mutable Mutex mu_;
  std::list<Record> records_ GUARDED_BY(mu_);  // oldest latest failure first
  std::unordered_map<std::string, std::list<Record>::iterator> by_key_ GUARDED_BY(mu_);
  // The times of the latest failures of all addresses, oldest first; at
  // most budget_ + 1.
  std::deque<Clock::time_point> recent_ GUARDED_BY(mu_);
};

// The decision behind FailedLogins::Count, for the failure of an address
// that has now "failures" failures (this one included) and whose answer to
// an earlier one is still held back for "held_for" (zero when none is),
// with the budget of all addresses spent or not.
LoginVerdict DecideOnFailure(int failures, FailedLogins::Clock::duration held_for,
                             bool over_budget);

}  // namespace mapkeeper
