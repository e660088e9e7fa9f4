/*
 * Decides from the path, the method and the keys what becomes of a request, without touching the
 * network. Decide has ParseQueryPath split the path, looks up the key if keys are set, and checks
 * the method last.
 */
#include "gateway/query_access.h"

#include <algorithm>

namespace mapkeeper {
namespace {

constexpr std::string_view kKeyPrefix = "/k/";
constexpr std::string_view kApiPrefix = "/api/";

bool IsProgramName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

bool IsForwardedMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "POST" || method == "OPTIONS";
}

}  // namespace

std::optional<QueryPath> ParseQueryPath(std::string_view path) {
  QueryPath parsed;
  if (path.starts_with(kKeyPrefix)) {
    path.remove_prefix(kKeyPrefix.size());
    size_t slash = path.find('/');
    // Refuses an empty key ("/k//api/status") and a key with nothing after it ("/k/abc").
    if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
    parsed.key = std::string(path.substr(0, slash));
    // The slash stays, so that the rest can match kApiPrefix.
    path.remove_prefix(slash);
  }
  if (!path.starts_with(kApiPrefix)) return std::nullopt;
  path.remove_prefix(kApiPrefix.size());
  if (!IsProgramName(path)) return std::nullopt;
  parsed.program = std::string(path);
  return parsed;
}

QueryAccess Decide(std::string_view path, std::string_view method, const QueryKeys* keys) {
  std::optional<QueryPath> query = ParseQueryPath(path);
  if (!query || (query->key && keys == nullptr)) return {};
  QueryAccess access{.verdict = QueryAccess::kForward, .program = query->program};
  if (keys != nullptr) {
    const std::string* name = query->key ? keys->NameOf(*query->key) : nullptr;
    if (name == nullptr) {
      return {.verdict = QueryAccess::kForbidden, .text = query->key ? kUnknownKey : kKeyNeeded};
    }
    access.key_name = *name;
  }
  // Comes after the key check, so a DELETE under an unknown key is answered 403, not 405.
  if (!IsForwardedMethod(method)) return {.verdict = QueryAccess::kWrongMethod};
  return access;
}

}  // namespace mapkeeper
