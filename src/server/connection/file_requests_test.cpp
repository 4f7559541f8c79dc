#include "src/server/connection/file_requests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "libs/base/proto/engine.h"
#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/config/machine_id.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/connection/audit_http_test_support.h"
#include "src/server/connection/file_test_support.h"

namespace libquorvane::server::connection {
namespace {

using namespace std::chrono_literals;
using testing::FileFixture;
using testing::fs_requests;
using testing::transfer_logs;
using vqz_common::log::LogCapture;
namespace fs = ipc::fs;

constexpr auto kNoLimit = std::numeric_limits<std::size_t>::max();

bool is_error(const std::optional<vqz::Message>& m, std::int32_t id, std::string_view text,
              std::int32_t file_num) {
  if (!m || !m->has_file_response() || !m->file_response().has_error()) return false;
  const auto& e = m->file_response().error();
  return e.id == id && e.error == text && e.file_num == file_num;
}

std::size_t dir_entries(const std::optional<vqz::Message>& m, std::int32_t id) {
  if (!m || !m->has_file_response() || !m->file_response().has_dir()) return 0;
  EXPECT_EQ(m->file_response().dir().id, id);
  return m->file_response().dir().entries.size();
}

// ---- pure helpers

TEST(FileRequestsTest, RemoveLogCoalescesRemovalsBelowARemovedFolder) {
  RemoveLog log;
  const auto t0 = TimeSource::time_point{} + 5s;
  auto file = [](std::int32_t id, std::string path) {
    vqz::FileRemoveFile r;
    r.id = id;
    r.path = std::move(path);
    return r;
  };
  auto dir = [](std::int32_t id, std::string path) {
    vqz::FileRemoveDir r;
    r.id = id;
    r.path = std::move(path);
    r.recursive = true;
    return r;
  };
  remove_log_add_file(log, file(1, "T/A/x"), t0);
  remove_log_add_dir(log, dir(2, "T/A/B"), t0);
  // A differently spelled sibling outside T/A stays.
  remove_log_add_file(log, file(3, "T/Ax/z"), t0);
  remove_log_add_dir(log, dir(4, "T//A/"), t0 + 1s);
  EXPECT_EQ(log.last_change, t0 + 1s);
  using Entries = std::vector<std::pair<std::int32_t, std::string>>;
  EXPECT_EQ(log.files, (Entries{{3, "T/Ax/z"}}));
  EXPECT_EQ(log.dirs, (Entries{{4, "T//A/"}}));
  remove_log_add_dir(log, dir(5, "T/A/C"), t0 + 2s);
  remove_log_add_file(log, file(6, "T/A/y"), t0 + 3s);
  EXPECT_EQ(log.dirs, (Entries{{4, "T//A/"}}));
  EXPECT_EQ(log.files, (Entries{{3, "T/Ax/z"}, {6, "T/A/y"}}));
  EXPECT_EQ(log.last_change, t0 + 3s);
}

TEST(FileRequestsTest, ParentFolderComparesComponents) {
  struct Case {
    std::string_view parent, path;
    bool expected;
  };
  const Case cases[] = {
      {"/home/a", "/home/a/b", true},
      {"/home/a/", "/home//a/b/", true},
      {"home/a", "/home/a/b", false},
      {"/home", "/home/a/b", false},
      {"/", "/x", true},
      {"", "x", true},
      {"/", "/", false},
      {"", "", false},
      {"a/./b", "a/b/c", true},
      {"a", "a/..", true},
      {"\xff\xfe", "\xff\xfe/\x80", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.parent) + " | " + std::string(c.path));
    EXPECT_EQ(is_parent_folder(c.parent, c.path), c.expected);
  }
}

TEST(FileRequestsTest, FileCountLimitText) {
  struct Case {
    std::string_view text;
    std::size_t limit;
  };
  const Case cases[] = {
      {"", kNoLimit},
      {"  ", kNoLimit},
      {"0", 10000},
      {"12", 12},
      {" +12\t", 12},
      {"+", kNoLimit},
      {"-", kNoLimit},
      {"-5", kNoLimit},
      {"12a", kNoLimit},
      {"1 2", kNoLimit},
      {"18446744073709551615", kNoLimit},
      {"18446744073709551614", kNoLimit - 1},
      {"18446744073709551616", kNoLimit},
      {"++1", kNoLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_file_count_limit(c.text), c.limit);
  }
  LogCapture::get().clear();
  EXPECT_EQ(check_file_count(12, 12), std::nullopt);
  EXPECT_EQ(check_file_count(50000, kNoLimit), std::nullopt);
  const std::string text =
      "file transfer rejected: too many files (13 files exceeds limit of 12). Adjust "
      "'file-transfer-max-files' option to increase limit.";
  EXPECT_EQ(check_file_count(13, 12), text);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take_with_levels(), "warning " + text), 1u);
}

TEST(FileRequestsTest, FileAuditReport) {
  FileAuditIdentity who{"9876", "dXVpZA==", "123456789", "10.0.0.2", "bob", 7};
  std::vector<std::pair<std::string, std::uint64_t>> files;
  for (std::uint64_t i = 0; i < 12; ++i) files.emplace_back("f" + std::to_string(i), i * 10);
  auto report = file_audit_report(who, 1, "/tmp/in", files, nlohmann::json::object());
  EXPECT_EQ(report["id"], "9876");
  EXPECT_EQ(report["uuid"], "dXVpZA==");
  EXPECT_EQ(report["peer_id"], "123456789");
  EXPECT_EQ(report["conn_id"], 7);
  EXPECT_EQ(report["type"], 1);
  EXPECT_EQ(report["path"], "/tmp/in");
  EXPECT_EQ(report["is_file"], false);
  EXPECT_EQ(report["nonce"].get<std::string>().size(), 36u);
  EXPECT_EQ(report["info"],
            "{\"files\":[[\"f11\",110],[\"f10\",100],[\"f9\",90],[\"f8\",80],[\"f7\",70],[\"f6\","
            "60],[\"f5\",50],[\"f4\",40],[\"f3\",30],[\"f2\",20]],\"ip\":\"10.0.0.2\",\"name\":"
            "\"bob\",\"num\":12}");
  // One file without a name is a single file; print jobs are named "Remote print"; a name
  // that is not UTF-8 still gives valid JSON text.
  auto single = file_audit_report(who, 0, "/a/b", {{"", 5}}, nlohmann::json::object());
  EXPECT_EQ(single["is_file"], true);
  std::vector<vqz::FileEntry> entries(2);
  entries[0].name = "x";
  entries[1].name = "\xff";
  auto printed = files_for_audit(interfaces::ReadJobType::kPrinter, entries);
  EXPECT_EQ(printed[0].first, "Remote print");
  EXPECT_EQ(printed[1].first, "Remote print");
  auto raw =
      file_audit_report(who, 0, "/a", files_for_audit(interfaces::ReadJobType::kGeneric, entries),
                        nlohmann::json::object());
  EXPECT_NE(raw["info"].get<std::string>().find("\xef\xbf\xbd"), std::string::npos);
}

