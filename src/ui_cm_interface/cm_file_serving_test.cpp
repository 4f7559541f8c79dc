// The connection manager's file work against real folders, on a real blocking pool: the answers
// of every request kind, a tree served down (read jobs on timer ticks) and written up (write jobs),
// both identical to their source, and received files that never leave the job's folder.

#include "src/ui_cm_interface/cm_file_serving.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "libs/base/proto/engine.h"
#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/ipc/ipc_connection.h"
#include "src/ipc/ipc_value_transfer.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace libquorvane::ui_cm_interface {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
namespace data = ipc::data;
using namespace std::string_literals;
using vqz_common::log::LogCapture;

constexpr std::int32_t kConn = 9;

void write_file(const std::string& path, const std::string& content) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes that do not compress, so that blocks travel as read.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

// Every regular file below `root`, by relative name, with its content.
std::map<std::string, std::string> tree_of(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      out[stdfs::relative(entry.path(), root).string()] = read_file(entry.path().string());
    }
  }
  return out;
}

class RecordingSink final : public CmFileSink {
 public:
  base::Result<void> send(ipc::Data value) override {
    if (closed) return base::make_error("channel closed");
    values.push_back(std::move(value));
    return {};
  }
  std::vector<ipc::Data> take() { return std::exchange(values, {}); }
  std::vector<ipc::Data> values;
  bool closed = false;
};

// The session message inside a `RawMessage`.
vqz::Message peer_message(const ipc::Data& value) {
  const auto* raw = value.get<data::RawMessage>();
  EXPECT_NE(raw, nullptr) << ipc::data_text_form(value);
  if (raw == nullptr) return {};
  auto message = base::proto::parse_message_from_bytes(std::span(raw->value));
  EXPECT_TRUE(message.has_value());
  return message ? std::move(*message) : vqz::Message{};
}

ipc::FS fs(ipc::FS::Variant request) { return ipc::FS{std::move(request)}; }

class CmFileServingTest : public ::testing::Test {
 protected:
  CmFileServingTest() : lane_(pool_.lane(2)), serving_(lane_, sink_, kConn, 100) {}

  void run(asio::awaitable<void> task) {
    auto done = asio::co_spawn(io_, std::move(task), asio::use_future);
    io_.run();
    io_.restart();
    done.get();
  }
  std::vector<ipc::Data> handle(ipc::FS::Variant request) {
    run(serving_.cm_handle_fs(fs(std::move(request)), write_jobs_));
    return sink_.take();
  }
  std::vector<ipc::Data> tick() {
    run(serving_.serve_read_jobs());
    return sink_.take();
  }
  // One error for the peer, with its id, text and file number.
  void expect_error(const std::vector<ipc::Data>& sent, std::int32_t id, const std::string& text,
                    std::int32_t file_num) {
    ASSERT_EQ(sent.size(), 1u);
    const auto message = peer_message(sent[0]);
    ASSERT_TRUE(message.file_response().has_error());
    EXPECT_EQ(message.file_response().error().id, id);
    EXPECT_EQ(message.file_response().error().error, text);
    EXPECT_EQ(message.file_response().error().file_num, file_num);
  }
  void expect_done(const std::vector<ipc::Data>& sent, std::int32_t id, std::int32_t file_num) {
    ASSERT_EQ(sent.size(), 1u);
    const auto message = peer_message(sent[0]);
    ASSERT_TRUE(message.file_response().has_done()) << ipc::data_text_form(sent[0]);
    EXPECT_EQ(message.file_response().done().id, id);
    EXPECT_EQ(message.file_response().done().file_num, file_num);
  }

  // Serves the read jobs until none is left, joining the blocks of each file.
  std::vector<ipc::Data> serve_all(std::map<std::int32_t, std::string>& files) {
    std::vector<ipc::Data> ends;
    for (int ticks = 0; serving_.has_read_jobs() && ticks < 100000; ++ticks) {
      for (auto& value : tick()) {
        if (const auto* block = value.get<data::FileBlockFromCM>()) {
          EXPECT_EQ(block->conn_id, kConn);
          std::vector<std::uint8_t> bytes = block->data.bytes;
          if (block->compressed) {
            auto plain = vqz_common::compress::decompress_block(bytes);
            EXPECT_TRUE(plain.has_value());
            if (plain) bytes = std::move(*plain);
          }
          files[block->file_num].append(bytes.begin(), bytes.end());
        } else {
          ends.push_back(std::move(value));
        }
      }
    }
    return ends;
  }

