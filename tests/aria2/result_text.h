// The outcome of an Aria2Client operation as one text, so that one table
// or one comparison serves every operation in the tests.
#pragma once

#include <string>
#include <vector>

#include "aria2/download_info.h"
#include "common/error.h"

namespace mapkeeper {

// "ok", or the error's text.
inline std::string Text(const Status& s) { return s.ok() ? "ok" : s.error().message(); }

// The value, or the error's text.
inline std::string Text(const Result<std::string>& r) { return r.ok() ? *r : r.error().message(); }

// "names:" and each download's name in brackets, or the error's text.
inline std::string Text(const Result<std::vector<DownloadInfo>>& r) {
  if (!r.ok()) return r.error().message();
  std::string names = "names:";
  for (const DownloadInfo& d : r.value()) names += "[" + d.name + "]";
  return names;
}

}  // namespace mapkeeper
