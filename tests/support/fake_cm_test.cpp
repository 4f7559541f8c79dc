// ctest-label: integration
// The fake connection manager's write side as a process: received names never lead out of the
// folder a job names (a climbing, absolute or link-crossing name is refused with an error for
// the peer, a planted staging link is replaced, not followed), and a good file arrives with its
// bytes and modification time. A canary tree outside stays byte-identical. An upload taken up
// again resumes its staging file at the size the manager offers, after a file it wrote; a resume
// it cannot carry out ends the job, and no block of it lands at the file's start.
#include "tests/support/fake_cm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "libs/base/fs/download/resume_record.h"
#include "libs/base/proto/engine.h"
#include "libs/base/proto/message_codec.h"
#include "src/ipc/data/data.h"
#include "src/ipc/ipc_connection.h"
#include "src/ipc/ipc_value_transfer.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ipc = libquorvane::ipc;
using ipc::Data;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The session messages the manager sent for the peer, until `count` came or 10 s passed.
struct Exchange {
  std::vector<Data> requests;
  // Bytes of a raw frame after each `WriteBlock` (by index of the request).
  std::vector<std::optional<std::string>> raw;
};

std::vector<vqz::Message> run(const std::string& socket, const Exchange& exchange,
                              std::size_t count) {
  asio::io_context context;
  auto future = asio::co_spawn(
      context,
      [&]() -> asio::awaitable<std::vector<vqz::Message>> {
        std::vector<vqz::Message> out;
        auto connection = co_await ipc::connect_ipc_path(socket, 5000);
        if (!connection) co_return out;
        auto& frames = connection->frames();
        for (std::size_t i = 0; i < exchange.requests.size(); ++i) {
          if (!co_await ipc::send_value(frames, exchange.requests[i])) co_return out;
          if (i < exchange.raw.size() && exchange.raw[i]) {
            const std::string& bytes = *exchange.raw[i];
            const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
            if (!co_await ipc::send_raw_frame(frames, data)) co_return out;
          }
        }
        while (out.size() < count) {
          auto value = co_await ipc::receive_value_within(frames, 10000);
          if (!value || !*value) break;
          if (const auto* raw = (*value)->get<ipc::data::RawMessage>()) {
            auto message = base::proto::parse_message_from_bytes(raw->value);
            if (message) out.push_back(std::move(*message));
          }
        }
        co_return out;
      },
      asio::use_future);
  context.run();
  return future.get();
}

Data fs_value(ipc::FS::Variant request) { return Data{ipc::data::FS{ipc::FS{std::move(request)}}}; }

class FakeCmWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("fake-cm-write-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    dest_ = root_ / "dest";
    canary_ = root_ / "canary";
    fs::create_directories(dest_);
    fs::create_directories(canary_);
    std::ofstream(canary_ / "f") << "canary";
    std::ofstream(canary_ / "x") << "canary x";
    fs::create_directory_symlink(canary_, dest_ / "out");
    fs::create_symlink(canary_ / "f", dest_ / "f.download");
    test_support::FakeCmOptions options;
    options.app_name = "pelvantor-fake-cm-test";
    options.record = root_ / "record.txt";
    options.script = {"blocks-by-size", "answer-fs"};
    options.socket_path = (root_ / "cm.sock").string();
    cm_.emplace(std::move(options));
    ASSERT_TRUE(cm_->wait_ready()) << ::testing::PrintToString(cm_->records());
  }
  void TearDown() override {
    cm_.reset();
    fs::remove_all(root_);
  }
  void expect_canary_untouched() const {
    EXPECT_EQ(read_all(canary_ / "f"), "canary");
    EXPECT_EQ(read_all(canary_ / "x"), "canary x");
    EXPECT_EQ(std::distance(fs::directory_iterator(canary_), fs::directory_iterator()), 2);
  }
  std::string socket() const { return (root_ / "cm.sock").string(); }

  fs::path root_, dest_, canary_;
  std::optional<test_support::FakeCm> cm_;
};