  std::string at(const std::string& name) const { return (dir_.path() / name).string(); }

  asio::io_context io_;
  vqz_common::runtime::BlockingPool pool_{2};
  vqz_common::runtime::BlockingLane lane_;
  RecordingSink sink_;
  CmFileServing serving_;
  CmWriteJobs write_jobs_;
  test_support::TempDir dir_;
};

TEST_F(CmFileServingTest, ListingsAnswerWithTheirOwnIdsAndSilence) {
  write_file(at("top/a.txt"), "a");
  write_file(at("top/.hidden"), "h");
  write_file(at("top/\xff\xfe-not-utf8"), "x");
  stdfs::create_directories(at("top/empty1"));
  stdfs::create_directories(at("top/full/empty2"));
  write_file(at("top/full/b.txt"), "b");
  stdfs::create_directories(at("elsewhere/empty3"));
  stdfs::create_directory_symlink(at("elsewhere"), at("top/link"));

  // A listing: hidden entries only when asked; names that are not UTF-8 are passed over.
  auto sent = handle(ipc::fs::ReadDir{at("top"), false});
  ASSERT_EQ(sent.size(), 1u);
  auto listing = peer_message(sent[0]).file_response().dir();
  std::vector<std::string> names;
  for (const auto& entry : listing.entries) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "empty1", "full", "link"}));
  sent = handle(ipc::fs::ReadDir{at("top"), true});
  EXPECT_EQ(peer_message(sent[0]).file_response().dir().entries.size(), 5u);

  // A missing folder: id 0 and file number -1 whatever the request.
  expect_error(handle(ipc::fs::ReadDir{at("missing"), false}), 0, "No such file or directory", -1);

  // No folder named (a session that asked for none, or for one that does not exist): the home
  // folder, under its own path, not an error.
  {
    test_support::ScopedEnv home({{"HOME", at("top/full")}});
    sent = handle(ipc::fs::ReadDir{"", false});
    ASSERT_EQ(sent.size(), 1u);
    const auto message = peer_message(sent[0]);
    ASSERT_TRUE(message.file_response().has_dir()) << ipc::data_text_form(sent[0]);
    EXPECT_EQ(message.file_response().dir().path, at("top/full"));
    names.clear();
    for (const auto& entry : message.file_response().dir().entries) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "empty2"}));
  }

  // Empty folders: the link is not entered; a missing path answers nothing.
  sent = handle(ipc::fs::ReadEmptyDirs{at("top"), false});
  ASSERT_EQ(sent.size(), 1u);
  const auto empty = peer_message(sent[0]).file_response().empty_dirs();
  EXPECT_EQ(empty.path, at("top"));
  std::vector<std::string> paths;
  for (const auto& d : empty.empty_dirs) paths.push_back(d.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{at("top/empty1"), at("top/full/empty2")}));
  EXPECT_TRUE(handle(ipc::fs::ReadEmptyDirs{at("missing"), false}).empty());
  // A file is no folder and has none below it.
  sent = handle(ipc::fs::ReadEmptyDirs{at("top/a.txt"), false});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(peer_message(sent[0]).file_response().empty_dirs().empty_dirs.empty());

  // Every file below a path, as the server's result.
  sent = handle(ipc::fs::ReadAllFiles{at("top"), 4, false, kConn});
  ASSERT_EQ(sent.size(), 1u);
  const auto* all = sent[0].get<data::AllFilesResult>();
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->id, 4);
  EXPECT_EQ(all->conn_id, kConn);
  ASSERT_TRUE(all->result.has_value());
  auto files = base::proto::parse_from_bytes<vqz::FileDirectory>(std::span(*all->result));
  ASSERT_TRUE(files.has_value());
  names.clear();
  for (const auto& entry : files->entries) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "full/b.txt"}));
  sent = handle(ipc::fs::ReadAllFiles{at("missing"), 5, false, kConn});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].get<data::AllFilesResult>()->result.error(), "Not exists");
}