TEST(FileRequestsTest, DecompressedLengthIsBoundedAndKeepsNoOutput) {
  std::vector<std::uint8_t> plain(3 * 1024 * 1024 + 17, 'a');
  auto packed = vqz_common::compress::compress(plain);
  EXPECT_EQ(decompressed_length(packed), plain.size());
  // Two frames one after the other count together.
  auto twice = packed;
  twice.insert(twice.end(), packed.begin(), packed.end());
  EXPECT_EQ(decompressed_length(twice), 2 * plain.size());
  // Cut short, corrupt, or not zstd at all.
  EXPECT_EQ(decompressed_length(std::span(packed).first(packed.size() - 3)), std::nullopt);
  EXPECT_EQ(decompressed_length(std::vector<std::uint8_t>{1, 2, 3, 4, 5}), std::nullopt);
  EXPECT_EQ(decompressed_length({}), std::nullopt);
  // A frame whose plain text is one byte over the limit of session payloads: refused, and
  // measuring it never holds more than the decoder's window.
  std::vector<std::uint8_t> zeros(64 * 1024 * 1024, 0);
  auto chunk = vqz_common::compress::compress(zeros);
  std::vector<std::uint8_t> bomb;
  for (int i = 0; i < 4; ++i) bomb.insert(bomb.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(decompressed_length(bomb), vqz_common::compress::kDecompressLimit);
  auto one = vqz_common::compress::compress(std::vector<std::uint8_t>{1});
  bomb.insert(bomb.end(), one.begin(), one.end());
  EXPECT_EQ(decompressed_length(bomb), std::nullopt);
}

// ---- through a running connection

TEST(FileRequestsTest, SessionGateDropsRequestsOutsideFileTransferSessions) {
  FileFixture f([](Connection& conn) {
    conn.login.file_transfer.reset();
    conn.is_file_transfer = false;
    conn.authorized_type = raii::kTypeRemoteDesktop;
    conn.file_state.printer_data.push_back({"job-1", {1, 2, 3}, {}});
  });
  f.start();
  f.act(testing::read_dir_action("/etc"));
  f.act(testing::send_action(1, "/etc/passwd"));
  f.act(testing::send_action(2, "no-such-job", true));
  f.act(testing::receive_action(3, "/tmp", 1));
  f.sync();
  EXPECT_TRUE(f.cm().empty());
  EXPECT_TRUE(f.jobs->orders.empty());

  // The printer look-up takes the job out; the data goes to the read job; a second fetch of the
  // same path finds nothing.
  f.act(testing::send_action(4, "job-1", true));
  EXPECT_EQ(dir_entries(f.next(), 4), 1u);
  f.act(testing::send_action(5, "job-1", true));
  f.sync();
  ASSERT_EQ(f.jobs->orders.size(), 1u);
  const auto& order = f.jobs->orders[0];
  EXPECT_EQ(order.type, interfaces::ReadJobType::kPrinter);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(order.source),
            (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(order.overwrite_detection);
  f.h.on_strand([&] { EXPECT_TRUE(f.h.conn->file_state.printer_data.empty()); });
  EXPECT_EQ(f.view->calls(), (std::vector<std::string>{"begin 41 4 to job-1 1"}));
}

TEST(FileRequestsTest, OneWayModeRefusesWritesAndReadsForThePeer) {
  FileFixture f;
  f.h.set_builtin("one-way-file-transfer", "Y");
  f.start();
  vqz::FileAction create;
  create.mut_create().id = 7;
  create.mut_create().path = "/tmp/new";
  vqz::FileAction remove_file;
  remove_file.mut_remove_file().id = 8;
  vqz::FileAction rename;
  rename.mut_rename().id = 9;
  for (const auto& [id, action] : std::vector<std::pair<std::int32_t, vqz::FileAction>>{
           {6, testing::send_action(6, "/etc/hosts")},
           {7, create},
           {8, remove_file},
           {9, rename}}) {
    f.act(action);
    EXPECT_TRUE(is_error(f.next(), id, "one-way-file-transfer-tip", 0)) << id;
  }
  f.act(testing::receive_action(10, "/tmp/up", 2));
  f.act(testing::read_dir_action("/tmp"));
  f.sync();
  auto cm = f.cm();
  EXPECT_EQ(fs_requests<fs::NewWrite>(cm).size(), 1u);
  EXPECT_EQ(fs_requests<fs::ReadDir>(cm).size(), 1u);
  EXPECT_TRUE(fs_requests<fs::CreateDir>(cm).empty());
  EXPECT_TRUE(f.jobs->orders.empty());
}

TEST(FileRequestsTest, OverwriteDetectionFollowsThePeerVersion) {
  for (const auto& [version, on] : std::vector<std::pair<std::string, bool>>{
           {"1.1.9", false}, {"1.1.10", true}, {"1.2.0", true}}) {
    SCOPED_TRACE(version);
    FileFixture f([version = version](Connection& conn) { conn.login_request->version = version; });
    f.start();
    f.act(testing::send_action(1, "/srv/a"));
    EXPECT_EQ(dir_entries(f.next(), 1), 1u);
    f.act(testing::receive_action(2, "/tmp/b", 3));
    f.sync();
    ASSERT_EQ(f.jobs->orders.size(), 1u);
    EXPECT_EQ(f.jobs->orders[0].overwrite_detection, on);
    auto writes = fs_requests<fs::NewWrite>(f.cm());
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].overwrite_detection, on);
    EXPECT_EQ(writes[0].conn_id, 41);
    EXPECT_EQ(writes[0].total_size, 30u);
    EXPECT_EQ(writes[0].files.size(), 3u);
  }
}

