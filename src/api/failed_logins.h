// The failed logins of each client address, and how long the answer to one
// is held back, so that guessing the password one try after another gets
// slow. The first kFreeFailures failures of an address are answered at
// once; the next after 500 ms, then 1 s, 2 s, and 4 s from then on. An
// address's count starts again when its latest failure is kForgetAfter
// old. A correct login is never held back, whatever its address's count.
//
// IPv6 addresses count by their /64 network, which one host commonly holds
// whole. At most kMaxAddresses addresses are remembered: one more forgets
// the one whose latest failure is oldest, so a flood from many addresses
// cannot grow the table. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mapkeeper {

class FailedLogins {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kFreeFailures = 10;
  static constexpr std::chrono::milliseconds kFirstDelay{500};
  static constexpr std::chrono::milliseconds kMaxDelay{4000};
  static constexpr std::chrono::minutes kForgetAfter{1};
  static constexpr size_t kMaxAddresses = 4096;

  FailedLogins() = default;
  FailedLogins(const FailedLogins&) = delete;
  FailedLogins& operator=(const FailedLogins&) = delete;

  // Counts a failed login from "address" (an IP address in text form) at
  // "now"; returns how long to hold back its answer.
  std::chrono::milliseconds Count(std::string_view address, Clock::time_point now);

  // The number of addresses remembered.
  size_t size() const;

 private:
  struct Record {
    std::string key;  // the address, or its /64 network
    int failures = 0;
    Clock::time_point latest;
  };

  // REQUIRES: mu_ held.
  void ForgetExpired(Clock::time_point now);

  mutable std::mutex mu_;
  std::list<Record> records_;  // guarded by mu_: oldest latest failure first
  std::unordered_map<std::string, std::list<Record>::iterator> by_key_;  // guarded by mu_
};

}  // namespace mapkeeper