TEST_F(CmFileServingTest, FileOperationsAnswerDoneOrTheirErrorText) {
  struct Case {
    const char* what;
    ipc::FS::Variant request;
    std::string error;  // empty: done
    std::int32_t file_num;
  };
  write_file(at("f.txt"), "f");
  write_file(at("tree/sub/x"), "x");
  write_file(at("outside/keep"), "keep");
  stdfs::create_directory_symlink(at("outside"), at("tree/sub/link"));
  const Case cases[] = {
      {"remove empty path", ipc::fs::RemoveFile{"", 1, 3}, "file path cannot be empty", 3},
      {"remove NUL", ipc::fs::RemoveFile{at("f.txt") + "\0x"s, 1, 3},
       "file path contains null bytes", 3},
      {"remove file", ipc::fs::RemoveFile{at("f.txt"), 1, 3}, "", 3},
      {"create empty", ipc::fs::CreateDir{"", 2}, "directory path cannot be empty", 0},
      {"create deep", ipc::fs::CreateDir{at("a/b/c"), 2}, "", 0},
      {"rename empty", ipc::fs::Rename{3, at("a"), ""}, "new file name cannot be empty", 0},
      {"rename climbing", ipc::fs::Rename{3, at("a"), "../../x"},
       "path traversal detected in file name", 0},
      {"rename missing", ipc::fs::Rename{3, at("none"), "b"}, at("none") + " not exists", 0},
      {"rename", ipc::fs::Rename{3, at("a"), "renamed"}, "", 0},
      {"remove non-empty", ipc::fs::RemoveDir{at("renamed"), 4, false}, "Directory not empty", 0},
      {"remove tree", ipc::fs::RemoveDir{at("tree"), 4, true}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int32_t id = std::visit(
        [](const auto& r) -> std::int32_t {
          if constexpr (requires { r.id; }) return r.id;
          return -1;
        },
        c.request);
    auto sent = handle(c.request);
    if (c.error.empty()) {
      expect_done(sent, id, c.file_num);
    } else {
      expect_error(sent, id, c.error, c.file_num);
    }
  }
  EXPECT_FALSE(stdfs::exists(at("f.txt")));
  EXPECT_TRUE(stdfs::is_directory(at("renamed/b/c")));
  EXPECT_FALSE(stdfs::exists(at("tree")));
  // The link inside the removed tree went as a link: its target is untouched.
  EXPECT_EQ(read_file(at("outside/keep")), "keep");
}

TEST_F(CmFileServingTest, UnsafeFileListsAreRejectedWithAWarningAndNoJob) {
  stdfs::create_directories(at("in"));
  stdfs::create_directories(at("outside"));
  stdfs::create_directory_symlink(at("outside"), at("in/link"));
  struct Case {
    const char* what;
    ipc::FsFileList files;
    std::string error;
  };
  const Case cases[] = {
      {"empty name among several", {{"a", 1}, {"", 2}}, "empty file name in multi-file transfer"},
      {"climbing", {{"../x", 1}}, "path traversal detected in file name"},
      {"absolute", {{"/etc/x", 1}}, "absolute path detected in file name"},
      {"through a link", {{"link/x", 1}}, "symlink path component is not allowed"},
  };
  LogCapture::get().take();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sent = handle(ipc::fs::NewWrite{at("in"), 7, 2, c.files, false, 3, kConn});
    ASSERT_EQ(sent.size(), 1u);
    const auto error = peer_message(sent[0]).file_response().error();
    EXPECT_EQ(error.id, 7);
    EXPECT_EQ(error.file_num, 2);
    EXPECT_TRUE(error.error.starts_with(c.error)) << error.error;
    EXPECT_TRUE(write_jobs_.empty());
    const auto lines = LogCapture::get().take_with_levels();
    EXPECT_EQ(LogCapture::count(lines, "warning Reject unsafe transfer file list for " + at("in") +
                                           ": " + error.error),
              1u);
  }
  // One entry with the empty name: the job's path is the file itself.
  EXPECT_TRUE(
      handle(ipc::fs::NewWrite{at("in/one.bin"), 8, 0, {{"", 5}}, false, 5, kConn}).empty());
  ASSERT_EQ(write_jobs_.size(), 1u);
  EXPECT_EQ(write_jobs_[0].conn_id, kConn);
  EXPECT_EQ(write_jobs_[0].total_size, 5u);
}

