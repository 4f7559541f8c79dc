// File transfer between processes: the controlling side (tools/headless-client in a file-transfer
// session) downloads a tree from the per-user server ("--server" as uid 65534, beside a stand-in
// connection manager) through the test relay. The tree arrives identical (SHA-256 and
// modification time of every file, 0 B up to 64 MiB, nested folders); a second download answers
// each file in the way with overwrite or skip; a session cut in the middle of a big file leaves
// its staging file, and a new session resumes it at its size, the relay carrying only the rest.
// Uploads go the other way: the server hands the received files to the connection manager,
// whose stand-in writes them as the desktop user below the folder named, while a download runs
// in the same session; a second upload answers each file in the way with overwrite or skip, and
// an upload cut in the middle of a big file resumes in a new session at the manager's staging size.
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/atomic_file.h"
#include "tests/e2e/file_tree.h"
#include "tests/e2e/headless_session.h"
#include "tests/e2e/server_option.h"

namespace {

using namespace server_e2e;
using namespace file_tree;
using nlohmann::json;

using headless_e2e::HeadlessProcess;
using headless_e2e::kHeadless;
using headless_e2e::kPassword;
constexpr std::uint64_t kBig = 64ull << 20;
// The file of the tree that goes both ways at once.
constexpr std::uint64_t kHuge = 300ull << 20;
const std::string kNotUtf8 = "bad\xff\xfe.bin";

bool is_call(const json& j, std::string_view name) {
  return j.is_object() && j.value("event", "") == "call" && j.value("name", "") == name;
}

// The job's end: "jobDone" or "jobError" with its id.
std::function<bool(const json&)> job_ended(int id) {
  return [id](const json& j) {
    return (is_call(j, "jobDone") || is_call(j, "jobError")) && j["args"][0] == id;
  };
}

// Kills the client once `staging` holds 4 MiB or more of job `job`; a failure when the job
// ended before that.
::testing::AssertionResult cut_once_staged(HeadlessProcess& c, const fs::path& staging, int job) {
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  std::error_code ec;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto size = fs::file_size(staging, ec);
    if (!ec && size >= (4u << 20)) break;
    if (c.wait_line(job_ended(job), 0ms)) {
      return ::testing::AssertionFailure() << "the job ended before the cut";
    }
    std::this_thread::sleep_for(5ms);
  }
  c.kill();
  return ::testing::AssertionSuccess();
}

class FileTransferTest : public headless_e2e::HeadlessSessionTest {
 protected:
  // Within the test's mount namespace logind's seat record names the user as the one at the
  // console: a file-transfer session is refused while nobody is logged on.
  void SetUp() override {
    HeadlessSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A client that ended early fails the test through its lines, not by a signal.
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    fs::create_directories("/run/systemd/seats");
    ASSERT_TRUE(base::write_file_atomic("/run/systemd/seats/seat0",
                                        "ACTIVE_UID=" + std::to_string(kDesktopUser) + "\n"));
    ::chmod("/run/systemd/seats/seat0", 0644);
    run_mounted_ = true;
  }
  void TearDown() override {
    HeadlessSessionTest::TearDown();
    if (run_mounted_) ::umount2("/run", MNT_DETACH);
  }
  bool run_mounted_ = false;

