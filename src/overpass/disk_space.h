// How much room a database built from an extract needs, as decisions shared
// by the service (before it writes region.conf) and the region loader
// (before it starts an import). Pure functions: the callers learn the
// extract's size and the free space of the database directory's file
// system, and act on the verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"

namespace mapkeeper {

// Bytes of database per byte of PBF extract, imported at the loader's flush
// size. Measured (bench/importer_memory.sh, 10 to 200 MB): 3.6 to 4.1 for
// extracts of mostly nodes or ways, 6.0 to 7.2 for extracts rich in tags,
// and the database directory up to 29% larger during the import than at its
// end (7.6 at most). Replication updates later let the database grow
// further; that growth is not part of the estimate.
inline constexpr double kDatabasePerExtract = 6.0;
// How far the factor above may be off, either way, as a share of it: a
// database of extract × factor × (1 ± band), 3.6 to 8.4 times the extract.
// Below the lower end it surely does not fit (refused); between the two
// ends it may not (a warning).
inline constexpr double kDatabaseEstimateBand = 0.4;

enum class Fit {
  kFits,   // the free space exceeds the estimate's upper end
  kMaybe,  // the free space lies within the estimate's band
  kNo,     // the free space is below the estimate's lower end
};

// The verdict on one database, with the figures it rests on.
struct DatabaseSpace {
  Fit fit = Fit::kFits;
  int64_t needed = 0;  // the estimate, extract × kDatabasePerExtract
  int64_t free = 0;    // the free space it was compared with
};

// The room a database built from "extract_bytes" needs, against
// "free_bytes" in the database directory. The old database stays until the
// new one is swapped in, so "free_bytes" is what is free beside it. An
// unknown size or free space (nothing, or a negative size) never blocks:
// the verdict is then kFits.
DatabaseSpace EstimateDatabaseSpace(std::optional<int64_t> extract_bytes,
                                    std::optional<int64_t> free_bytes);

// "not enough disk space in <dir>: about <needed> needed, <free> free", the
// sizes as formatSize writes them. The one text of every refusal for space.
std::string NotEnoughSpace(const std::string& dir, int64_t needed, int64_t free);

// Why an import of "extract_bytes" into "db_dir", whose file system has
// "free_bytes" free (FileSystem::FreeSpace), must not start
// (NotEnoughSpace for the database), or nothing when it fits, may fit, or
// the free space is unknown: the loader refuses only what surely cannot fit.
std::optional<std::string> ImportSpaceProblem(const std::string& db_dir, int64_t extract_bytes,
                                              const Result<int64_t>& free_bytes);

}  // namespace mapkeeper
