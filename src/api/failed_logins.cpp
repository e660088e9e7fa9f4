#include "api/failed_logins.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace mapkeeper {
namespace {

// "address" itself, or for an IPv6 address its /64 network ("2001:db8::/64").
std::string KeyOf(std::string_view address) {
  std::string text(address);
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return text;
  std::memset(bytes + 8, 0, 8);
  char network[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, bytes, network, sizeof network);
  return std::string(network) + "/64";
}

std::chrono::milliseconds DelayAfter(int failures) {
  if (failures <= FailedLogins::kFreeFailures) return std::chrono::milliseconds(0);
  // Doubling, stopped before the shift could overflow.
  int doublings = std::min(failures - FailedLogins::kFreeFailures - 1, 16);
  return std::min(FailedLogins::kFirstDelay * (1 << doublings), FailedLogins::kMaxDelay);
}

}  // namespace

std::chrono::milliseconds FailedLogins::Count(std::string_view address, Clock::time_point now) {
  std::string key = KeyOf(address);
  std::lock_guard<std::mutex> lock(mu_);
  ForgetExpired(now);
  auto found = by_key_.find(key);
  if (found == by_key_.end()) {
    if (records_.size() >= kMaxAddresses) {
      by_key_.erase(records_.front().key);
      records_.pop_front();
    }
    records_.push_back(Record{key, 0, now});
    found = by_key_.emplace(std::move(key), std::prev(records_.end())).first;
  }
  // The record moves to the end: its latest failure is now the newest.
  records_.splice(records_.end(), records_, found->second);
  Record& record = *found->second;
  ++record.failures;
  record.latest = now;
  return DelayAfter(record.failures);
}

size_t FailedLogins::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_.size();
}

void FailedLogins::ForgetExpired(Clock::time_point now) {
  while (!records_.empty() && now - records_.front().latest >= kForgetAfter) {
    by_key_.erase(records_.front().key);
    records_.pop_front();
  }
}

}  // namespace mapkeeper
