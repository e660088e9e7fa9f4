#include "aria2/download_info.h"

#include "common/file_system.h"

namespace mapkeeper {
namespace {

Result<FileInfo> FileFromJson(const Json& value) {
  FileInfo f;
  JsonFields fields;
  fields.Text("path", &f.path).Text("length", &f.length);
  if (Status s = fields.Decode(value); !s.ok()) return s.error();
  return f;
}

Status DecodeFiles(const Json& value, std::optional<std::vector<FileInfo>>* files) {
  if (!value.is_array()) {
    return WrongJsonKind("files", value, "list");
  }
  std::vector<FileInfo> out;
  for (const Json& element : value) {
    Result<FileInfo> f = FileFromJson(element);
    if (!f.ok()) return f.error();
    out.push_back(std::move(f.value()));
  }
  *files = std::move(out);
  return {};
}

}  // namespace

Json FileInfo::ToJson() const {
  Json out = Json::object();
  out["path"] = path;
  out["length"] = length;
  return out;
}

Result<DownloadInfo> DownloadInfo::FromJson(const Json& value) {
  DownloadInfo d;
  JsonFields fields;
  fields.Text("gid", &d.gid)
      .Text("status", &d.status)
      .Text("name", &d.name)
      .Text("totalLength", &d.total_length)
      .Text("completedLength", &d.completed_length)
      .Text("downloadSpeed", &d.download_speed)
      .Text("uploadSpeed", &d.upload_speed)
      .Text("connections", &d.connections)
      .Text("dir", &d.dir)
      .Custom("files", [&d](const Json& v) { return DecodeFiles(v, &d.files); })
      .Text("errorCode", &d.error_code)
      .Text("errorMessage", &d.error_message);
  if (Status s = fields.Decode(value); !s.ok()) return s.error();
  return d;
}

Json DownloadInfo::ToJson() const {
  Json out = Json::object();
  out["gid"] = gid;
  out["status"] = status;
  out["name"] = name;
  out["totalLength"] = total_length;
  out["completedLength"] = completed_length;
  out["downloadSpeed"] = download_speed;
  out["uploadSpeed"] = upload_speed;
  out["connections"] = connections;
  out["dir"] = dir;
  out["files"] = nullptr;
  if (files) {
    out["files"] = Json::array();
    for (const FileInfo& f : *files) out["files"].push_back(f.ToJson());
  }
  if (!error_code.empty()) out["errorCode"] = error_code;
  if (!error_message.empty()) out["errorMessage"] = error_message;
  return out;
}

void DownloadInfo::FillNameFromFirstFile() {
  if (name.empty() && files && !files->empty() && !files->front().path.empty()) {
    name = BaseName(files->front().path);
  }
}

}  // namespace mapkeeper