TEST(FileRequestsTest, FileCountLimitOfSendsAndListings) {
  {
    // No limit: a listing of 50 000 files reaches the peer whole.
    FileFixture f;
    f.jobs->listing_count = 50000;
    f.start();
    f.act(testing::all_files_action(3, "/data"));
    EXPECT_EQ(dir_entries(f.next(10000), 3), 50000u);
    // Without a limit, or with one above it, a walk still stops past 50 000 files, and the
    // refusal says that this is the most a transfer holds.
    const std::string most =
        "file transfer rejected: too many files (more than 50000 in one transfer)";
    f.jobs->listing_count = 150000;
    f.act(testing::all_files_action(4, "/usr"));
    EXPECT_TRUE(is_error(f.next(10000), 4, most, -1));
    f.act(testing::send_action(5, "/usr"));
    EXPECT_TRUE(is_error(f.next(10000), 5, most, -1));
    std::lock_guard lock(f.jobs->mutex);
    EXPECT_EQ(f.jobs->listing_stop_after, (std::vector<std::size_t>(3, kMaxTransferFiles)));
    // The refused send's files never made a job.
    EXPECT_TRUE(f.jobs->orders.empty());
  }
  FileFixture f;
  f.jobs->limit = 12;
  f.jobs->job_file_count = 12;
  f.jobs->listing_count = 12;
  f.start();
  const std::string refusal =
      "file transfer rejected: too many files (13 files exceeds limit of 12). Adjust "
      "'file-transfer-max-files' option to increase limit.";
  f.act(testing::send_action(1, "/srv/twelve"));
  EXPECT_EQ(dir_entries(f.next(), 1), 12u);
  f.jobs->listing_count = 100000;
  f.act(testing::send_action(2, "/srv/thirteen"));
  EXPECT_TRUE(is_error(f.next(), 2, refusal, -1));
  // The listing stops just past the limit and is refused with the same text.
  f.act(testing::all_files_action(4, "/data"));
  EXPECT_TRUE(is_error(f.next(), 4, refusal, -1));
  // Each walk (the sends' too) was bounded to one file past the limit.
  EXPECT_EQ(f.jobs->listing_stop_after, (std::vector<std::size_t>{12, 12, 12}));
  f.h.on_strand([&] {
    ASSERT_EQ(f.h.conn->file_state.read_jobs.size(), 1u);
    EXPECT_EQ(f.h.conn->file_state.read_jobs[0]->id(), 1);
  });
}

TEST(FileRequestsTest, ListingRunsBesideTheMainLoop) {
  FileFixture f;
  f.jobs->hold_listing = true;
  f.jobs->listing_count = 3;
  f.start();
  f.act(testing::all_files_action(5, "/big"));
  // Forty seconds pass with the listing still running: the peer keeps being served and the
  // session does not end.
  for (int i = 0; i < 40; ++i) {
    f.h.advance(1s);
    f.sync();
  }
  EXPECT_FALSE(f.h.ended());
  f.jobs->release_listing();
  EXPECT_EQ(dir_entries(f.next(), 5), 3u);

  // A failed listing is the error with file number -1.
  f.jobs->listing_error = "Permission denied";
  LogCapture::get().clear();
  f.act(testing::all_files_action(6, "/root"));
  EXPECT_TRUE(is_error(f.next(), 6, "Permission denied", -1));
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(),
                              "Failed to get recursive files for /root: Permission denied"),
            1u);
}

// A peer asking for hundreds of listings at once gets each answered exactly once: a listing
// while two are under way is refused at once, so no more than two walks and results are ever
// held for it.
TEST(FileRequestsTest, ManyListingsAtOnceEachAnsweredOnce) {
  FileFixture f;
  f.jobs->listing_count = 20;
  f.start();
  constexpr int kListings = 500;
  for (int id = 1; id <= kListings; ++id) f.act(testing::all_files_action(id, "/d"));
  std::set<std::int32_t> answered;
  std::size_t listed = 0;
  for (int i = 0; i < kListings; ++i) {
    auto m = f.next(10000);
    ASSERT_TRUE(m && m->has_file_response());
    if (m->file_response().has_dir()) {
      EXPECT_EQ(m->file_response().dir().entries.size(), 20u);
      EXPECT_TRUE(answered.insert(m->file_response().dir().id).second);
      ++listed;
    } else {
      ASSERT_TRUE(m->file_response().has_error());
      EXPECT_EQ(m->file_response().error().error, kTooManyListings);
      EXPECT_TRUE(answered.insert(m->file_response().error().id).second);
    }
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kListings));
  EXPECT_EQ(*answered.begin(), 1);
  EXPECT_EQ(*answered.rbegin(), kListings);
  EXPECT_GE(listed, 2u);
  {
    std::lock_guard lock(f.jobs->mutex);
    EXPECT_EQ(f.jobs->listings.size(), listed);
  }
  f.h.on_strand([&] { EXPECT_TRUE(f.h.conn->file_state.listing_ids.empty()); });
}

// Walks that do not return: past two listings and two read jobs of one connection the peer is
// refused at once (a cancelled send keeps its place while its walk goes on); the connection
// keeps answering meanwhile; when it ends, the walks still under way are told to stop.
TEST(FileRequestsTest, ListingsAndFolderSendsAreBoundedAndRunBesideTheMainLoop) {
  FileFixture f;
  f.jobs->hold_listing = true;
  f.jobs->listing_count = 3;
  f.start();
  for (int id = 1; id <= 3; ++id) f.act(testing::all_files_action(id, "/usr"));
  EXPECT_TRUE(is_error(f.next(), 3, kTooManyListings, -1));
  for (int id = 10; id <= 12; ++id) f.act(testing::send_action(id, "/usr"));
  EXPECT_TRUE(is_error(f.next(), 12, kTooManyReadJobs, -1));
  f.act(testing::cancel_action(11));
  f.act(testing::send_action(13, "/usr"));
  EXPECT_TRUE(is_error(f.next(), 13, kTooManyReadJobs, -1));
  for (int i = 0; i < 5; ++i) {
    f.h.advance(1s);
    f.sync();
  }
  EXPECT_FALSE(f.h.ended());
  // The pool's threads take the two listings up in their own time.
  ASSERT_TRUE(f.jobs->wait_listings(2));
  {
    std::lock_guard lock(f.jobs->mutex);
    // Two listings and two sends (one of them cancelled) wait for the pool, whose two threads
    // are walking; nothing was walked on the connection's own task.
    EXPECT_EQ(f.jobs->listings.size(), 2u);
    EXPECT_TRUE(f.jobs->orders.empty());
  }
  f.h.close_peer();
  ASSERT_TRUE(f.h.wait_done());
  {
    std::lock_guard lock(f.jobs->mutex);
    ASSERT_EQ(f.jobs->listing_stops.size(), 2u);
    for (const auto* stop : f.jobs->listing_stops) {
      ASSERT_NE(stop, nullptr);
      EXPECT_TRUE(stop->load());
    }
  }
  f.jobs->release_listing();
  // Another connection's listing goes through the pool after them: the two that waited for it
  // never walked.
  FileFixture g;
  g.jobs->listing_count = 1;
  g.start();
  g.act(testing::all_files_action(1, "/d"));
  EXPECT_EQ(dir_entries(g.next(), 1), 1u);
  std::lock_guard lock(f.jobs->mutex);
  EXPECT_EQ(f.jobs->listings.size(), 2u);
}