TEST_F(CmFileServingTest, RequestsForNoJobChangeNothingAndAnswerNothing) {
  ASSERT_TRUE(
      handle(ipc::fs::NewWrite{dir_.path().string(), 1, 0, {{"a", 0}}, false, 1, kConn}).empty());
  const std::vector<ipc::FS::Variant> strays = {
      ipc::fs::WriteBlock{2, 0, {{1, 2, 3}}, false},
      ipc::fs::WriteDone{2, 0},
      ipc::fs::WriteError{2, 0, "x"},
      ipc::fs::CancelWrite{2},
      ipc::fs::CheckDigest{2, 0, 1, 1, true, false},
      ipc::fs::CheckDigest{1, 5, 1, 1, true, false},  // beyond the job's list
      ipc::fs::WriteOffset{1, 0, 4},
      ipc::fs::SendConfirm{{0xff, 0xff}},  // not a confirmation
      ipc::fs::CancelRead{2, kConn},
      ipc::fs::SendConfirmForRead{2, 0, true, 0, kConn},
  };
  for (const auto& stray : strays) {
    SCOPED_TRACE(ipc::data_text_form(ipc::Data{data::FS{fs(stray)}}));
    EXPECT_TRUE(handle(stray).empty());
    ASSERT_EQ(write_jobs_.size(), 1u);
  }
  EXPECT_FALSE(stdfs::exists(at("a")));
  EXPECT_FALSE(stdfs::exists(at("a.download")));
}

TEST_F(CmFileServingTest, TreeServedDownAndWrittenUpIsIdentical) {
  const std::map<std::string, std::string> source = {
      {"big.bin", noise(3 * 131072 + 17, 1)},
      {"sub/deeper/text.txt", std::string(200000, 'z')},  // compresses
      {"sub/empty.dat", ""},
      {"sub/small", "s"},
  };
  for (const auto& [name, content] : source) write_file(at("src/") + name, content);

  // Down: the read job's listing, then its blocks on timer ticks, then its end.
  auto sent = handle(ipc::fs::ReadFile{at("src"), 11, 0, false, kConn, false});
  ASSERT_EQ(sent.size(), 1u);
  const auto* init = sent[0].get<data::ReadJobInitResult>();
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init->id, 11);
  EXPECT_EQ(init->conn_id, kConn);
  ASSERT_TRUE(init->result.has_value());
  auto listing = base::proto::parse_from_bytes<vqz::FileDirectory>(std::span(*init->result));
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->id, 11);
  ASSERT_EQ(listing->entries.size(), source.size());
  std::map<std::int32_t, std::string> received;
  auto ends = serve_all(received);
  ASSERT_EQ(ends.size(), 1u);
  const auto* done = ends[0].get<data::FileReadDone>();
  ASSERT_NE(done, nullptr) << ipc::data_text_form(ends[0]);
  EXPECT_EQ(done->id, 11);
  EXPECT_EQ(done->conn_id, kConn);
  std::map<std::string, std::string> down;
  for (std::size_t i = 0; i < listing->entries.size(); ++i) {
    down[listing->entries[i].name] = received[static_cast<std::int32_t>(i)];
  }
  EXPECT_TRUE(down == source);

  // Up: the same list written below another folder, block by block, each file ending with an
  // empty block as the sender sends it.
  ipc::FsFileList files;
  for (const auto& entry : listing->entries) files.emplace_back(entry.name, 1700000000);
  ASSERT_TRUE(handle(ipc::fs::NewWrite{at("dst"), 12, 0, files, true, 0, kConn}).empty());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto n = static_cast<std::int32_t>(i);
    const std::string& content = down[files[i].first];
    sent = handle(ipc::fs::CheckDigest{12, n, content.size(), 1700000000, true, false});
    ASSERT_EQ(sent.size(), 1u);
    const auto confirm = peer_message(sent[0]).file_action().send_confirm();
    EXPECT_EQ(confirm.file_num, n);
    EXPECT_EQ(confirm.offset_blk(), 0u);
    for (std::size_t at = 0; at < content.size(); at += 100000) {
      const auto part = content.substr(at, 100000);
      EXPECT_TRUE(handle(ipc::fs::WriteBlock{12, n, {{part.begin(), part.end()}}, false}).empty());
    }
    EXPECT_TRUE(handle(ipc::fs::WriteBlock{12, n, {}, false}).empty());
  }
  expect_done(handle(ipc::fs::WriteDone{12, static_cast<std::int32_t>(files.size()) - 1}), 12,
              static_cast<std::int32_t>(files.size()) - 1);
  EXPECT_TRUE(write_jobs_.empty());
  EXPECT_TRUE(tree_of(at("dst")) == source);
  struct stat info {};
  ASSERT_EQ(::stat((at("dst/sub/small")).c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, 1700000000);

  // A second upload of the same tree finds the files: their digests go back to the peer.
  ASSERT_TRUE(handle(ipc::fs::NewWrite{at("dst"), 13, 0, files, true, 0, kConn}).empty());
  sent = handle(ipc::fs::CheckDigest{13, 0, down[files[0].first].size(), 1700000000, true, false});
  ASSERT_EQ(sent.size(), 1u);
  const auto digest = peer_message(sent[0]).file_response().digest();
  EXPECT_EQ(digest.id, 13);
  EXPECT_TRUE(digest.is_upload);
  EXPECT_TRUE(digest.is_identical);
  EXPECT_TRUE(handle(ipc::fs::CancelWrite{13}).empty());
  EXPECT_TRUE(write_jobs_.empty());
}

