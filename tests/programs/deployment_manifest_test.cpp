/*
 * Checks which "deploy:advise" messages DeploymentManifest::from_message turns into a manifest and
 * which give an empty result. A helper joins the message from JSON fragments whose defaults form a
 * complete command, so a test can replace one fragment and leave the others valid. One test reads
 * back each value of that default command, one covers the optional members, and a table lists
 * messages that must be rejected as a whole. No state is shared between the tests.
 */
#include "programs/deployment_manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvane::programs {
namespace {

// A command carrying `data`, built from its parts so each case changes one thing.
std::string command(
    const std::string& device = R"("deviceName":"dev-1",)",
    const std::string& registry = R"("registry":{"host":"r1","username":"u","password":"p"},)",
    const std::string& program =
        R"("program":{"id":"app1","name":"App","bundleUrl":"https://b/x.zip","imageName":"vision:2"},)",
    const std::string& accessibility =
        R"("accessibility":{"isVisibleOnDeviceAppScreen":true,"deviceScreenAppUrl":"http://d","appIcon":"i.png"})") {
  // The first three fragments bring their own trailing comma and the last one has none. Passing ""
  // for the device therefore drops that member and still gives valid JSON, as the "no deviceName"
  // case does.
  return R"({"type":"deploy:advise","data":{)" + device + R"("buildId":"b-7",)" + registry +
         program + accessibility + "}}";
}

TEST(DeploymentManifestTest, ReadsEveryMember) {
  // The default values all differ from one another, so two members read into each other's place
  // would show up below.
  auto m = DeploymentManifest::from_message(command());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->device_name, "dev-1");
  EXPECT_EQ(m->build_id, "b-7");
  EXPECT_EQ(m->registry.host, "r1");
  EXPECT_EQ(m->registry.username, "u");
  EXPECT_EQ(m->registry.password, "p");
  EXPECT_EQ(m->program.id, "app1");
  EXPECT_EQ(m->program.name, "App");
  EXPECT_EQ(m->program.bundle_url, "https://b/x.zip");
  EXPECT_EQ(m->program.image_name, "vision:2");
  EXPECT_TRUE(m->accessibility.is_visible_on_device_app_screen);
  EXPECT_EQ(m->accessibility.device_screen_app_url, "http://d");
  EXPECT_EQ(m->accessibility.app_icon, "i.png");
}

TEST(DeploymentManifestTest, OptionalAccessibilityMembersAbsentOrNullAreNone) {
  // Absent and null must give the same result. The second text also has an unknown member,
  // "extra", which must not cause a rejection.
  for (
      const char* accessibility :
      {R"("accessibility":{"isVisibleOnDeviceAppScreen":false})",
       R"("accessibility":{"isVisibleOnDeviceAppScreen":false,"deviceScreenAppUrl":null,"appIcon":null,"extra":1})"}) {
    // The registry members are present but empty here, and the manifest is still accepted: a
    // required string has to exist, not to have content.
    auto m = DeploymentManifest::from_message(command(
        R"("deviceName":"dev-1",)", R"("registry":{"host":"","username":"","password":""},)",
        R"("program":{"id":"app1","name":"App","bundleUrl":"u","imageName":"i"},)", accessibility));
    ASSERT_TRUE(m) << accessibility;
    EXPECT_FALSE(m->accessibility.is_visible_on_device_app_screen);
    EXPECT_EQ(m->accessibility.device_screen_app_url, std::nullopt);
    EXPECT_EQ(m->accessibility.app_icon, std::nullopt);
  }
}

TEST(DeploymentManifestTest, UnreadableManifests) {
  // Valid fragments shared by the cases, so that a rejection can be traced to the one fragment a
  // case replaces.
  const std::string program =
      R"("program":{"id":"app1","name":"App","bundleUrl":"u","imageName":"i"},)";
  const std::string registry = R"("registry":{"host":"r","username":"u","password":"p"},)";
  const std::string accessibility = R"("accessibility":{"isVisibleOnDeviceAppScreen":true})";
  // The name appears in the failure message, since the texts are long and look much alike.
  struct Case {
    const char* name;
    std::string text;
  };
  // The "no accessibility" case puts "x":1 in the last place because the program fragment ends in
  // a comma; with nothing there the text would be broken JSON and would test the parser instead.
  // The two "twice" cases are well-formed for a parser that keeps one of the duplicates, so they
  // pin down that repeated members are refused, at the top level of the data and inside a nested
  // object.
  const Case cases[] = {
      {"no data", R"({"type":"deploy:advise"})"},
      {"data not an object", R"({"type":"deploy:advise","data":[1]})"},
      {"no accessibility", command(R"("deviceName":"d",)", registry, program, R"("x":1)")},
      {"accessibility null",
       command(R"("deviceName":"d",)", registry, program, R"("accessibility":null)")},
      {"visibility as text", command(R"("deviceName":"d",)", registry, program,
                                     R"("accessibility":{"isVisibleOnDeviceAppScreen":"true"})")},
      {"icon a number",
       command(R"("deviceName":"d",)", registry, program,
               R"("accessibility":{"isVisibleOnDeviceAppScreen":true,"appIcon":3})")},
      {"no deviceName", command("", registry, program, accessibility)},
      {"deviceName null", command(R"("deviceName":null,)", registry, program, accessibility)},
      {"no password", command(R"("deviceName":"d",)", R"("registry":{"host":"r","username":"u"},)",
                              program, accessibility)},
      {"id a number", command(R"("deviceName":"d",)", registry,
                              R"("program":{"id":7,"name":"App","bundleUrl":"u","imageName":"i"},)",
                              accessibility)},
      {"no imageName",
       command(R"("deviceName":"d",)", registry,
               R"("program":{"id":"a","name":"App","bundleUrl":"u"},)", accessibility)},
      {"member twice",
       command(R"("deviceName":"d","deviceName":"e",)", registry, program, accessibility)},
      {"member twice inside program",
       command(R"("deviceName":"d",)", registry,
               R"("program":{"id":"a","id":"b","name":"App","bundleUrl":"u","imageName":"i"},)",
               accessibility)},
      {"member names are case-sensitive",
       command(R"("DeviceName":"d",)", registry, program, accessibility)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DeploymentManifest::from_message(c.text)) << c.name << ": " << c.text;
  }
}

}  // namespace
}  // namespace zorvane::programs