// A send cancelled while its folder is still being listed keeps its place until that walk has
// ended: sending and cancelling over and over cannot queue walks without end on the pool that
// every connection's listings share. Once the walks are done the peer may send again.
TEST(FileRequestsTest, CancelledFolderSendsStillCountUntilTheirWalkEnds) {
  FileFixture f;
  f.jobs->hold_listing = true;
  f.jobs->listing_count = 1;
  f.start();
  LogCapture::get().clear();
  f.act(testing::send_action(10, "/usr"));
  f.act(testing::cancel_action(10));
  f.act(testing::send_action(11, "/usr"));
  f.act(testing::cancel_action(11));
  f.act(testing::send_action(12, "/usr"));
  EXPECT_TRUE(is_error(f.next(), 12, kTooManyReadJobs, -1));

  f.jobs->release_listing();
  // Both walks come back for jobs that were cancelled: their answers are dropped.
  const std::string stale = "Received ReadJobInitResult for unknown or stale job id=";
  for (int i = 0; i < 1000 && LogCapture::count(LogCapture::get().text(), stale) < 2; ++i) {
    f.sync();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(LogCapture::count(LogCapture::get().text(), stale), 2u);
  f.act(testing::send_action(13, "/usr"));
  EXPECT_EQ(dir_entries(f.next(), 13), 1u);
  std::lock_guard lock(f.jobs->mutex);
  EXPECT_EQ(f.jobs->listings.size(), 3u);
}

// A folder send is made from its listing once that comes back: the job holds the listed files
// and the path is not walked a second time; an answer from the connection manager with the same
// id as a send of this process is not taken for it.
TEST(FileRequestsTest, FolderSendIsMadeFromItsListing) {
  FileFixture f;
  f.jobs->hold_listing = true;
  f.jobs->listing_count = 3;
  f.start();
  f.act(testing::send_action(1, "/usr"));
  f.sync();
  f.jobs->release_listing();
  EXPECT_EQ(dir_entries(f.next(), 1), 1u);
  ASSERT_EQ(f.jobs->orders.size(), 1u);
  ASSERT_TRUE(f.jobs->orders[0].listed.has_value());
  EXPECT_EQ(f.jobs->orders[0].listed->size(), 3u);
  EXPECT_EQ(std::get<std::string>(f.jobs->orders[0].source), "/usr");
  EXPECT_EQ(f.jobs->listings, (std::vector<std::string>{"/usr"}));
  f.sync();
  f.h.on_strand([&] {
    EXPECT_EQ(f.h.conn->file_state.read_jobs.size(), 1u);
    EXPECT_TRUE(f.h.conn->file_state.preparing_read_ids.empty());
  });

  // A failed listing is the job's creation error (file number 0), as before.
  f.jobs->listing_error = "Not exists";
  f.act(testing::send_action(2, "/none"));
  EXPECT_TRUE(is_error(f.next(), 2, "Not exists", 0));
}

TEST(FileRequestsTest, CancelAndConfirm) {
  FileFixture f;
  f.start();
  f.act(testing::send_action(1, "/srv/a"));
  EXPECT_EQ(dir_entries(f.next(), 1), 1u);
  (void)f.cm();

  // A confirm for a job here goes to the job; for an unknown id to the manager's write jobs.
  vqz::FileAction confirm;
  confirm.mut_send_confirm().id = 1;
  confirm.mut_send_confirm().set_offset_blk(4);
  f.act(confirm);
  confirm.mut_send_confirm().id = 50;
  f.act(confirm);
  f.sync();
  f.h.on_strand([&] {
    auto& job = static_cast<interfaces::FakeReadJob&>(*f.h.conn->file_state.read_jobs[0]);
    ASSERT_EQ(job.confirms.size(), 1u);
    EXPECT_EQ(job.confirms[0].offset_blk(), 4u);
  });
  auto confirms = fs_requests<fs::SendConfirm>(f.cm());
  ASSERT_EQ(confirms.size(), 1u);
  auto parsed =
      base::proto::parse_from_bytes<vqz::FileTransferSendConfirmRequest>(confirms[0].value);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->id, 50);

  // A cancel of an unknown id still closes the view's entry and tells the manager.
  f.act(testing::cancel_action(99));
  f.act(testing::cancel_action(1));
  f.sync();
  auto cm = f.cm();
  auto writes = fs_requests<fs::CancelWrite>(cm);
  auto reads = fs_requests<fs::CancelRead>(cm);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].id, 99);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].id, 99);
  EXPECT_EQ(reads[0].conn_id, 41);
  auto logs = transfer_logs(cm);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].first, "transfer");
  EXPECT_EQ(logs[0].second, "{\"id\":1,\"done\":false,\"cancel\":true,\"error\":\"\"}");
  auto calls = f.view->calls();
  EXPECT_EQ(calls[calls.size() - 2], "finish 41 99 cancelled");
  EXPECT_EQ(calls.back(), "finish 41 1 cancelled");
  f.h.on_strand([&] { EXPECT_TRUE(f.h.conn->file_state.read_jobs.empty()); });
}