TEST_F(CmFileServingTest, EveryReadJobSendsAtMostOneBlockPerTick) {
  write_file(at("shared.bin"), noise(5 * 131072, 5));
  constexpr int kJobs = 24;
  for (int id = 100; id < 100 + kJobs; ++id) {
    ASSERT_EQ(handle(ipc::fs::ReadFile{at("shared.bin"), id, 0, false, kConn, false}).size(), 1u);
  }
  std::map<std::int32_t, std::string> content;
  std::map<std::int32_t, int> ends;
  int ticks = 0;
  while (serving_.has_read_jobs() && ticks < 1000) {
    ++ticks;
    std::map<std::int32_t, int> blocks_this_tick;
    for (const auto& value : tick()) {
      if (const auto* block = value.get<data::FileBlockFromCM>()) {
        EXPECT_EQ(++blocks_this_tick[block->id], 1) << "job " << block->id;
        content[block->id].append(block->data.bytes.begin(), block->data.bytes.end());
      } else {
        ASSERT_NE(value.get<data::FileReadDone>(), nullptr) << ipc::data_text_form(value);
        ++ends[value.get<data::FileReadDone>()->id];
      }
    }
  }
  // Five full blocks, the empty end block, then the end: seven servings each.
  EXPECT_EQ(ticks, 7);
  const std::string expected = read_file(at("shared.bin"));
  for (int id = 100; id < 100 + kJobs; ++id) {
    EXPECT_TRUE(content[id] == expected) << "job " << id;
    EXPECT_EQ(ends[id], 1) << "job " << id;
  }
}

TEST_F(CmFileServingTest, AResumeThatCannotBeCarriedOutIsReported) {
  ASSERT_TRUE(handle(ipc::fs::NewWrite{at("in"), 22, 0, {{"r.bin", 0}}, false, 4, kConn}).empty());
  vqz::FileTransferSendConfirmRequest answer;
  answer.id = 22;
  answer.file_num = 0;
  answer.set_offset_blk(100);
  // Nothing to resume below the folder: the file is dropped and the peer told why.
  auto sent = handle(ipc::fs::SendConfirm{base::proto::write_to_bytes(answer)});
  ASSERT_EQ(sent.size(), 1u);
  const auto error = peer_message(sent[0]).file_response().error();
  EXPECT_EQ(error.id, 22);
  EXPECT_EQ(error.file_num, 0);
  EXPECT_TRUE(error.error.starts_with("Failed to resume file 0 at offset 100")) << error.error;
}

TEST_F(CmFileServingTest, AnEarlierFileThatCouldNotBeFinishedFailsTheUpload) {
  // The first file's target is a folder: its staging file cannot replace it. The next file
  // still arrives, but the upload's end is that failure, not done.
  stdfs::create_directories(at("up/a/inside"));
  ASSERT_TRUE(
      handle(ipc::fs::NewWrite{at("up"), 23, 0, {{"a", 0}, {"b", 0}}, false, 2, kConn}).empty());
  for (const std::int32_t n : {0, 1}) {
    EXPECT_TRUE(handle(ipc::fs::WriteBlock{23, n, {{'x'}}, false}).empty());
    EXPECT_TRUE(handle(ipc::fs::WriteBlock{23, n, {}, false}).empty());
  }
  const auto sent = handle(ipc::fs::WriteDone{23, 1});
  ASSERT_EQ(sent.size(), 1u);
  const auto message = peer_message(sent[0]);
  ASSERT_TRUE(message.file_response().has_error()) << ipc::data_text_form(sent[0]);
  EXPECT_EQ(message.file_response().error().id, 23);
  EXPECT_TRUE(message.file_response().error().error.starts_with("Failed to finish file " +
                                                                at("up/a") + ":"))
      << message.file_response().error().error;
  EXPECT_EQ(read_file(at("up/b")), "x");
  EXPECT_EQ(read_file(at("up/a.download")), "x");
  EXPECT_TRUE(write_jobs_.empty());
}

