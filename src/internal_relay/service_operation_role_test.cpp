#include "src/internal_relay/service_operation_role.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/fake_commands.h"
#include "tests/support/temp_home.h"

namespace libquorvane::internal_relay {
namespace {

namespace fs = std::filesystem;

TEST(ServiceOperationRoleTest, WordsAndCallers) {
  test_support::FakeCommands fake;
  fake.add("systemctl");
  fake.install_path();
  test_support::TempDir root;
  struct Case {
    std::string user;
    std::string word;
    std::string error;
  };
  const std::string admin = "Für den Dienstvorgang sind Administratorrechte erforderlich.";
  const std::string unknown = "Der Dienstauftrag ist unbekannt.";
  const Case cases[] = {
      {"ann", "install", admin},     {"ann", "uninstall", admin},  {"ann", "bogus", admin},
      {"Root", "uninstall", admin},  {"root", "Install", unknown}, {"root", "", unknown},
      {"root", "install ", unknown}, {"root", "uninstall", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " " + c.word);
    ServiceOperationDeps deps;
    deps.effective_username = [&] { return c.user; };
    deps.service = default_managed_service_deps();
    deps.service.paths = ManagedServicePaths(root.path());
    EXPECT_EQ(service_operation(c.word, deps), c.error);
  }
  // Without a unit file "uninstall" asks systemctl nothing.
  EXPECT_TRUE(fake.calls("systemctl").empty());
}

TEST(ServiceOperationRoleTest, ResultLines) {
  EXPECT_EQ(service_operation_line(""), R"({"error":"","success":true})");
  EXPECT_EQ(service_operation_line("Der Dienstauftrag ist unbekannt."),
            R"({"error":"Der Dienstauftrag ist unbekannt.","success":false})");
  EXPECT_EQ(service_operation_line("a \"b\"\n\xff"),
            "{\"error\":\"a \\\"b\\\"\\n\xEF\xBF\xBD\",\"success\":false}");
}

}  // namespace
}  // namespace libquorvane::internal_relay