TEST(FileRequestsTest, RemovalsWithoutAQuietSecondStillLeaveTheLog) {
  // A peer that removes without ever pausing for a second kept every removal in memory: the
  // log reaches the manager once it is full, virtual time standing still.
  struct Case {
    const char* what;
    std::size_t removals;
    std::size_t path_length;
  };
  const Case cases[] = {
      {"many removals", kRemoveLogMaxEntries, 8},
      {"one long path", 1, kRemoveLogMaxBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FileFixture f;
    f.start();
    for (std::size_t i = 0; i < c.removals; ++i) {
      vqz::FileAction remove;
      remove.mut_remove_file().id = static_cast<std::int32_t>(i);
      remove.mut_remove_file().path = "/tmp/" + std::string(c.path_length, 'r') + std::to_string(i);
      f.act(remove);
    }
    f.sync();
    auto logs = transfer_logs(f.cm());
    EXPECT_EQ(logs.size(), c.removals);
    EXPECT_TRUE(std::all_of(logs.begin(), logs.end(),
                            [](const auto& log) { return log.first == "remove"; }));
    f.h.on_strand([&] { EXPECT_TRUE(f.h.conn->remove_log.files.empty()); });
  }
  // Below those bounds the log waits for a quiet second.
  FileFixture f;
  f.start();
  vqz::FileAction remove;
  remove.mut_remove_file().id = 1;
  remove.mut_remove_file().path = "/tmp/x";
  f.act(remove);
  f.sync();
  EXPECT_TRUE(transfer_logs(f.cm()).empty());
  f.h.advance(2s);
  f.sync();
  EXPECT_EQ(transfer_logs(f.cm()),
            (std::vector<std::pair<std::string, std::string>>{
                {"remove", "{\"id\":1,\"connId\":41,\"path\":\"/tmp/x\",\"dir\":false}"}}));
}

TEST(FileRequestsTest, EditsGoToTheManagerWithTheirLogs) {
  FileFixture f;
  f.start();
  vqz::FileAction create;
  create.mut_create().id = 3;
  create.mut_create().path = "/tmp/n";
  vqz::FileAction rename;
  rename.mut_rename().id = 4;
  rename.mut_rename().path = "/tmp/\"q\"";
  rename.mut_rename().new_name = "m";
  vqz::FileAction remove;
  remove.mut_remove_dir().id = 5;
  remove.mut_remove_dir().path = "/tmp/n";
  remove.mut_remove_dir().recursive = true;
  f.act(create);
  f.act(rename);
  f.act(remove);
  f.sync();
  auto cm = f.cm();
  EXPECT_EQ(fs_requests<fs::CreateDir>(cm), (std::vector<fs::CreateDir>{{"/tmp/n", 3}}));
  EXPECT_EQ(fs_requests<fs::Rename>(cm), (std::vector<fs::Rename>{{4, "/tmp/\"q\"", "m"}}));
  EXPECT_EQ(fs_requests<fs::RemoveDir>(cm), (std::vector<fs::RemoveDir>{{"/tmp/n", 5, true}}));
  auto logs = transfer_logs(cm);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0],
            (std::pair<std::string, std::string>{
                "create_dir", "{\"id\":3,\"connId\":41,\"path\":\"/tmp/n\",\"dir\":true}"}));
  EXPECT_EQ(logs[1],
            (std::pair<std::string, std::string>{
                "rename", "{\"connId\":41,\"path\":\"/tmp/\\\"q\\\"\",\"newName\":\"m\"}"}));
  f.h.on_strand([&] { EXPECT_EQ(f.h.conn->remove_log.dirs.size(), 1u); });
}

TEST(FileRequestsTest, UploadAnswersBecomeManagerRequests) {
  FileFixture f;
  f.start();
  // A block as large as a peer sends, compressed: the view learns its plain length, the
  // manager gets the bytes as they came.
  std::vector<std::uint8_t> plain(8 * 1024 * 1024, 'z');
  auto packed = vqz_common::compress::compress(plain);
  vqz::FileResponse block;
  block.mut_block().id = 2;
  block.mut_block().file_num = 1;
  block.mut_block().data = base::proto::Bytes(packed);
  block.mut_block().compressed = true;
  f.respond(block);
  vqz::FileResponse broken = block;
  broken.mut_block().data = base::proto::Bytes(std::string_view("not zstd"));
  f.respond(broken);
  vqz::FileResponse digest;
  digest.mut_digest().id = 2;
  digest.mut_digest().file_num = 1;
  digest.mut_digest().file_size = 9;
  digest.mut_digest().last_modified = 8;
  digest.mut_digest().is_resume = true;
  f.respond(digest);
  vqz::FileResponse done;
  done.mut_done().id = 2;
  done.mut_done().file_num = 1;
  f.respond(done);
  vqz::FileResponse error;
  error.mut_error().id = 3;
  error.mut_error().file_num = 0;
  error.mut_error().error = "disk full";
  f.respond(error);
  f.sync();
  auto cm = f.cm();
  auto blocks = fs_requests<fs::WriteBlock>(cm);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].data.bytes, packed);
  EXPECT_TRUE(blocks[0].compressed);
  EXPECT_EQ(fs_requests<fs::CheckDigest>(cm),
            (std::vector<fs::CheckDigest>{{2, 1, 9, 8, true, true}}));
  EXPECT_EQ(fs_requests<fs::WriteDone>(cm), (std::vector<fs::WriteDone>{{2, 1}}));
  EXPECT_EQ(fs_requests<fs::WriteError>(cm), (std::vector<fs::WriteError>{{3, 0, "disk full"}}));
  EXPECT_EQ(f.view->calls(),
            (std::vector<std::string>{"progress 41 2 1 8388608", "progress 41 2 1 0",
                                      "finish 41 2 done", "finish 41 3 error:disk full"}));
}

// Upload blocks take their room in the connection manager's write budget: while the manager
// has not written what is queued, the next block waits instead of piling up.
TEST(FileRequestsTest, UploadBlocksWaitWhileTheManagerIsBehind) {
  FileFixture f;
  f.start();
  constexpr std::size_t kBlock = 5 * 1024 * 1024;
  vqz::FileResponse block;
  block.mut_block().id = 7;
  block.mut_block().data = base::proto::Bytes(std::vector<std::uint8_t>(kBlock, 'a'));
  f.respond(block);
  f.respond(block);
  // The connection now waits inside the second block (it answers no ping meanwhile).
  const auto in_use = [&] {
    std::size_t bytes = 0;
    f.h.on_strand([&] { bytes = f.h.conn->file_state.upload_budget->in_use(); });
    return bytes;
  };
  for (int i = 0; i < 500 && in_use() != kBlock; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(in_use(), kBlock);
  EXPECT_EQ(fs_requests<fs::WriteBlock>(f.cm()).size(), 1u);
  // The link wrote the first block.
  f.h.on_strand([&] { f.h.conn->file_state.upload_budget->release(kBlock); });
  f.sync();
  const auto second = fs_requests<fs::WriteBlock>(f.cm());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].data.bytes.size(), kBlock);
}

