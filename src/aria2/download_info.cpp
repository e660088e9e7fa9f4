/*
 * Serializes a download record and derives its missing name from its first file; the writer emits
 * the name as it stands, so filling must come first.
 */
#include "aria2/download_info.h"

#include "common/file_system.h"

namespace mapkeeper {

void DownloadInfo::WriteJson(JsonWriter& out) const {
  out.BeginObject();
  out.Key("gid").String(gid);
  out.Key("status").String(status);
  out.Key("name").String(name);
  out.Key("totalLength").String(total_length);
  out.Key("completedLength").String(completed_length);
  out.Key("downloadSpeed").String(download_speed);
  out.Key("uploadSpeed").String(upload_speed);
  out.Key("connections").String(connections);
  out.Key("dir").String(dir);
  out.Key("files");
  // The key is already written, so each branch must supply one value; a present but empty list
  // gives [] rather than null.
  if (files) {
    out.BeginArray();
    for (const FileInfo& f : *files) {
      out.BeginObject().Key("path").String(f.path).Key("length").String(f.length).EndObject();
    }
    out.EndArray();
  } else {
    out.Null();
  }
  if (!error_code.empty()) out.Key("errorCode").String(error_code);
  if (!error_message.empty()) out.Key("errorMessage").String(error_message);
  out.EndObject();
}

void DownloadInfo::FillNameFromFirstFile() {
  // Order matters: the list must exist and hold a file before front() is read. With no name yet,
  // "/data/a.iso" gives "a.iso".
  if (name.empty() && files && !files->empty() && !files->front().path.empty()) {
    name = BaseName(files->front().path);
  }
}

}  // namespace mapkeeper
