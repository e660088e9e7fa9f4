#include "region/region_state.h"

#include <cstdint>

#include "common/url.h"

namespace mapkeeper {

Json RegionState::ToJson(Secrets secrets) const {
  Json j = region.ToJson();
  j["status"] = status;
  if (!download_gid.empty()) j["download_gid"] = download_gid;
  if (!download_name.empty()) j["download_name"] = download_name;
  if (!download_path.empty()) j["download_path"] = download_path;
  if (download_progress != 0) j["download_progress"] = download_progress;
  if (!proxy.empty()) j["proxy"] = secrets == Secrets::kKept ? proxy : RedactUrl(proxy);
  return j;
}

Result<RegionState> RegionState::FromJson(const Json& value) {
  RegionState r;
  JsonFields fields;
  r.region.BindJson(fields)
      .Text("status", &r.status)
      .Text("download_gid", &r.download_gid)
      .Text("download_name", &r.download_name)
      .Text("download_path", &r.download_path)
      .Custom("download_progress",
              [&r](const Json& v) -> Status {
                if (!v.is_number_integer() ||
                    (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
                  return WrongJsonKind("download_progress", v, "int64");
                }
                r.download_progress = v.get<int64_t>();
                return {};
              })
      .Text("proxy", &r.proxy);
  if (Status s = fields.Decode(value); !s.ok()) return s.error();
  return r;
}

}  // namespace mapkeeper
