/*
 * Vets single request fields before they are handed on; the checks work on views and copy text
 * only to build a message or decode part of a query. The two URL checks run CheckText first, so a
 * length or control-character fault is reported before a wrong scheme. QueryFlag works
 * differently: it walks an undecoded query string pair by pair. Nothing here keeps state between
 * calls.
 */
#include "api/input_checks.h"

#include <initializer_list>

#include "aria2/downloader.h"
#include "common/percent_encoding.h"
#include "common/url.h"

namespace mapkeeper {
namespace {

bool HasControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, an uncast byte such as 0xc3 would be negative and pass for one below
    // 0x20, so ordinary UTF-8 text would be refused.
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> CheckText(std::string_view key, std::string_view value) {
  if (value.size() > kMaxFieldBytes) {
    return std::string(key) + " is too long (at most " + std::to_string(kMaxFieldBytes) + " bytes)";
  }
  if (HasControlCharacter(value)) return std::string(key) + " must not contain control characters";
  return std::nullopt;
}

std::optional<std::string> CheckDownloadUrl(std::string_view key, std::string_view value) {
  if (auto fault = CheckText(key, value)) return fault;
  if (!IsDownloadUrl(value)) return std::string(key) + " must be an http, https or ftp URL";
  return std::nullopt;
}

std::optional<std::string> CheckOptionalHttpUrl(std::string_view key, std::string_view value) {
  if (value.empty()) return std::nullopt;
  if (auto fault = CheckText(key, value)) return fault;
  if (!IsUrlOf(value, {"http", "https"})) return std::string(key) + " must be an http or https URL";
  return std::nullopt;
}

std::optional<std::string> CheckRegionId(std::string_view value) {
  if (value.find('/') != std::string_view::npos || value == "." || value == "..") {
    return "region_id must not contain \"/\" or be \".\" or \"..\"";
  }
  return std::nullopt;
}

Result<bool> QueryFlag(std::string_view raw_query, std::string_view key) {
  std::optional<std::string> value;
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    const std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? "" : raw_query.substr(amp + 1);
    const size_t eq = pair.find('=');
    // Decoded only after the split, so an escaped "&" or "=" stays part of its key or value.
    if (DecodePercent(pair.substr(0, eq)) != key) continue;
    value = eq == std::string_view::npos ? std::optional<std::string>("")
                                         : DecodePercent(pair.substr(eq + 1));
    // Left unset, the value would count as absent, and "delete_file=%zz" would quietly mean false.
    if (!value) value = "%";  // a malformed escape: neither word
  }
  if (!value || *value == "false") return false;
  if (*value == "true") return true;
  return Error::New(std::string(key) + " must be true or false");
}

}  // namespace mapkeeper
