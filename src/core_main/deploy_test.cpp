#include "src/core_main/deploy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "libs/vqz_common/config/config_test_fixture.h"

namespace libquorvane::core_main {
namespace {

namespace cfg = vqz_common::config;
using Args = std::vector<std::string>;

class FakeLink : public core_main::ServiceLink {
 public:
  std::string id_from_service() override { return "111222333"; }
  std::string change_id(const std::string&, const std::string&) override { return {}; }
  base::Result<void> set_permanent_password(const std::string&) override { return {}; }
  base::Result<cfg::StringMap> server_options() override { return cfg::StringMap{}; }
  base::Result<void> set_server_option(const std::string&, const std::string&) override {
    return {};
  }
  base::Result<void> set_config_value(const std::string& key, const std::string& value) override {
    stored.emplace_back(key, value);
    return {};
  }
  base::Result<void> notify_deployed() override { return base::make_error("no service"); }
  base::Result<void> set_ui_option(const std::string&, const std::string&) override { return {}; }
  std::vector<std::pair<std::string, std::string>> stored;
};

struct Post {
  std::string url, body, header;
};

class DeployTest : public cfg::testing::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    cfg::builtin_settings().insert("register-device", "Y");
  }
  ApiAccess api(std::string base, base::Result<std::string> answer) {
    return ApiAccess{
        [base] { return base::Result<std::string>(base); },
        [this, answer](const std::string& url, const std::string& body, const std::string& header) {
          posts.push_back({url, body, header});
          return answer;
        }};
  }
  DeployResult deploy(const ApiAccess& a, std::string_view token,
                      std::optional<std::string> id = std::nullopt) {
    return deploy_device(token, id, link, a, {1, 2, 3}, {'u', 'i', 'd'});
  }
  FakeLink link;
  std::vector<Post> posts;
};

TEST_F(DeployTest, RequestBodyAndHeader) {
  auto r = deploy(api("https://api.example", std::string(R"({"result":"OK"})")), "  tok \n");
  EXPECT_EQ(r.outcome, DeployOutcome::kDeployed);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].url, "https://api.example/api/devices/deploy");
  EXPECT_EQ(posts[0].body, R"({"id":"111222333","pk":"AQID","uuid":"dWlk"})");
  EXPECT_EQ(posts[0].header, "Authorization: Bearer tok");
  EXPECT_TRUE(link.stored.empty());
}

TEST_F(DeployTest, AnswersAreReadFromTheTextAlone) {
  const std::pair<const char*, DeployOutcome> cases[] = {
      {R"({"result":"ID_TAKEN"})", DeployOutcome::kIdTaken},
      {R"({"result":"NOT_ENABLED"})", DeployOutcome::kNotEnabled},
      {R"({"result":"INVALID_INPUT"})", DeployOutcome::kInvalidInput},
      {R"({"result":"MAYBE"})", DeployOutcome::kFailed},
      {"<html>502</html>", DeployOutcome::kFailed},
  };
  for (const auto& [text, outcome] : cases) {
    auto r = deploy(api("https://a", std::string(text)), "t", "abcdefg");
    EXPECT_EQ(r.outcome, outcome) << text;
    if (outcome == DeployOutcome::kIdTaken) {
      EXPECT_EQ(r.data, "abcdefg");
    }
    if (outcome == DeployOutcome::kFailed) {
      EXPECT_EQ(r.data, text);
    }
  }
  EXPECT_EQ(deploy(api("https://a", std::string()), "t").data, "Unknown response.");
  auto failed =
      deploy(api("https://a", base::Result<std::string>(base::make_error("refused"))), "t");
  EXPECT_EQ(failed.data, "Request failed: refused");
}

TEST_F(DeployTest, ARequestedIdIsStoredOnlyAfterOkAndOnlyWhenItDiffers) {
  auto ok = api("https://a", std::string(R"({"result":"OK"})"));
  deploy(ok, "t", "111222333");
  EXPECT_TRUE(link.stored.empty());
  deploy(api("https://a", std::string(R"({"result":"ID_TAKEN"})")), "t", "abcdefg");
  EXPECT_TRUE(link.stored.empty());
  EXPECT_EQ(deploy(ok, "t", "abcdefg").outcome, DeployOutcome::kDeployed);
  EXPECT_EQ(link.stored, (std::vector<std::pair<std::string, std::string>>{{"id", "abcdefg"}}));
}

TEST_F(DeployTest, TheTokenNeverTravelsUnencrypted) {
  auto r = deploy(api("http://api.example:21114", std::string(R"({"result":"OK"})")), "t");
  EXPECT_EQ(r.outcome, DeployOutcome::kFailed);
  EXPECT_THAT(r.data, ::testing::HasSubstr("not encrypted"));
  EXPECT_TRUE(posts.empty());
}