// The link to the connection manager, which writes uploads, has ended (the manager could not be
// started or reached, or went away): an upload still waiting ends with a FileTransferError that
// names the cause at the next second's tick, one announced later or sending a block is refused
// at once, an upload whose last file the peer sent whole before is left alone, and nothing gets
// a second answer.
TEST(FileRequestsTest, UploadsEndWithAnErrorOnceTheManagerCannotBeReached) {
  FileFixture f;
  f.start();
  f.act(testing::receive_action(1, "/tmp/up", 2));
  f.act(testing::receive_action(2, "/tmp/whole", 1));
  f.act(testing::receive_action(3, "/tmp/blocks", 1));
  vqz::FileResponse done;
  done.mut_done().id = 2;
  done.mut_done().file_num = 0;
  f.respond(done);
  f.sync();
  f.h.on_strand([&] { f.h.conn->file_state.upload_budget->close(kCmConnectFailed); });
  const std::string refusal = std::string(kNoConnectionManager) + " (" + kCmConnectFailed + ")";

  vqz::FileResponse block;
  block.mut_block().id = 3;
  block.mut_block().file_num = 0;
  block.mut_block().data = base::proto::Bytes(std::string_view("abc"));
  f.respond(block);
  EXPECT_TRUE(is_error(f.next(), 3, refusal, 0));
  f.h.advance(1s);
  EXPECT_TRUE(is_error(f.next(), 1, refusal, -1));
  f.act(testing::receive_action(4, "/tmp/late", 1));
  EXPECT_TRUE(is_error(f.next(), 4, refusal, -1));

  // The rest of what the peer sends for them gets no second answer.
  f.respond(block);
  done.mut_done().id = 1;
  f.respond(done);
  f.h.advance(2s);
  f.sync();
  EXPECT_EQ(f.next(300), std::nullopt);
  f.h.on_strand([&] { EXPECT_TRUE(f.h.conn->file_state.write_jobs.empty()); });
  auto calls = f.view->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "finish 41 1 error:" + refusal), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "finish 41 4 error:" + refusal), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "finish 41 2 done"), 1);
  // Nothing of it was queued for the manager after the link ended.
  auto cm = f.cm();
  EXPECT_EQ(fs_requests<fs::NewWrite>(cm).size(), 3u);
  EXPECT_TRUE(fs_requests<fs::WriteBlock>(cm).empty());

  // A link that ended because the connection did goes unanswered: nobody is left to tell.
  FileFixture g;
  g.start();
  g.act(testing::receive_action(5, "/tmp/up", 1));
  g.sync();
  g.h.on_strand([&] { g.h.conn->file_state.upload_budget->close(kCmLinkExpected); });
  g.h.advance(1s);
  g.sync();
  EXPECT_EQ(g.next(300), std::nullopt);
}

// The manager answers the peer itself when it refuses an upload (a file list that leaves its
// target, a block or a digest it cannot write): the upload ends on this side with that answer.
// Its transfer entry ends failed, and it leaves the connection's uploads, so that neither a
// revoked permission nor the manager's end later answers it a second time. Other answers of the
// manager, and its errors under ids of no upload, change nothing here.
TEST(FileRequestsTest, AnUploadTheManagerRefusedEndsHereToo) {
  FileFixture f;
  f.start();
  f.act(testing::receive_action(1, "/tmp/up", 2));
  f.act(testing::receive_action(2, "/tmp/kept", 1));
  f.sync();
  const auto from_manager = [&](const vqz::Message& message) {
    auto bytes = base::proto::message_write_to_bytes(message);
    ASSERT_TRUE(bytes);
    f.command(ipc::Data{ipc::data::RawMessage{ipc::ByteVector(bytes->begin(), bytes->end())}});
  };
  vqz::Message confirm;
  confirm.mut_file_action().mut_send_confirm().id = 2;
  confirm.mut_file_action().mut_send_confirm().set_offset_blk(0);
  from_manager(confirm);
  from_manager(error_response(9, "no such folder", 0));
  from_manager(error_response(1, "unsafe file name", 0));
  auto got = f.next();
  ASSERT_TRUE(got && got->has_file_action());
  EXPECT_TRUE(is_error(f.next(), 9, "no such folder", 0));
  EXPECT_TRUE(is_error(f.next(), 1, "unsafe file name", 0));
  f.sync();
  f.h.on_strand([&] {
    EXPECT_EQ(f.h.conn->file_state.write_jobs, (std::map<std::int32_t, std::size_t>{{2, 1}}));
  });
  auto calls = f.view->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "finish 41 1 error:unsafe file name"), 1);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("finish 41 2"); }),
            0);

  // Only the upload still under way hears of the revoked permission.
  (void)f.cm();
  f.command(ipc::Data{ipc::data::SwitchPermission{"file", false}});
  std::set<std::int32_t> refused;
  for (auto m = f.next(300); m; m = f.next(300)) {
    if (m->has_file_response() && m->file_response().has_error())
      refused.insert(m->file_response().error().id);
  }
  EXPECT_EQ(refused, (std::set<std::int32_t>{2}));
  EXPECT_EQ(fs_requests<fs::CancelWrite>(f.cm()), (std::vector<fs::CancelWrite>{{2}}));
}

