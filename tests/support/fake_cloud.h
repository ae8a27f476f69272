#pragma once

#include "dev-cloud/cloud_api.h"
#include "support/test_server.h"

namespace zorvane::test {

// The dev cloud's REST endpoints with the test CA.
//
//   FakeCloud cloud;
//   cloud.set_reply("POST", "/agent/authenticate", TestReply::status_only(500));
//   env["ZORVANE_API_URL"] = cloud.base_url();
class FakeCloud : public devcloud::CloudApi {
 public:
  explicit FakeCloud(bool tls_resumption = true)
      : devcloud::CloudApi(TestCa::get().server(), tls_resumption) {}
};

}  // namespace zorvane::test
