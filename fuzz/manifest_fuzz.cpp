// The deployment command's text and the manifest in its "data".
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "programs/deployment_manifest.h"

// Feeds the same bytes to two readers: as a whole message and, when they parse as JSON, as a bare
// manifest. Both results are discarded; nothing is compared.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using zorvane::programs::DeploymentManifest;
  (void)DeploymentManifest::from_message(text);
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (!ec) (void)DeploymentManifest::from_json(value);
  return 0;
}