TEST_F(DeployTest, RefusalsBeforeAnyRequest) {
  EXPECT_EQ(deploy(api("https://a", std::string()), "   ").data, "token is required!");
  cfg::builtin_settings().insert("register-device", "N");
  EXPECT_EQ(deploy(api("https://a", std::string()), "t").data,
            "Cannot deploy an unregistrable device!");
  EXPECT_TRUE(posts.empty());
}

TEST_F(DeployTest, DeployCommandStatusesAndArgumentRules) {
  std::ostringstream out;
  ApiAccess a = api("https://a", std::string(R"({"result":"ID_TAKEN"})"));
  CommandContext ctx{link, a, out, [] { return true; }};
  EXPECT_EQ(run_deploy_command({"--deploy", "--token"}, ctx), 0);
  EXPECT_EQ(run_deploy_command({"--deploy", "--token", "t", "--id", "abcdefg"}, ctx), 6);
  EXPECT_EQ(
      out.str(),
      "--token is required!\nId `abcdefg` is already used by another machine on the server.\n");
  // "--id" as the last argument names no ID.
  out.str("");
  EXPECT_EQ(run_deploy_command({"--deploy", "--token", "t", "--id"}, ctx), 6);
  EXPECT_EQ(out.str(), "Id `111222333` is already used by another machine on the server.\n");
  cfg::custom_client_settings().insert("conn-type", "outgoing");
  out.str("");
  EXPECT_EQ(run_deploy_command({"--deploy", "--token", "t"}, ctx), 0);
  EXPECT_EQ(out.str(), "Cannot deploy Outgoing-only clients.\n");
}

TEST_F(DeployTest, AssignSendsThePresentFields) {
  std::ostringstream out;
  ApiAccess a = api("https://a", std::string());
  CommandContext ctx{link, a, out, [] { return true; }};
  run_assign_command({"--assign", "--token", "t", "--address_book_tag", "x"}, ctx);
  EXPECT_THAT(
      out.str(),
      ::testing::StartsWith("At least one of the following options is required:\n  --user_name\n"));
  EXPECT_TRUE(posts.empty());
  out.str("");
  run_assign_command({"--assign", "--token", "t", "--note", "n", "--address_book_name", "ab",
                      "--address_book_tag", "tag", "--device_name"},
                     ctx);
  EXPECT_EQ(out.str(), "Done!\n");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].url, "https://a/api/devices/cli");
  auto body = nlohmann::json::parse(posts[0].body);
  EXPECT_EQ(body["address_book_tag"], "tag");
  EXPECT_EQ(body["note"], "n");
  EXPECT_FALSE(body.contains("device_name"));
  EXPECT_EQ(posts[0].body.substr(0, 18), R"({"id":"111222333",)");
}

// The request bodies are JSON text: an ID or an assignment value that is no UTF-8 text cannot
// go in them, and the command says which one it is instead of sending anything.
TEST_F(DeployTest, ValuesThatAreNoUtf8TextAreRefusedBeforeAnyRequest) {
  auto r = deploy(api("https://a", std::string(R"({"result":"OK"})")), "t", "abc\xff");
  EXPECT_EQ(r.outcome, DeployOutcome::kFailed);
  EXPECT_EQ(r.data, "The ID is not valid UTF-8.");
  std::ostringstream out;
  ApiAccess a = api("https://a", std::string());
  CommandContext ctx{link, a, out, [] { return true; }};
  EXPECT_EQ(run_deploy_command({"--deploy", "--token", "t", "--id", "\xc3"}, ctx), 1);
  run_assign_command({"--assign", "--token", "t", "--note", "n\xc3"}, ctx);
  run_assign_command(
      {"--assign", "--token", "t", "--address_book_name", "ab", "--address_book_alias", "\x80"},
      ctx);
  EXPECT_EQ(out.str(),
            "The ID is not valid UTF-8.\nThe value of --note is not valid UTF-8.\n"
            "The value of --address_book_alias is not valid UTF-8.\n");
  EXPECT_TRUE(posts.empty());
}

TEST(DeployArgumentsTest, ValuesBelowTheLimit) {
  Args args{"--deploy", "--token", "t", "--id", "x"};
  EXPECT_EQ(id_argument(args, 4), "x");
  EXPECT_EQ(id_argument(args, 3), std::nullopt);
  EXPECT_EQ(token_argument_position(args), 1u);
  EXPECT_EQ(argument_value(args, 4, "--note"), std::nullopt);
  EXPECT_EQ(base64_of_bytes({0xff}), "/w==");
}

}  // namespace
}  // namespace libquorvane::core_main
