// ctest-label: integration
#include "src/common/rendezvous_refresh.h"

#include <gtest/gtest.h>

#include <fstream>

#include "src/ipc/ipc_server_fixture.h"

namespace libquorvane::common {
namespace {

using ipc::testing::IpcConfigFixture;
using ipc::testing::ServerProcess;

// The server's rendezvous test leaves a line in a file the test reads back.
class NotingRendezvous : public ipc::RendezvousControl {
 public:
  explicit NotingRendezvous(std::filesystem::path path) : path_(std::move(path)) {}
  void start_rendezvous_server_test() override {
    std::ofstream(path_, std::ios::app) << "server\n";
  }

 private:
  std::filesystem::path path_;
};

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RendezvousRefreshTest, TheServerTestsWhenItIsThereElseThisProcessDoesOnce) {
  IpcConfigFixture fixture;
  const auto events = fixture.home.root() / "events";
  int here = 0;
  refresh_rendezvous_server([&] { ++here; });
  EXPECT_EQ(here, 1);
  EXPECT_EQ(read_all(events), "");

  NotingRendezvous rendezvous(events);
  ServerProcess server("", ipc::IpcHandlerServices{.rendezvous = rendezvous});
  ASSERT_TRUE(server.ready());
  refresh_rendezvous_server([&] { ++here; });
  EXPECT_EQ(here, 1);
  // The request is a notice without an answer: wait for the server to act on it.
  for (int i = 0; i < 200 && read_all(events).empty(); ++i) ::usleep(10000);
  EXPECT_EQ(read_all(events), "server\n");
}

}  // namespace
}  // namespace libquorvane::common
