// What the API asks of the region list, behind an interface so that the
// endpoints can be tested with a stand-in. RegionManager is the real one;
// its header states the errors and the behaviour of each operation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "region/region_state.h"

namespace mapkeeper {

// The cause inside an error that is the service's own failure (a file it
// could not write), not the request's.
extern const Error kErrNotWritten;

// kErrNotWritten with the text "prefix" followed by the text of "cause".
Error NotWritten(std::string_view prefix, const Error& cause);

// The cause inside an error that refuses what the request asks (a file
// that must stay), as opposed to a peer's failure.
extern const Error kErrRefused;

// kErrRefused with the text "message".
Error Refused(const std::string& message);

// Whether removing a region or a download also deletes its file.
enum class FileRemoval {
  kKeep,    // files on disk are left alone
  kDelete,  // the downloaded file and its aria2 control file are deleted
};

// The region list as handed out: absent until a list was first loaded or a
// region added, then present (also when empty).
using RegionList = std::optional<std::vector<RegionState>>;

class Regions {
 public:
  virtual ~Regions() = default;

  // A copy of every region, in the order added.
  virtual RegionList GetActiveRegions() = 0;
  // Records a region and starts downloading its extract.
  virtual Result<RegionState> AddRegion(const std::string& regionID, const std::string& planetURL,
                                        const std::string& diffURL, const std::string& name,
                                        const std::string& nameEn, const std::string& approxSize,
                                        const std::string& proxy) = 0;
  // AddRegion with the whole planet's definition.
  virtual Result<RegionState> AddPlanetRegion(const std::string& proxy) = 0;
  // Forgets the region (and deletes its extract with kDelete).
  virtual Status RemoveRegion(const std::string& regionID, FileRemoval files) = 0;
  // Starts a download that belongs to no region; returns its GID.
  virtual Result<std::string> AddDownload(const std::string& url, const std::string& proxy) = 0;
  // Removes aria2's download "gid" and deletes its files.
  virtual Status RemoveDownloadAndFiles(const std::string& gid) = 0;
  // Makes the downloaded region the one the Overpass server loads.
  virtual Status ActivateRegion(const std::string& regionID) = 0;
  // Downloads the served region's extract anew and imports it again.
  virtual Status ReimportRegion(const std::string& regionID) = 0;
};

}  // namespace mapkeeper