TEST(FileRequestsTest, PermissionRevokedDuringTransfers) {
  FileFixture f;
  f.start();
  f.act(testing::send_action(1, "/srv/a"));
  EXPECT_EQ(dir_entries(f.next(), 1), 1u);
  f.act(testing::receive_action(2, "/tmp/up", 1));
  f.h.on_strand([&] { f.h.conn->file_state.cm_read_job_ids.insert(3); });
  f.jobs->hold_listing = true;
  f.act(testing::all_files_action(4, "/big"));
  f.sync();
  (void)f.cm();

  f.command(ipc::Data{ipc::data::SwitchPermission{"file", false}});
  std::set<std::int32_t> refused;
  for (int i = 0; i < 5; ++i) {
    auto m = f.next();
    ASSERT_TRUE(m);
    if (m->has_misc()) continue;  // the permission notice
    ASSERT_TRUE(m->has_file_response() && m->file_response().has_error());
    EXPECT_EQ(m->file_response().error().error, "No permission of file transfer");
    refused.insert(m->file_response().error().id);
  }
  EXPECT_EQ(refused, (std::set<std::int32_t>{1, 2, 3, 4}));
  auto cm = f.cm();
  EXPECT_EQ(fs_requests<fs::CancelRead>(cm), (std::vector<fs::CancelRead>{{3, 41}}));
  EXPECT_EQ(fs_requests<fs::CancelWrite>(cm), (std::vector<fs::CancelWrite>{{2}}));
  // The listing that was still running is dropped when it comes back.
  f.jobs->release_listing();

  // Every later request and upload answer is refused, and nothing reaches the manager.
  f.act(testing::send_action(5, "/srv/b"));
  EXPECT_TRUE(is_error(f.next(), 5, "No permission of file transfer", -1));
  f.act(testing::read_dir_action("/tmp"));
  EXPECT_TRUE(is_error(f.next(), 0, "No permission of file transfer", -1));
  vqz::FileResponse block;
  block.mut_block().id = 2;
  block.mut_block().file_num = 3;
  block.mut_block().data = base::proto::Bytes(std::string_view("abc"));
  f.respond(block);
  EXPECT_TRUE(is_error(f.next(), 2, "No permission of file transfer", 3));
  f.sync();
  EXPECT_TRUE(f.cm().empty());
  f.h.on_strand([&] {
    const auto& state = f.h.conn->file_state;
    EXPECT_TRUE(state.read_jobs.empty());
    EXPECT_TRUE(state.cm_read_job_ids.empty());
    EXPECT_TRUE(state.listing_ids.empty());
  });
  EXPECT_EQ(f.jobs->orders.size(), 1u);
}

TEST(FileRequestsTest, ReadsGoThroughTheManagerWhenRunAsRoot) {
  FileFixture f([](Connection& conn) { conn.file_state.printer_data.push_back({"p", {9}, {}}); });
  f.jobs->root = true;
  f.start();
  vqz::FileAction send = testing::send_action(1, "/home/u/secret");
  send.mut_send().file_num = 2;
  send.mut_send().include_hidden = true;
  f.act(send);
  f.act(testing::all_files_action(2, "/home/u"));
  // Print jobs are bytes in memory, not files: they stay here.
  f.act(testing::send_action(3, "p", true));
  EXPECT_EQ(dir_entries(f.next(), 3), 1u);
  auto cm = f.cm();
  EXPECT_EQ(fs_requests<fs::ReadFile>(cm),
            (std::vector<fs::ReadFile>{{"/home/u/secret", 1, 2, true, 41, true}}));
  EXPECT_EQ(fs_requests<fs::ReadAllFiles>(cm),
            (std::vector<fs::ReadAllFiles>{{"/home/u", 2, false, 41}}));
  EXPECT_TRUE(f.jobs->listings.empty());
  ASSERT_EQ(f.jobs->orders.size(), 1u);
  EXPECT_EQ(f.jobs->orders[0].type, interfaces::ReadJobType::kPrinter);
  f.h.on_strand([&] {
    EXPECT_EQ(f.h.conn->file_state.cm_read_job_ids, (std::set<std::int32_t>{1}));
    EXPECT_EQ(f.h.conn->file_state.listing_ids, (std::multiset<std::int32_t>{2}));
  });

  // The manager's answers reach the peer.
  vqz::FileDirectory dir;
  dir.id = 1;
  dir.path = "/home/u/secret";
  dir.entries = interfaces::fake_files(2);
  f.command(
      ipc::Data{ipc::data::ReadJobInitResult{1, 2, true, 41, base::proto::write_to_bytes(dir)}});
  EXPECT_EQ(dir_entries(f.next(), 1), 2u);
  f.command(
      ipc::Data{ipc::data::AllFilesResult{2, 41, "/home/u", base::proto::write_to_bytes(dir)}});
  EXPECT_EQ(dir_entries(f.next(), 1), 2u);
  // Another connection's result is not this one's.
  f.command(ipc::Data{ipc::data::FileReadDone{1, 0, 42}});
  f.command(ipc::Data{ipc::data::FileReadDone{1, 0, 41}});
  auto done = f.next();
  ASSERT_TRUE(done && done->file_response().has_done());
  EXPECT_EQ(done->file_response().done().id, 1);
}

// Run as root, reads and recursive listings are the connection manager's to answer. Once the link
// to it has ended, those still waiting for it end with an error that names the cause at the next
// second's tick, and later ones are refused at once: none waits for an answer that cannot come
// or takes a place of the two-at-once bounds for good. A listing this process runs itself goes on.
TEST(FileRequestsTest, ReadsOfTheManagerEndWithAnErrorOnceItCannotBeReached) {
  FileFixture f;
  f.jobs->root = true;
  f.start();
  f.act(testing::send_action(1, "/home/u/a"));
  f.act(testing::send_action(2, "/home/u/b"));
  f.act(testing::all_files_action(3, "/home/u"));
  f.act(testing::all_files_action(4, "/home/v"));
  vqz::FileDirectory dir;
  dir.id = 1;
  dir.path = "/home/u/a";
  dir.entries = interfaces::fake_files(1);
  f.command(
      ipc::Data{ipc::data::ReadJobInitResult{1, 0, false, 41, base::proto::write_to_bytes(dir)}});
  EXPECT_EQ(dir_entries(f.next(), 1), 1u);
  f.sync();
  (void)f.cm();
  f.h.on_strand([&] { f.h.conn->file_state.upload_budget->close(kCmConnectFailed); });
  const std::string refusal =
      std::string(kNoConnectionManagerToRead) + " (" + kCmConnectFailed + ")";

  f.h.advance(1s);
  std::set<std::int32_t> ended;
  for (int i = 0; i < 4; ++i) {
    auto m = f.next();
    ASSERT_TRUE(m && m->has_file_response() && m->file_response().has_error());
    EXPECT_EQ(m->file_response().error().error, refusal);
    ended.insert(m->file_response().error().id);
  }
  EXPECT_EQ(ended, (std::set<std::int32_t>{1, 2, 3, 4}));
  // The job that had begun ends failed in the transfer list.
  auto calls = f.view->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "finish 41 1 error:" + refusal), 1);

  // Later requests hear the cause at once, however many come, and nothing more is asked of the
  // manager.
  for (std::int32_t id = 5; id < 9; ++id) {
    f.act(testing::send_action(id, "/home/u/c"));
    EXPECT_TRUE(is_error(f.next(), id, refusal, -1));
    f.act(testing::all_files_action(id + 10, "/home/u"));
    EXPECT_TRUE(is_error(f.next(), id + 10, refusal, -1));
  }
  f.h.advance(2s);
  f.sync();
  EXPECT_EQ(f.next(300), std::nullopt);
  EXPECT_TRUE(f.cm().empty());
  f.h.on_strand([&] {
    EXPECT_TRUE(f.h.conn->file_state.cm_read_job_ids.empty());
    EXPECT_TRUE(f.h.conn->file_state.listing_ids.empty());
  });

  // Not run as root, a listing runs here: the manager's end leaves it alone.
  FileFixture g;
  g.start();
  g.jobs->listing_count = 3;
  g.jobs->hold_listing = true;
  g.act(testing::all_files_action(9, "/big"));
  g.sync();
  g.h.on_strand([&] { g.h.conn->file_state.upload_budget->close(kCmConnectFailed); });
  g.h.advance(1s);
  g.sync();
  EXPECT_EQ(g.next(300), std::nullopt);
  g.jobs->release_listing();
  EXPECT_EQ(dir_entries(g.next(), 9), 3u);
}

