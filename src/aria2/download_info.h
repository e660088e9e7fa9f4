// aria2's download records as they travel through the system: to the
// console through the download endpoints, and to the region manager.
// Every value is the text aria2 sends (aria2 sends its numbers as decimal
// text); nothing is converted here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace mapkeeper {

// One file of a download.
struct FileInfo {
  std::string path;    // full path on aria2's side; empty while aria2 does not know it yet
  std::string length;  // size in bytes
};

// One download as aria2 reports it.
struct DownloadInfo {
  std::string gid;
  std::string status;  // aria2's status word ("active", "waiting", "complete", ...)
  std::string name;    // aria2 sends none; see FillNameFromFirstFile()
  std::string total_length;
  std::string completed_length;
  std::string download_speed;
  std::string upload_speed;
  std::string connections;
  std::string dir;
  std::optional<std::vector<FileInfo>> files;  // absent when aria2 sent none (or null)
  std::string error_code;
  std::string error_message;
  // The downloads this one started when it finished: a fetched ".torrent"
  // or metalink file is followed by the download of what it describes.
  // Read for tracking only; not written out.
  std::vector<std::string> followed_by;

  // Writes the record as an object with aria2's keys in field order
  // ("gid", "status", "name", "totalLength", ..., "files", "errorCode",
  // "errorMessage"), each file as {"path":...,"length":...}; "files" null
  // when absent, "errorCode" and "errorMessage" left out when empty.
  // (aria2's status objects are read by RpcResult::ReadDownload.)
  void WriteJson(JsonWriter& out) const;

  // When the name is empty and the first file has a path, sets the name to
  // the path's last element ("/" separates elements whatever the host
  // system; trailing slashes are ignored; a path of slashes gives "/").
  void FillNameFromFirstFile();
};

}  // namespace mapkeeper
