#pragma once

#include "dev-cloud/log_channels.h"
#include "support/test_server.h"

namespace zorvane::test {

using TestGrant = devcloud::Grant;
using devcloud::grants_body;

// The dev cloud's program log channels, wss:// with the test CA or plain ws://.
class FakeChannels : public devcloud::LogChannels {
 public:
  explicit FakeChannels(bool tls = false)
      : devcloud::LogChannels(tls ? std::optional<CertAndKey>(TestCa::get().server())
                                  : std::nullopt) {
    TestCa::get();  // clients created in this process trust the test CA
  }
};

}  // namespace zorvane::test