  // The tree the server offers: 0 B to 64 MiB, nested and empty folders, a name that is not
  // UTF-8, a hidden file, a link out of the tree, whole-second times of several decades.
  void make_tree() {
    tree_ = home_->root() / "tree";
    make_tree_at(tree_, 1);
  }
  static void make_tree_at(const fs::path& root, std::uint64_t seed) {
    write_file(root / "zero.bin", "", 1'600'000'000);
    write_file(root / "a" / "b" / "c" / "deep.txt", "deep\n", 1'200'000'000);
    write_file(root / "a" / "mid.bin", random_bytes(300'000, seed), 1'500'000'000);
    write_file(root / "a" / "text.txt", std::string(1'000'000, 't'), 1'234'567'890);
    write_file(root / "a" / "big.bin", random_bytes(kBig, seed + 1), 1'650'000'000);
    write_file(root / "one.bin", "1", 86'400);
    write_file(root / kNotUtf8, "not utf-8", 1'650'000'000);
    write_file(root / ".hidden", "hidden", 1'650'000'000);
    fs::create_symlink("/etc/passwd", root / "a" / "link-out");
    fs::create_directories(root / "empty-folder");
    fs::create_directories(root / "a" / "empty-inner");
  }

  // The ID server and the relay carrying the sessions live `rendezvous_seconds` at most.
  void start(int rendezvous_seconds = 60) {
    start_password_server(
        {"blocks-by-size", "answer-fs"}, {}, [this] { make_tree(); }, rendezvous_seconds);
    if (HasFatalFailure()) return;
    dst_ = home_->root() / "received";
    fs::create_directories(dst_);
    // What the client uploads (its own files), and the desktop user's folder they go to.
    local_ = home_->root() / "local";
    make_tree_at(local_, 11);
    uploads_ = home_->root() / "uploads";
    fs::create_directories(uploads_);
    ASSERT_EQ(::chown(uploads_.c_str(), kDesktopUser, kDesktopUser), 0);
  }

  // A client in a file-transfer session, once the session is up.
  std::unique_ptr<HeadlessProcess> client(const std::string& name) {
    auto env = client_env();
    auto args = client_args(kPassword, {"--mode=file-transfer", "--seconds=300"});
    auto c = std::make_unique<HeadlessProcess>(args, env, home_->root() / (name + "-out.jsonl"),
                                               home_->root() / (name + "-log.txt"));
    EXPECT_TRUE(c->started());
    EXPECT_TRUE(c->wait_line([](const json& j) { return is_call(j, "closeSuccess"); }, 60s))
        << client_diagnostics(*c);
    return c;
  }

  std::string client_diagnostics(HeadlessProcess& c) const {
    std::string log;
    for (const auto& e : fs::directory_iterator(home_->root()))
      if (e.path().string().ends_with("-log.txt")) log += read_text(e.path());
    return "client:\n" + c.text() + "\nclient log:\n" + log + "\n" + diagnostics();
  }

  json download(int id) const {
    return {{"type", "send_files"},
            {"id", id},
            {"path", tree_.string()},
            {"to", dst_.string()},
            {"is_remote", true}};
  }

  json upload(int id) const {
    return {{"type", "send_files"},
            {"id", id},
            {"path", local_.string()},
            {"to", uploads_.string()},
            {"is_remote", false}};
  }

  // Answers every "overrideFileConfirm" of job `id` with `overwrite(path)` until the job ends;
  // the job's end line.
  std::optional<json> answer_until_end(HeadlessProcess& c, int id,
                                       const std::function<bool(const std::string&)>& overwrite,
                                       std::chrono::seconds limit = 240s, bool upload = false) {
    std::size_t answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::size_t seen = 0;
      for (const json& j : c.lines()) {
        if (job_ended(id)(j)) return j;
        if (!is_call(j, "overrideFileConfirm") || j["args"][0] != id) continue;
        if (++seen <= answered) continue;
        ++answered;
        const std::string path = j["args"][2];
        asked_.push_back(path);
        EXPECT_TRUE(c.send({{"type", "set_write_override"},
                            {"id", id},
                            {"file_num", j["args"][1]},
                            {"need_override", overwrite(path)},
                            {"remember", false},
                            {"is_upload", upload}}));
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // The tree as it should arrive: every regular file but the name that is not UTF-8 (names
  // cross as UTF-8 text; the listing passes over one that is not) and the hidden one, no link,
  // no empty folder.
  std::map<std::string, std::pair<std::string, std::int64_t>> expected_tree() const {
    return expected_tree_of(tree_);
  }
  static std::map<std::string, std::pair<std::string, std::int64_t>> expected_tree_of(
      const fs::path& root) {
    auto expected = tree_of(root);
    expected.erase(kNotUtf8);
    expected.erase(".hidden");
    return expected;
  }

  // A session reports on the jobs the page started, and on none before.
  static void expect_no_job_error_before_a_job(HeadlessProcess& c) {
    for (const json& j : c.lines()) {
      if (is_call(j, "jobError")) {
        EXPECT_NE(j["args"][0], 0) << j.dump();
      }
    }
  }

  void expect_no_companions() const { expect_no_companions_in(dst_); }
  static void expect_no_companions_in(const fs::path& root) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      EXPECT_NE(e.path().extension(), ".download") << e.path();
      EXPECT_NE(e.path().extension(), ".digest") << e.path();
    }
  }

  // The bytes the relay carried for the last paired session that closed (the larger direction).
  std::optional<std::uint64_t> relayed_bytes(std::size_t closed_count) {
    for (int i = 0; i < 200; ++i) {
      if (rendezvous_->count_events("relay-closed ") >= closed_count) break;
      std::this_thread::sleep_for(50ms);
    }
    std::vector<std::string> closed;
    for (const auto& e : rendezvous_->events())
      if (e.starts_with("relay-closed ")) closed.push_back(e);
    if (closed.size() < closed_count) return std::nullopt;
    std::istringstream fields(closed[closed_count - 1]);
    std::string word, uuid;
    std::uint64_t first = 0, second = 0;
    fields >> word >> uuid >> first >> second;
    return std::max(first, second);
  }

  fs::path tree_;
  fs::path dst_;
  fs::path local_;
  fs::path uploads_;
  std::vector<std::string> asked_;
};

TEST_F(FileTransferTest, ATreeArrivesIdenticalAndASecondDownloadSkipsOrReplacesPerFile) {
  start();
  if (HasFatalFailure()) return;
  auto c = client("first");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(c->send(download(1)));
  auto end = answer_until_end(*c, 1, [](const std::string&) { return false; });
  ASSERT_TRUE(end) << client_diagnostics(*c);
  EXPECT_TRUE(is_call(*end, "jobDone")) << end->dump() << client_diagnostics(*c);
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(tree_of(dst_), expected_tree());
  EXPECT_FALSE(fs::exists(dst_ / kNotUtf8));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst_ / "a" / "link-out")));
  expect_no_companions();
  // The host's protocol lists the download in its transfer tab, from the tree, done.
  std::string transfers;
  for (int i = 0; i < 100; ++i) {
    const json parts =
        json::parse(run(server_option(kUser, "internal-protocol-parts")), nullptr, false);
    if (parts.is_array() && !parts.empty() && parts[0].is_array() && parts[0].size() == 5 &&
        parts[0][1].is_string())
      transfers = parts[0][1].get<std::string>();
    if (transfers.find("state-done") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(transfers.find("Senden an die Gegenstelle"), std::string::npos) << transfers;
  EXPECT_NE(transfers.find("Quelle auf diesem Rechner: " + tree_.string()), std::string::npos)
      << transfers;
  EXPECT_NE(transfers.find("<b class=\"state-done\">Abgeschlossen</b>"), std::string::npos)
      << transfers;
  EXPECT_EQ(diagnostics().find("File view is not built"), std::string::npos);

  // The peer's copy changes; the second download asks about every file in the way: two are
  // replaced, the others kept.
  write_file(tree_ / "a" / "mid.bin", random_bytes(200'000, 3), 1'700'000'000);
  write_file(tree_ / "zero.bin", "no longer empty", 1'700'000'001);
  write_file(tree_ / "a" / "b" / "c" / "deep.txt", "changed\n", 1'700'000'002);
  for (const auto& name : {"a/mid.bin", "zero.bin", "a/b/c/deep.txt"})
    ::lchown((tree_ / name).c_str(), kDesktopUser, kDesktopUser);
  const auto before = tree_of(dst_);
  EXPECT_TRUE(c->send(download(2)));
  const std::set<std::string> replace = {(dst_ / "a/mid.bin").string(),
                                         (dst_ / "zero.bin").string()};
  asked_.clear();
  end = answer_until_end(*c, 2, [&](const std::string& path) { return replace.contains(path); });
  ASSERT_TRUE(end) << client_diagnostics(*c);
  EXPECT_EQ(asked_.size(), before.size()) << ::testing::PrintToString(asked_);
  RecordProperty("files", std::to_string(before.size()));
  auto after = tree_of(dst_);
  auto now = tree_of(tree_);
  EXPECT_EQ(after["a/mid.bin"], now["a/mid.bin"]);
  EXPECT_EQ(after["zero.bin"], now["zero.bin"]);
  EXPECT_EQ(after["a/b/c/deep.txt"], before.at("a/b/c/deep.txt"));
  EXPECT_EQ(after["a/big.bin"], before.at("a/big.bin"));
  expect_no_companions();
  EXPECT_TRUE(c->send({{"type", "close"}}));
  EXPECT_TRUE(c->wait_line([](const json& j) { return j.value("event", "") == "figures"; }, 20s));
}

TEST_F(FileTransferTest, AClientKilledInTheMiddleOfAFileResumesItInItsNextSessionAtItsStagingSize) {
  // Three sessions through the relay.
  start(180);
  if (HasFatalFailure()) return;
  const fs::path staging = dst_ / "a" / "big.bin.download";
  std::uint64_t staged = 0;
  {
    auto c = client("cut");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(c->send(download(3)));
    ASSERT_TRUE(cut_once_staged(*c, staging, 3));
    std::error_code ec;
    staged = fs::file_size(staging, ec);
    ASSERT_FALSE(ec) << client_diagnostics(*c);
    expect_no_job_error_before_a_job(*c);
  }
  ASSERT_GE(staged, 4u << 20);
  ASSERT_LT(staged, kBig);
  ASSERT_TRUE(fs::exists(dst_ / "a" / "big.bin.digest"));
  EXPECT_FALSE(fs::exists(dst_ / "a" / "big.bin"));
  // What the first session left unfinished, less what the staging file already holds.
  std::uint64_t rest = 0;
  for (const auto& [name, file] : expected_tree()) {
    if (!fs::exists(dst_ / name)) rest += fs::file_size(tree_ / name);
  }
  rest -= staged;
  const auto first_relayed = relayed_bytes(1);

  // The next session of the client finds the job it was killed in and puts it on the page,
  // paused (the first attempt of a window): the user continues it. The files that arrived whole
  // lie before the one cut; the big one resumes without a question.
  auto c = client("resume");
  if (HasFatalFailure()) return;
  auto restored = c->wait_line([](const json& j) { return is_call(j, "addJob"); }, 30s);
  ASSERT_TRUE(restored) << client_diagnostics(*c);
  const json& args = (*restored)["args"];
  ASSERT_EQ(args.size(), 7u) << restored->dump();
  EXPECT_EQ(args[1], tree_.string());
  EXPECT_EQ(args[2], dst_.string());
  EXPECT_EQ(args[5], true);
  EXPECT_EQ(args[6], false);
  const int id = args[0];
  RecordProperty("restored_file_num", args[3].dump());
  EXPECT_TRUE(c->send({{"type", "resume_job"}, {"id", id}, {"is_remote", true}}));
  auto end = answer_until_end(*c, id, [](const std::string&) { return false; });
  ASSERT_TRUE(end) << client_diagnostics(*c);
  EXPECT_TRUE(is_call(*end, "jobDone")) << end->dump() << client_diagnostics(*c);
  for (const auto& path : asked_) EXPECT_NE(path, (dst_ / "a" / "big.bin").string());
  EXPECT_EQ(tree_of(dst_), expected_tree());
  expect_no_companions();
  expect_no_job_error_before_a_job(*c);
  EXPECT_TRUE(c->send({{"type", "close"}}));
  EXPECT_TRUE(c->wait_line([](const json& j) { return j.value("event", "") == "figures"; }, 20s));
  // Only the rest crossed the relay: far less than the big file, about what was missing.
  auto relayed = relayed_bytes(first_relayed ? 2 : 1);
  ASSERT_TRUE(relayed) << ::testing::PrintToString(rendezvous_->events());
  RecordProperty("staged", std::to_string(staged));
  RecordProperty("rest", std::to_string(rest));
  RecordProperty("relayed", std::to_string(*relayed));
  EXPECT_LT(*relayed, rest + (1u << 20));
  EXPECT_GT(*relayed, rest - rest / 20);

  // The job ended: a third session has nothing to restore.
  auto third = client("after");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(third->send({{"type", "close"}}));
  EXPECT_TRUE(
      third->wait_line([](const json& j) { return j.value("event", "") == "figures"; }, 20s));
  EXPECT_TRUE(third->wait_line([](const json& j) { return is_call(j, "clearAllJobs"); }, 0s))
      << third->text();
  EXPECT_FALSE(third->wait_line([](const json& j) { return is_call(j, "addJob"); }, 0s))
      << third->text();
}

TEST_F(FileTransferTest, AnUploadArrivesIdenticalBesideADownloadAndASecondOneSkipsOrReplaces) {
  // Over 360 MiB each way through the relay, under ASan: on a loaded machine well over a minute.
  start(600);
  if (HasFatalFailure()) return;
  // Each tree holds a file of 300 MiB as well.
  write_pattern_file(tree_ / "a" / "huge.bin", kHuge, 21, 1'660'000'000);
  ASSERT_EQ(::lchown((tree_ / "a" / "huge.bin").c_str(), kDesktopUser, kDesktopUser), 0);
  write_pattern_file(local_ / "a" / "huge.bin", kHuge, 31, 1'660'000'001);
  if (HasFatalFailure()) return;
  auto c = client("both");
  if (HasFatalFailure()) return;
  // Both ways at once in one session.
  EXPECT_TRUE(c->send(upload(5)));
  EXPECT_TRUE(c->send(download(6)));
  auto up = answer_until_end(
      *c, 5, [](const std::string&) { return false; }, 240s, true);
  ASSERT_TRUE(up) << client_diagnostics(*c);
  EXPECT_TRUE(is_call(*up, "jobDone")) << up->dump() << client_diagnostics(*c);
  auto down = answer_until_end(*c, 6, [](const std::string&) { return false; });
  ASSERT_TRUE(down) << client_diagnostics(*c);
  EXPECT_TRUE(is_call(*down, "jobDone")) << down->dump() << client_diagnostics(*c);
  EXPECT_TRUE(asked_.empty()) << ::testing::PrintToString(asked_);
  // (Each hash of a tree reads over 360 MiB: the uploaded one is taken once.)
  const auto uploaded = tree_of(uploads_);
  EXPECT_EQ(uploaded, expected_tree_of(local_)) << ::testing::PrintToString(cm_->records());
  EXPECT_EQ(tree_of(dst_), expected_tree());
  EXPECT_FALSE(fs::exists(fs::symlink_status(uploads_ / "a" / "link-out")));
  expect_no_companions_in(uploads_);
  expect_no_companions();
  // Written by the connection manager as the desktop user: its record holds the blocks.
  struct stat st {};
  ASSERT_EQ(::stat((uploads_ / "a" / "big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kDesktopUser);
  std::uint64_t written = 0;
  for (const auto& line : cm_->records())
    if (line.starts_with("raw-block ")) written += std::stoull(line.substr(10));
  // (The big files' bytes do not compress.)
  EXPECT_GE(written, kBig + kHuge);

  // The local copy changes; the second upload asks about every file in the way: two are
  // replaced, the others kept.
  write_file(local_ / "a" / "mid.bin", random_bytes(200'000, 13), 1'700'000'000);
  write_file(local_ / "zero.bin", "no longer empty", 1'700'000'001);
  write_file(local_ / "a" / "b" / "c" / "deep.txt", "changed\n", 1'700'000'002);
  const auto& before = uploaded;
  EXPECT_TRUE(c->send(upload(7)));
  const std::set<std::string> replace = {(uploads_ / "a/mid.bin").string(),
                                         (uploads_ / "zero.bin").string()};
  asked_.clear();
  up = answer_until_end(
      *c, 7, [&](const std::string& path) { return replace.contains(path); }, 240s, true);
  ASSERT_TRUE(up) << client_diagnostics(*c);
  EXPECT_TRUE(is_call(*up, "jobDone")) << up->dump() << client_diagnostics(*c);
  EXPECT_EQ(asked_.size(), before.size()) << ::testing::PrintToString(asked_);
  auto after = tree_of(uploads_);
  const auto local_file = [this](const char* name) {
    return std::make_pair(sha256(local_ / name), mtime_of(local_ / name));
  };
  EXPECT_EQ(after["a/mid.bin"], local_file("a/mid.bin"));
  EXPECT_EQ(after["zero.bin"], local_file("zero.bin"));
  EXPECT_EQ(after["a/b/c/deep.txt"], before.at("a/b/c/deep.txt"));
  EXPECT_EQ(after["a/big.bin"], before.at("a/big.bin"));
  EXPECT_EQ(after["a/huge.bin"], before.at("a/huge.bin"));
  EXPECT_EQ(after.size(), before.size());
  expect_no_companions_in(uploads_);
  EXPECT_TRUE(c->send({{"type", "close"}}));
  EXPECT_TRUE(c->wait_line([](const json& j) { return j.value("event", "") == "figures"; }, 20s));
}

TEST_F(FileTransferTest, AnUploadCutInTheMiddleOfAFileIsResumedAtItsStagingSizeByTheNextSession) {
  start();
  if (HasFatalFailure()) return;
  const fs::path staging = uploads_ / "a" / "big.bin.download";
  const auto count = [this](std::string_view line) {
    std::size_t n = 0;
    for (const auto& l : cm_->records()) n += l == line ? 1 : 0;
    return n;
  };
  std::uint64_t staged = 0;
  {
    auto c = client("upcut");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(c->send(upload(8)));
    ASSERT_TRUE(cut_once_staged(*c, staging, 8));
    // The server hands on what it received before the cut, then ends the manager's connection;
    // the manager writes each block as it comes, so its staging file has settled once every
    // connection it accepted has closed (no session is left).
    EXPECT_TRUE(
        cm_->wait_for([&](const auto&) { return count("closed") >= count("accepted"); }, 60s))
        << ::testing::PrintToString(cm_->records());
    std::error_code ec;
    staged = fs::file_size(staging, ec);
    ASSERT_FALSE(ec) << client_diagnostics(*c);
  }
  ASSERT_GE(staged, 4u << 20);
  ASSERT_LT(staged, kBig);
  ASSERT_TRUE(fs::exists(uploads_ / "a" / "big.bin.digest"));
  EXPECT_FALSE(fs::exists(uploads_ / "a" / "big.bin"));
  std::uint64_t rest = 0;
  for (const auto& [name, file] : expected_tree_of(local_)) {
    if (!fs::exists(uploads_ / name)) rest += fs::file_size(local_ / name);
  }
  rest -= staged;
  // The cut session's relay has closed (the server ended its session): the next one is second.
  ASSERT_TRUE(relayed_bytes(1)) << ::testing::PrintToString(rendezvous_->events());

  // A new session takes the upload up again (restored paused, then resumed). Files that arrived
  // whole are in the way and kept; the big one resumes at its staging size without a question.
  auto c = client("upresume");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(c->send({{"type", "add_job"},
                       {"id", 8},
                       {"path", local_.string()},
                       {"to", uploads_.string()},
                       {"is_remote", false}}));
  EXPECT_TRUE(c->send({{"type", "resume_job"}, {"id", 8}, {"is_remote", false}}));
  auto end = answer_until_end(
      *c, 8, [](const std::string&) { return false; }, 240s, true);
  ASSERT_TRUE(end) << client_diagnostics(*c);
  EXPECT_TRUE(is_call(*end, "jobDone")) << end->dump() << client_diagnostics(*c);
  for (const auto& path : asked_) EXPECT_NE(path, (uploads_ / "a" / "big.bin").string());
  EXPECT_EQ(tree_of(uploads_), expected_tree_of(local_))
      << ::testing::PrintToString(cm_->records());
  expect_no_companions_in(uploads_);
  EXPECT_TRUE(c->send({{"type", "close"}}));
  EXPECT_TRUE(c->wait_line([](const json& j) { return j.value("event", "") == "figures"; }, 20s));
  // Only the rest crossed the relay: far less than the big file, about what was missing.
  auto relayed = relayed_bytes(2);
  ASSERT_TRUE(relayed) << ::testing::PrintToString(rendezvous_->events());
  RecordProperty("staged", std::to_string(staged));
  RecordProperty("rest", std::to_string(rest));
  RecordProperty("relayed", std::to_string(*relayed));
  EXPECT_LT(*relayed, rest + (1u << 20));
  EXPECT_GT(*relayed, rest - rest / 20);
}

}  // namespace