TEST_F(FakeCmWriteTest, NamesThatLeaveTheFolderAreRefusedWithAnErrorForThePeer) {
  struct Case {
    ipc::FsFileList files;
    std::string error;  // a part of the refusal's text
  };
  const std::vector<Case> cases = {
      {{{"../x", 1}}, ""},
      {{{"/etc/x", 1}}, ""},
      {{{"out/x", 1}}, ""},
      {{{std::string("a\0b", 3), 1}}, ""},
      {{{"ok", 1}, {"", 1}}, "empty file name in multi-file transfer"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::int32_t id = static_cast<std::int32_t>(i) + 1;
    Exchange exchange;
    exchange.requests.push_back(
        fs_value(ipc::fs::NewWrite{dest_.string(), id, 0, cases[i].files, false, 1, 7}));
    exchange.requests.push_back(fs_value(ipc::fs::WriteBlock{id, 0, {}, false}));
    exchange.raw = {std::nullopt, std::string("escaped")};
    exchange.requests.push_back(fs_value(ipc::fs::WriteDone{id, 0}));
    auto replies = run(socket(), exchange, 1);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(replies[0].has_file_response() && replies[0].file_response().has_error());
    EXPECT_EQ(replies[0].file_response().error().id, id);
    EXPECT_NE(replies[0].file_response().error().error, "");
    EXPECT_NE(replies[0].file_response().error().error.find(cases[i].error), std::string::npos)
        << replies[0].file_response().error().error;
  }
  expect_canary_untouched();
  EXPECT_FALSE(fs::exists(dest_ / "x"));
  EXPECT_FALSE(fs::exists(root_ / "x"));
}

TEST_F(FakeCmWriteTest, APlantedStagingLinkIsNotFollowedAndAGoodFileArrivesWithItsTime) {
  Exchange exchange;
  exchange.requests.push_back(
      fs_value(ipc::fs::NewWrite{dest_.string(), 1, 0, {{"f", 1'000'000'000}}, false, 5, 7}));
  exchange.requests.push_back(fs_value(ipc::fs::WriteBlock{1, 0, {}, false}));
  exchange.raw = {std::nullopt, std::string("bytes")};
  exchange.requests.push_back(fs_value(ipc::fs::WriteError{1, 0, "Wrong file number"}));
  exchange.requests.push_back(
      fs_value(ipc::fs::NewWrite{dest_.string(), 2, 0, {{"a/b/good.txt", 86'400}}, false, 4, 7}));
  exchange.requests.push_back(fs_value(ipc::fs::WriteBlock{2, 0, {}, false}));
  exchange.raw.resize(4);
  exchange.raw.push_back(std::string("good"));
  exchange.requests.push_back(fs_value(ipc::fs::WriteDone{2, 0}));
  auto replies = run(socket(), exchange, 2);
  ASSERT_EQ(replies.size(), 2u) << ::testing::PrintToString(cm_->records());
  // The planted staging link is replaced by a file of the job's own, never written through; the
  // peer's error ends the job before the file is finished.
  ASSERT_TRUE(replies[0].file_response().has_error());
  EXPECT_EQ(replies[0].file_response().error().id, 1);
  EXPECT_EQ(replies[0].file_response().error().error, "Wrong file number");
  ASSERT_TRUE(replies[1].file_response().has_done());
  EXPECT_EQ(replies[1].file_response().done().id, 2);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest_ / "f.download")));
  expect_canary_untouched();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ / "f")));
  EXPECT_EQ(read_all(dest_ / "a" / "b" / "good.txt"), "good");
  struct stat st {};
  ASSERT_EQ(::lstat((dest_ / "a" / "b" / "good.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 86'400);
  EXPECT_FALSE(fs::exists(dest_ / "a" / "b" / "good.txt.download"));
  EXPECT_FALSE(fs::exists(dest_ / "a" / "b" / "good.txt.digest"));
}

Data confirm_value(std::int32_t id, std::int32_t file_num, std::uint32_t offset) {
  vqz::FileTransferSendConfirmRequest answer;
  answer.id = id;
  answer.file_num = file_num;
  answer.set_offset_blk(offset);
  return fs_value(ipc::fs::SendConfirm{base::proto::write_to_bytes(answer)});
}

TEST_F(FakeCmWriteTest, AnUploadTakenUpAgainResumesAtTheStagingSizeItOffers) {
  const std::string big = std::string(70'000, 'a') + std::string(50'000, 'b');
  const std::size_t staged = 70'000;
  std::ofstream(dest_ / "big.bin.download", std::ios::binary) << big.substr(0, staged);
  std::ofstream(dest_ / "big.bin.digest")
      << base::fs::download::resume_record_json(big.size(), 1'650'000'000).dump();
  Exchange exchange;
  exchange.requests.push_back(fs_value(ipc::fs::NewWrite{
      dest_.string(), 3, 0, {{"first.txt", 86'400}, {"big.bin", 1'650'000'000}}, false, 0, 7}));
  exchange.requests.push_back(fs_value(ipc::fs::CheckDigest{3, 0, 5, 86'400, true, true}));
  exchange.requests.push_back(fs_value(ipc::fs::WriteBlock{3, 0, {}, false}));
  exchange.requests.push_back(
      fs_value(ipc::fs::CheckDigest{3, 1, big.size(), 1'650'000'000, true, true}));
  exchange.requests.push_back(confirm_value(3, 1, staged));
  exchange.requests.push_back(fs_value(ipc::fs::WriteBlock{3, 1, {}, false}));
  exchange.requests.push_back(fs_value(ipc::fs::WriteDone{3, 1}));
  exchange.raw = {std::nullopt, std::nullopt, std::string("first"),
                  std::nullopt, std::nullopt, big.substr(staged)};
  auto replies = run(socket(), exchange, 3);
  ASSERT_EQ(replies.size(), 3u) << ::testing::PrintToString(cm_->records());
  // The new file starts at 0; the staged one is offered at its size, as the very file sent.
  ASSERT_TRUE(replies[0].has_file_action() && replies[0].file_action().has_send_confirm());
  EXPECT_EQ(replies[0].file_action().send_confirm().offset_blk(), 0u);
  ASSERT_TRUE(replies[1].has_file_response() && replies[1].file_response().has_digest());
  const auto& offer = replies[1].file_response().digest();
  EXPECT_EQ(offer.file_num, 1);
  EXPECT_EQ(offer.transferred_size, staged);
  EXPECT_TRUE(offer.is_identical);
  EXPECT_TRUE(offer.is_upload);
  ASSERT_TRUE(replies[2].file_response().has_done());
  EXPECT_EQ(read_all(dest_ / "first.txt"), "first");
  EXPECT_EQ(read_all(dest_ / "big.bin"), big);
  struct stat st {};
  ASSERT_EQ(::lstat((dest_ / "big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'650'000'000);
  EXPECT_FALSE(fs::exists(dest_ / "big.bin.download"));
  EXPECT_FALSE(fs::exists(dest_ / "big.bin.digest"));
}

TEST_F(FakeCmWriteTest, AResumeItCannotCarryOutEndsTheJobAndItsBlocksLandNowhere) {
  Exchange exchange;
  exchange.requests.push_back(
      fs_value(ipc::fs::NewWrite{dest_.string(), 4, 0, {{"gone.bin", 1}}, false, 0, 7}));
  exchange.requests.push_back(fs_value(ipc::fs::CheckDigest{4, 0, 100, 1, true, true}));
  exchange.requests.push_back(confirm_value(4, 0, 60));
  exchange.requests.push_back(fs_value(ipc::fs::WriteBlock{4, 0, {}, false}));
  exchange.requests.push_back(fs_value(ipc::fs::WriteDone{4, 0}));
  // A listing after them marks the end: the done of a job that ended is never answered.
  exchange.requests.push_back(fs_value(ipc::fs::ReadDir{dest_.string(), true}));
  exchange.raw = {std::nullopt, std::nullopt, std::nullopt, std::string(40, 'r')};
  auto replies = run(socket(), exchange, 3);
  ASSERT_EQ(replies.size(), 3u) << ::testing::PrintToString(cm_->records());
  ASSERT_TRUE(replies[1].has_file_response() && replies[1].file_response().has_error());
  EXPECT_EQ(replies[1].file_response().error().id, 4);
  EXPECT_EQ(replies[1].file_response().error().file_num, 0);
  ASSERT_TRUE(replies[2].has_file_response() && replies[2].file_response().has_dir());
  EXPECT_FALSE(fs::exists(dest_ / "gone.bin"));
  EXPECT_FALSE(fs::exists(dest_ / "gone.bin.download"));
}

// A file-transfer session starts with a listing of the folder the peer asked for, or of none
// (the home view): that one lists the manager's home folder instead of failing, which the peer
// would show as the error of a job 0 it never started.
TEST_F(FakeCmWriteTest, AnEmptyListingRequestListsTheHomeFolder) {
  Exchange exchange;
  exchange.requests.push_back(fs_value(ipc::fs::ReadDir{"", false}));
  auto replies = run(socket(), exchange, 1);
  ASSERT_EQ(replies.size(), 1u) << ::testing::PrintToString(cm_->records());
  ASSERT_TRUE(replies[0].has_file_response());
  ASSERT_TRUE(replies[0].file_response().has_dir()) << replies[0].file_response().error().error;
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(replies[0].file_response().dir().path, home);
}

}  // namespace
