// What the support bundle replaces before anything leaves the device.
#include "app/support_bundle.h"

#include <gtest/gtest.h>

#include <regex>

namespace zorvane::app {
namespace {

TEST(SupportBundleRedaction, FreeTextLosesTheValuesOfSecretKeysAndEnvironment) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"(pull {"username":"u","password":"hunter22"} done)",
       R"(pull {"username":"u","password":"<redacted>"} done)"},
      {"header Authorization: Bearer abc.def", "header Authorization: Bearer <redacted>"},
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic <redacted>"},
      {"Cookie: session=xyz; other=1", "Cookie: <redacted>; other=1"},
      {"url?token=abc&x=1", "url?token=<redacted>&x=1"},
      {"agent_secret: s3cr3t", "agent_secret: <redacted>"},
      {"Environment=LOG_FILTER_LEVEL=debug EXTRA=\"a b\"",
       "Environment=LOG_FILTER_LEVEL=<redacted> EXTRA=<redacted>"},
      // Nothing secret: unchanged.
      {"Transitioning from autonomous mode to online mode.",
       "Transitioning from autonomous mode to online mode."},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.in), c.out) << c.in;
}

TEST(SupportBundleRedaction, ConfigurationKeepsItsKeysWithSecretsReplaced) {
  auto out = redact_config(
      "agent_id: dev\nagent_secret: \"quoted: value\"\nhttp_port: 8600\n"
      "nested:\n  registry_password: p\n  keep: yes\n");
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("agent_id: dev"), std::string::npos) << *out;
  EXPECT_NE(out->find("agent_secret: <redacted>"), std::string::npos) << *out;
  EXPECT_NE(out->find("registry_password: <redacted>"), std::string::npos) << *out;
  EXPECT_NE(out->find("keep: yes"), std::string::npos) << *out;
  EXPECT_EQ(out->find("quoted"), std::string::npos) << *out;
  // Not a mapping, or not YAML: left out rather than copied.
  EXPECT_FALSE(redact_config("- a\n- b\n"));
  EXPECT_FALSE(redact_config("agent_secret: [unclosed\n"));
}

TEST(SupportBundleRedaction, InspectKeepsEnvironmentNamesOnly) {
  EXPECT_EQ(
      redact_inspect(R"({"Id":"1","Config":{"Env":["A=1","B=x=y","C"],"Image":"i"}})"),
      R"({"Id":"1","Config":{"Env":["A=<redacted>","B=<redacted>","C=<redacted>"],"Image":"i"}})");
  EXPECT_EQ(redact_inspect("not json"), "not json");
}

TEST(SupportBundleRedaction, ScrubReplacesPlainBase64AndUrlEncodedForms) {
  const std::string text = "a k+y/Z= b ayt5L1o9 c k%2By%2FZ%3D d";
  EXPECT_EQ(scrub(text, {"k+y/Z="}), "a <redacted> b <redacted> c <redacted> d");
  // Too short to tell from ordinary text: left to the structural redaction.
  EXPECT_EQ(scrub("x 1 y", {"1"}), "x 1 y");
}

TEST(SupportBundleRedaction, DefaultNameHasHostAndUtcTime) {
  EXPECT_TRUE(std::regex_match(default_bundle_name(),
                               std::regex(R"(zorvane-agent-support-[^/ ]+-\d{8}T\d{6}Z\.tar\.gz)")))
      << default_bundle_name();
}

}  // namespace
}  // namespace zorvane::app