// A send under the id of a read job still running in the connection manager starts no second job
// there: the id is held once, so a repeated send would otherwise pass the two-at-once bound
// every time and pile jobs up in the manager. The first job goes on and hears no error.
TEST(FileRequestsTest, ARepeatedSendIdStartsNoSecondJobInTheManager) {
  FileFixture f;
  f.jobs->root = true;
  f.start();
  LogCapture::get().clear();
  for (int i = 0; i < 3; ++i) f.act(testing::send_action(1, "/home/u/a"));
  f.act(testing::send_action(2, "/home/u/b"));
  f.act(testing::send_action(3, "/home/u/c"));
  EXPECT_TRUE(is_error(f.next(), 3, kTooManyReadJobs, -1));
  auto cm = f.cm();
  const auto reads = fs_requests<fs::ReadFile>(cm);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].id, 1);
  EXPECT_EQ(reads[1].id, 2);
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "is still under way"), 2u);

  // The first job's answers still reach the peer.
  vqz::FileDirectory dir;
  dir.id = 1;
  dir.path = "/home/u/a";
  dir.entries = interfaces::fake_files(1);
  f.command(
      ipc::Data{ipc::data::ReadJobInitResult{1, 0, false, 41, base::proto::write_to_bytes(dir)}});
  EXPECT_EQ(dir_entries(f.next(), 1), 1u);
}

// The same for a folder send of this process, while its folder is listed and while it reads:
// a second job under the id would send its blocks under that id beside the first's, and the
// peer would write each file twice into the one download. The first job goes on.
TEST(FileRequestsTest, ARepeatedSendIdStartsNoSecondJobHere) {
  FileFixture f;
  f.jobs->hold_listing = true;
  f.jobs->listing_count = 1;
  f.start();
  LogCapture::get().clear();
  f.act(testing::send_action(1, "/usr"));
  f.act(testing::send_action(1, "/usr"));
  f.sync();
  f.jobs->release_listing();
  EXPECT_EQ(dir_entries(f.next(), 1), 1u);
  f.act(testing::send_action(1, "/usr"));
  f.act(testing::send_action(2, "/srv"));
  EXPECT_EQ(dir_entries(f.next(), 2), 1u);
  f.h.on_strand([&] {
    const auto& jobs = f.h.conn->file_state.read_jobs;
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]->id(), 1);
    EXPECT_EQ(jobs[1]->id(), 2);
  });
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "is still under way"), 2u);
  std::lock_guard lock(f.jobs->mutex);
  EXPECT_EQ(f.jobs->listings, (std::vector<std::string>{"/usr", "/srv"}));
}

class FileAuditPostTest : public vqz_common::config::testing::ConfigFixture {};

TEST_F(FileAuditPostTest, TransfersArePostedToTheFileAuditAddress) {
  namespace cfg = vqz_common::config;
  // No tunnel through a rendezvous server: one plain request per report.
  cfg::override_settings().insert("allow-websocket", "Y");
  testing::ScriptedHttpServer server;
  FileFixture f(
      [&](Connection& conn) { conn.audit.file_audit_url = server.base_url() + "/api/audit/file"; });
  f.jobs->job_file_count = 2;
  f.start();
  f.act(testing::receive_action(2, "/tmp/up", 3));
  f.act(testing::send_action(1, "/srv/a"));
  EXPECT_EQ(dir_entries(f.next(), 1), 2u);
  ASSERT_TRUE(server.wait_for_requests(2));
  std::map<int, nlohmann::json> by_type;
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.target, "/api/audit/file");
    auto body = nlohmann::json::parse(request.body);
    by_type[body["type"].get<int>()] = body;
  }
  ASSERT_EQ(by_type.size(), 2u);
  for (auto& [type, body] : by_type) {
    SCOPED_TRACE(type);
    EXPECT_EQ(body["id"], cfg::get_id());
    EXPECT_EQ(body["uuid"], cfg::base64_encode(cfg::get_uuid()));
    EXPECT_EQ(body["peer_id"], "123456789");
    EXPECT_EQ(body["conn_id"], 41);
    EXPECT_EQ(body["is_file"], false);
    auto info = nlohmann::json::parse(body["info"].get<std::string>());
    EXPECT_EQ(info["ip"], f.h.conn->ip);
    EXPECT_EQ(info["name"], "bob");
  }
  EXPECT_EQ(by_type[1]["path"], "/tmp/up");
  EXPECT_EQ(nlohmann::json::parse(by_type[1]["info"].get<std::string>())["num"], 3);
  EXPECT_EQ(by_type[0]["path"], "/srv/a");
  EXPECT_EQ(nlohmann::json::parse(by_type[0]["info"].get<std::string>())["files"],
            nlohmann::json::parse("[[\"f0\",1],[\"f1\",1]]"));
}

}  // namespace
}  // namespace libquorvane::server::connection