TEST_F(CmFileServingTest, ALinkPlantedInTheTargetIsNotFollowed) {
  stdfs::create_directories(at("in/sub"));
  stdfs::create_directories(at("outside"));
  ASSERT_TRUE(
      handle(ipc::fs::NewWrite{at("in"), 21, 0, {{"sub/f.txt", 0}}, false, 4, kConn}).empty());
  // Between the list's check and the first block the folder becomes a link out of the target.
  stdfs::remove(at("in/sub"));
  stdfs::create_directory_symlink(at("outside"), at("in/sub"));
  auto sent = handle(ipc::fs::WriteBlock{21, 0, {{'e', 'v', 'i', 'l'}}, false});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(peer_message(sent[0]).file_response().has_error());
  EXPECT_TRUE(stdfs::is_empty(at("outside")));
}

TEST_F(CmFileServingTest, OverwriteDetectionSendsOneDigestPerFileAndWaits) {
  write_file(at("src/a"), noise(1000, 2));
  write_file(at("src/b"), noise(2000, 3));
  auto init = handle(ipc::fs::ReadFile{at("src"), 31, 0, false, kConn, true});
  ASSERT_EQ(init.size(), 1u);
  // Files go in the listing's order, which is the folder's.
  auto listing = base::proto::parse_from_bytes<vqz::FileDirectory>(
      std::span(*init[0].get<data::ReadJobInitResult>()->result));
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->entries.size(), 2u);
  const std::string second = at("src/") + listing->entries[1].name;
  // Ticks while the peer thinks: one digest, then nothing.
  auto sent = tick();
  ASSERT_EQ(sent.size(), 1u);
  const auto* digest = sent[0].get<data::FileDigestFromCM>();
  ASSERT_NE(digest, nullptr);
  EXPECT_EQ(digest->file_num, 0);
  EXPECT_EQ(digest->conn_id, kConn);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(tick().empty());
  // The first file skipped, the second sent from byte 500 on.
  EXPECT_TRUE(handle(ipc::fs::SendConfirmForRead{31, 7, true, 0, kConn}).empty());
  sent = tick();
  ASSERT_EQ(sent.size(), 1u);
  digest = sent[0].get<data::FileDigestFromCM>();
  ASSERT_NE(digest, nullptr);
  EXPECT_EQ(digest->file_num, 1);
  EXPECT_EQ(digest->file_size, stdfs::file_size(second));
  EXPECT_TRUE(tick().empty());
  EXPECT_TRUE(handle(ipc::fs::SendConfirmForRead{31, 1, false, 500, kConn}).empty());
  std::map<std::int32_t, std::string> received;
  auto ends = serve_all(received);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_NE(ends[0].get<data::FileReadDone>(), nullptr) << ipc::data_text_form(ends[0]);
  EXPECT_EQ(received.count(0), 0u);
  EXPECT_TRUE(received[1] == read_file(second).substr(500)) << received[1].size();
}

TEST_F(CmFileServingTest, AOneFileJobWhoseFileWasSkippedEndsSkipped) {
  write_file(at("one.txt"), "content");
  ASSERT_EQ(handle(ipc::fs::ReadFile{at("one.txt"), 41, 0, false, kConn, true}).size(), 1u);
  ASSERT_EQ(tick().size(), 1u);  // the digest
  EXPECT_TRUE(handle(ipc::fs::SendConfirmForRead{41, 0, true, 0, kConn}).empty());
  std::map<std::int32_t, std::string> received;
  auto ends = serve_all(received);
  ASSERT_EQ(ends.size(), 1u);
  const auto* error = ends[0].get<data::FileReadError>();
  ASSERT_NE(error, nullptr) << ipc::data_text_form(ends[0]);
  EXPECT_EQ(error->err, "skipped");
  EXPECT_TRUE(received.empty());
}

