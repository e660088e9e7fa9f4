// Answers from supervisord: any bytes decode as a method response or fail
// cleanly, and the narrow fault view agrees with the whole answer: whatever
// decodes whole also decodes through the view, with the same fault members.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "supervisord/xml_rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  mapkeeper::Result<mapkeeper::XmlRpcFaultView> view = mapkeeper::DecodeFaultView(body);
  mapkeeper::Result<mapkeeper::XmlRpcMethodResponse> whole = mapkeeper::DecodeMethodResponse(body);
  if (!whole.ok()) return 0;
  if (!view.ok() || view->has_fault != whole->fault.has_value()) std::abort();
  if (!whole->fault) return 0;
  const auto& record = whole->fault->value.struct_value;
  size_t members = record ? record->members.size() : 0;
  if (view->members.size() != members) std::abort();
  for (size_t i = 0; i < members; ++i) {
    const mapkeeper::XmlRpcFaultMember& m = view->members[i];
    const mapkeeper::XmlRpcRespStructMember& w = record->members[i];
    if (m.name != w.name || m.string_value != w.value.string_value ||
        m.int_value != w.value.int_value) {
      std::abort();
    }
  }
  return 0;
}
