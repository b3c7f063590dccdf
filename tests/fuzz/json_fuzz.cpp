// Feeds arbitrary bytes to the JSON parser and the typed record reader, and
// checks that whatever parses writes back to text that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/activation.hpp"
#include "common/json.hpp"
#include "common/json_codec.hpp"
#include "common/records.hpp"
#include "mesh/mesh_job_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = tolvex::json::parse(text)) {
    auto again = tolvex::json::parse(v->dump());
    if (!again || !(*again == *v)) std::abort();
    (void)tolvex::json::from_value<tolvex::mesh::MeshJobRecord>(*v);
  }
  (void)tolvex::json::from_text<tolvex::common::MobileContributorPolicy>(text);
  (void)tolvex::json::from_text<tolvex::common::ActivationTensorPayload>(text);
  return 0;
}
