/*
 * Multiplies an extract's size by fixed factors and compares the results with the free space.
 * ImportSpaceProblem takes verdict and figures from EstimateDatabaseSpace and wording from
 * NotEnoughSpace, holding no threshold itself.
 */
#include "overpass/disk_space.h"

#include <cmath>

#include "overpass/overpass_monitor.h"

namespace mapkeeper {
namespace {

// "bytes" × "factor", rounded up, saturating instead of overflowing.
int64_t Scaled(int64_t bytes, double factor) {
  const double scaled = std::ceil(static_cast<double>(bytes) * factor);
  // The limit sits just under 2^63 (about 9.22e18), since casting a larger double to int64_t is
  // undefined.
  return scaled >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(scaled);
}

}  // namespace

DatabaseSpace EstimateDatabaseSpace(std::optional<int64_t> extract_bytes,
                                    std::optional<int64_t> free_bytes) {
  // Both figures stay 0 here, so they mean nothing beside this kFits.
  if (!extract_bytes || *extract_bytes < 0 || !free_bytes || *free_bytes < 0) return {};
  DatabaseSpace space{.needed = Scaled(*extract_bytes, kDatabasePerExtract), .free = *free_bytes};
  // For a 100 MB extract, 300 MB free gives kNo, 500 MB kMaybe and 900 MB keeps the default kFits.
  if (space.free < Scaled(*extract_bytes, kDatabasePerExtract * (1 - kDatabaseEstimateBand))) {
    space.fit = Fit::kNo;
  } else if (space.free <
             Scaled(*extract_bytes, kDatabasePerExtract * (1 + kDatabaseEstimateBand))) {
    space.fit = Fit::kMaybe;
  }
  return space;
}

std::string NotEnoughSpace(const std::string& dir, int64_t needed, int64_t free) {
  return "not enough disk space in " + dir + ": about " + formatSize(needed) + " needed, " +
         formatSize(free) + " free";
}

std::optional<std::string> ImportSpaceProblem(const std::string& db_dir, int64_t extract_bytes,
                                              const Result<int64_t>& free_bytes) {
  if (!free_bytes.ok()) return std::nullopt;
  DatabaseSpace space = EstimateDatabaseSpace(extract_bytes, *free_bytes);
  if (space.fit != Fit::kNo) return std::nullopt;
  return NotEnoughSpace(db_dir, space.needed, space.free);
}

}  // namespace mapkeeper
