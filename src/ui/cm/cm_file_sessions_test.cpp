#include "src/ui/cm/cm_file_sessions.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "tests/support/temp_home.h"

namespace libquorvane::ui::cm {
namespace {

namespace asio = boost::asio;
namespace data = ipc::data;

class CmFileSessionsTest : public ::testing::Test {
 protected:
  CmFileSessionsTest()
      : channel(vqz_common::runtime::make_unbounded_channel<ipc::Data>(io.get_executor())),
        sessions(pool.lane(2), 100),
        session(sessions.open_session(channel.sender)) {}

  std::vector<ipc::Data> run(asio::awaitable<void> task) {
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    io.restart();
    done.get();
    std::vector<ipc::Data> sent;
    while (auto v = channel.receiver.try_receive()) sent.push_back(std::move(*v));
    return sent;
  }
  std::string at(const std::string& name) const { return (dir.path() / name).string(); }

  asio::io_context io;
  vqz_common::runtime::BlockingPool pool{2};
  vqz_common::runtime::Channel<ipc::Data> channel;
  CmFileSessions sessions;
  std::unique_ptr<ui_cm_interface::CmFileSession> session;
  test_support::TempDir dir;
};

// A listing comes first (it names no connection); the read job that follows carries the id its
// request named in every value, to its end.
TEST_F(CmFileSessionsTest, ReadJobsCarryTheConnectionIdTheirRequestNamed) {
  std::ofstream(at("a.txt")) << "hello";
  EXPECT_EQ(run(session->handle(ipc::FS{ipc::fs::ReadDir{dir.path().string(), false}})).size(), 1u);
  EXPECT_FALSE(session->has_read_jobs());
  auto init = run(session->handle(ipc::FS{ipc::fs::ReadFile{at("a.txt"), 3, 0, false, 9, false}}));
  ASSERT_EQ(init.size(), 1u);
  ASSERT_NE(init[0].get<data::ReadJobInitResult>(), nullptr);
  EXPECT_EQ(init[0].get<data::ReadJobInitResult>()->conn_id, 9);
  ASSERT_TRUE(session->has_read_jobs());
  std::string bytes;
  bool done = false;
  for (int tick = 0; session->has_read_jobs() && tick < 100; ++tick) {
    for (auto& value : run(session->serve_read_jobs())) {
      if (const auto* block = value.get<data::FileBlockFromCM>()) {
        EXPECT_EQ(block->conn_id, 9);
        bytes.append(block->data.bytes.begin(), block->data.bytes.end());
      }
      if (const auto* end = value.get<data::FileReadDone>()) {
        EXPECT_EQ(end->conn_id, 9);
        done = true;
      }
    }
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(bytes, "hello");
  // A new pass keeps nothing of the old one's writes and changes nothing of the reads.
  session->begin_pass();
  EXPECT_FALSE(session->has_read_jobs());
}

}  // namespace
}  // namespace libquorvane::ui::cm