TEST_F(CmFileServingTest, ReadJobsThatCannotStartSayWhy) {
  for (int i = 0; i < 101; ++i) write_file(at("many/f") + std::to_string(i), "x");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {at("missing"), "validation failed: Not exists"},
      {at("many"),
       "file transfer rejected: too many files (101 files exceeds limit of 100). Adjust "
       "'file-transfer-max-files' option to increase limit."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto sent = handle(ipc::fs::ReadFile{c.path, 51, 3, true, kConn, false});
    ASSERT_EQ(sent.size(), 1u);
    const auto* init = sent[0].get<data::ReadJobInitResult>();
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(init->file_num, 3);
    EXPECT_TRUE(init->include_hidden);
    ASSERT_FALSE(init->result.has_value());
    EXPECT_EQ(init->result.error(), c.error);
    EXPECT_FALSE(serving_.has_read_jobs());
  }
  // A file that vanishes after the listing fails its job with the system's text.
  write_file(at("gone.txt"), "g");
  ASSERT_EQ(handle(ipc::fs::ReadFile{at("gone.txt"), 52, 0, false, kConn, false}).size(), 1u);
  stdfs::remove(at("gone.txt"));
  auto sent = tick();
  ASSERT_EQ(sent.size(), 1u);
  const auto* error = sent[0].get<data::FileReadError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->err, "No such file or directory");
  EXPECT_FALSE(serving_.has_read_jobs());
  // Cancelled: gone from the list, nothing more is sent.
  write_file(at("c.txt"), "c");
  ASSERT_EQ(handle(ipc::fs::ReadFile{at("c.txt"), 53, 0, false, kConn, false}).size(), 1u);
  EXPECT_TRUE(handle(ipc::fs::CancelRead{53, kConn}).empty());
  EXPECT_FALSE(serving_.has_read_jobs());
}

TEST_F(CmFileServingTest, BlocksTravelAsAValueFrameAndARawFrame) {
  write_file(at("blk.bin"), noise(5000, 4));
  ASSERT_EQ(handle(ipc::fs::ReadFile{at("blk.bin"), 61, 0, false, kConn, false}).size(), 1u);
  auto sent = tick();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_NE(sent[0].get<data::FileBlockFromCM>(), nullptr);
  ipc::UnixSocket left(io_), right(io_);
  asio::local::connect_pair(left, right);
  ipc::IpcConnection cm(std::move(left)), server(std::move(right));
  run([&]() -> asio::awaitable<void> {
    auto written = co_await ipc::send_with_block(cm.frames(), sent[0]);
    EXPECT_TRUE(written.has_value());
    // The value's own frame holds no bytes; the next frame is the block.
    auto frame = co_await server.next_frame();
    EXPECT_TRUE(frame.has_value() && frame->has_value());
    const std::string text(frame->value().begin(), frame->value().end());
    EXPECT_EQ(
        text,
        R"({"t":"FileBlockFromCM","c":{"id":61,"file_num":0,"compressed":false,"conn_id":9}})");
    auto raw = co_await ipc::receive_raw_frame(server.frames());
    EXPECT_TRUE(raw.has_value());
    if (raw) {
      EXPECT_EQ(std::string(raw->begin(), raw->end()), read_file(at("blk.bin")));
    }
  }());
}

TEST_F(CmFileServingTest, AClosedChannelOnlyLogsAndTheListStillMoves) {
  write_file(at("c.txt"), "c");
  sink_.closed = true;
  LogCapture::get().take();
  EXPECT_TRUE(handle(ipc::fs::ReadFile{at("c.txt"), 71, 0, false, kConn, false}).empty());
  EXPECT_EQ(
      LogCapture::count(LogCapture::get().take(), "error sending ReadJobInitResult via IPC: "), 1u);
  ASSERT_TRUE(serving_.has_read_jobs());
  std::map<std::int32_t, std::string> received;
  serve_all(received);
  EXPECT_FALSE(serving_.has_read_jobs());
  const auto lines = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(lines, "error sending FileBlockFromCM via IPC: "), 2u);
  EXPECT_EQ(LogCapture::count(lines, "error sending FileReadDone via IPC: "), 1u);
}

}  // namespace
}  // namespace libquorvane::ui_cm_interface
