#include "src/internal_relay/host_views/file_transfers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace libquorvane::internal_relay {
namespace {

using namespace std::chrono_literals;
namespace interfaces = server::interfaces;
using interfaces::FileDirection;

constexpr std::uint64_t kMiB = 1'048'576;

struct Rig {
  Rig() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // 1970-01-01 + 1 h 2 min 3 s
  base::FakeClock clock{std::chrono::system_clock::time_point(3723s)};
  ChangeSignals signals;
  interfaces::AgentActivity names;
  ActivityLog log{signals, names, clock};
  FileTransferList list{signals, log, clock};
};

TEST(FileTransferFormats, MegabytesAndDurations) {
  EXPECT_EQ(format_megabytes(1'572'864), "1,5 MB");
  EXPECT_EQ(format_megabytes(0), "0,0 MB");
  EXPECT_EQ(format_megabytes(kMiB * 1024), "1024,0 MB");
  EXPECT_EQ(format_megabytes(UINT64_MAX), "17592186044416,0 MB");
  EXPECT_EQ(format_duration_text(59), "59 s");
  EXPECT_EQ(format_duration_text(61), "1 min 1 s");
  EXPECT_EQ(format_duration_text(3723), "1 h 2 min");
}

TEST(FileTransferList, AnActiveRowShowsProgressSpeedAndRemainingTime) {
  Rig rig;
  rig.names.register_peer_name(5, "Agent");
  rig.list.begin_file_transfer_entry(5, 1, FileDirection::kFromPeer, "/home/u/in",
                                     {{"a.bin", 2 * kMiB}, {"b.bin", 2 * kMiB}});
  rig.clock.advance(1s);
  rig.list.update_file_transfer_progress(5, 1, 0, kMiB);
  rig.clock.advance(1s);
  rig.list.update_file_transfer_progress(5, 1, 1, kMiB);
  auto rows = rig.list.file_transfer_view_rows();
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_TRUE(row.active);
  EXPECT_EQ(row.percent, 75u);
  EXPECT_EQ(row.heading,
            "Dateiübertragung 1   ·   01:02:03   ·   Empfang von der Gegenstelle   ·   Agent");
  EXPECT_EQ(row.location, "Ziel auf diesem Rechner: /home/u/in");
  ASSERT_EQ(row.lines.size(), 3u);
  EXPECT_EQ(row.lines[0], "Dateien: 1 von 2 fertig   ·   Aktuelle Datei: b.bin");
  EXPECT_EQ(row.lines[1], "Übertragen: 3,0 MB von 4,0 MB (75 %)   ·   Verbleibend: 1,0 MB");
  // The oldest sample within 3 s is the creation (0 bytes, 2 s back): 1.5 MiB/s.
  EXPECT_EQ(row.lines[2],
            "Geschwindigkeit: 1,5 MB/s   ·   Restzeit: etwa 0 s   ·   Dauer bisher: 2 s");
  EXPECT_EQ(row.status, "Läuft");
  EXPECT_EQ(row.status_kind, 0);
}

TEST(FileTransferList, TheSpeedFallsToZeroWhenNoSampleIsRecent) {
  Rig rig;
  rig.list.begin_file_transfer_entry(1, 1, FileDirection::kToPeer, "/src", {{"f", 10 * kMiB}});
  rig.clock.advance(200ms);
  rig.list.update_file_transfer_progress(1, 1, 0, kMiB);
  rig.clock.advance(200ms);
  rig.list.update_file_transfer_progress(1, 1, 0, kMiB);
  rig.clock.advance(5s);
  auto row = rig.list.file_transfer_view_rows().at(0);
  EXPECT_EQ(row.lines[2],
            "Geschwindigkeit: 0,0 MB/s   ·   Restzeit: unbekannt   ·   Dauer bisher: 5 s");
  EXPECT_EQ(row.location, "Quelle auf diesem Rechner: /src");
  EXPECT_EQ(rig.list.entries().at(0).samples.size(), 3u);
  // The next report drops the old samples but keeps two.
  rig.list.update_file_transfer_progress(1, 1, 0, 1);
  EXPECT_EQ(rig.list.entries().at(0).samples.size(), 2u);
}

TEST(FileTransferList, EndsReplacementsAndTheLimit) {
  Rig rig;
  // A job with no bytes: 100 % and no remaining time.
  rig.list.begin_file_transfer_entry(1, 1, FileDirection::kFromPeer, "/d", {{"", 0}});
  auto row = rig.list.file_transfer_view_rows().at(0);
  EXPECT_EQ(row.percent, 100u);
  EXPECT_NE(row.lines[1].find("(100 %)"), std::string::npos);
  EXPECT_NE(row.lines[2].find("Restzeit: unbekannt"), std::string::npos);
  EXPECT_EQ(row.lines[0], "Dateien: 0 von 1 fertig");  // an empty name is not shown

  // A file number past the list shows the whole total as done.
  rig.list.begin_file_transfer_entry(1, 2, FileDirection::kFromPeer, "/d", {{"a", 10}, {"b", 20}});
  rig.list.update_file_transfer_progress(1, 2, 9, 5);
  EXPECT_NE(rig.list.file_transfer_view_rows().at(1).lines[1].find("(100 %)"), std::string::npos);

  // Completed at file 3 of 5: all five and the full total.
  rig.list.begin_file_transfer_entry(
      1, 3, FileDirection::kFromPeer, "/d",
      {{"1", kMiB}, {"2", kMiB}, {"3", kMiB}, {"4", kMiB}, {"5", kMiB}});
  rig.list.update_file_transfer_progress(1, 3, 2, 100);
  rig.clock.advance(2s);
  rig.list.finish_file_transfer_entry(1, 3, {});
  row = rig.list.file_transfer_view_rows().at(2);
  EXPECT_FALSE(row.active);
  ASSERT_EQ(row.lines.size(), 2u);
  EXPECT_EQ(row.lines[0], "Dateien: 5 von 5");
  EXPECT_EQ(row.lines[1],
            "Übertragen: 5,0 MB von 5,0 MB (100 %) in 2 s   ·   Durchschnitt: 2,5 MB/s");
  EXPECT_EQ(row.status, "Abgeschlossen");
  EXPECT_EQ(row.status_kind, 1);

  // A report for a finished job, or ids without an entry, changes nothing.
  const auto revision = rig.signals.revisions().file_transfers.load();
  rig.list.update_file_transfer_progress(1, 3, 0, 1);
  rig.list.finish_file_transfer_entry(1, 3, {FileTransferOutcome::Kind::kFailed, "x"});
  rig.list.update_file_transfer_progress(9, 9, 0, 1);
  EXPECT_EQ(rig.signals.revisions().file_transfers.load(), revision);

  // A new job with the ids of an active entry replaces it; with a finished one's, it is added.
  rig.list.begin_file_transfer_entry(1, 2, FileDirection::kToPeer, "/new", {});
  rig.list.begin_file_transfer_entry(1, 3, FileDirection::kToPeer, "/newer", {});
  auto entries = rig.list.entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].id, 1u);
  EXPECT_EQ(entries[1].id, 3u);
  EXPECT_EQ(entries[2].path, "/new");
  EXPECT_EQ(entries[3].id, 5u);

  // The close ends every active entry of the connection, once.
  rig.list.close_connection(1, rig.clock.now());
  for (const auto& r : rig.list.file_transfer_view_rows()) {
    EXPECT_FALSE(r.active);
    EXPECT_EQ(r.status_kind, r.status == "Abgeschlossen" ? 1 : 2);
  }
  EXPECT_EQ(rig.list.file_transfer_view_rows().at(0).status, "Verbindung getrennt");

  for (int i = 0; i < 200; ++i) {
    rig.list.begin_file_transfer_entry(2, i, FileDirection::kToPeer, "/p", {});
  }
  entries = rig.list.entries();
  ASSERT_EQ(entries.size(), kFileTransferLimit);
  EXPECT_EQ(entries.front().id, 6u);
  EXPECT_EQ(entries.back().id, 205u);
}

// The peer names the sizes of the files it sends: sums that pass 64 bits stay at the top, as the
// total does, instead of wrapping to a few bytes done.
TEST(FileTransferList, SizesBeyondSixtyFourBitsNeverWrapTheBytesDone) {
  struct Case {
    const char* what;
    std::uint64_t first_size;
    std::int32_t file;
  };
  for (const Case& c : {Case{"the files before the current one pass 64 bits", UINT64_MAX - 3, 2},
                        Case{"the current file takes the sum past 64 bits", UINT64_MAX - 3, 1}}) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.list.begin_file_transfer_entry(1, 1, FileDirection::kFromPeer, "/in",
                                       {{"a", c.first_size}, {"b", 10}, {"c", 10}});
    rig.list.update_file_transfer_progress(1, 1, c.file, 5);
    EXPECT_EQ(rig.list.entries().at(0).total_size, UINT64_MAX);
    const auto row = rig.list.file_transfer_view_rows().at(0);
    EXPECT_EQ(row.percent, 100u);
    EXPECT_EQ(row.lines[1],
              "Übertragen: 17592186044416,0 MB von 17592186044416,0 MB (100 %)   ·   "
              "Verbleibend: 0,0 MB");
  }
}

TEST(FileTransferList, FailedAndCancelledStatus) {
  Rig rig;
  rig.list.begin_file_transfer_entry(1, 1, FileDirection::kToPeer, "/a", {{"f", 1}});
  rig.list.begin_file_transfer_entry(1, 2, FileDirection::kToPeer, "/a", {{"f", 1}});
  rig.list.finish_file_transfer_entry(1, 1, {FileTransferOutcome::Kind::kFailed, "Platte voll"});
  rig.list.finish_file_transfer_entry(1, 2, {FileTransferOutcome::Kind::kCancelled, {}});
  auto rows = rig.list.file_transfer_view_rows();
  EXPECT_EQ(rows[0].status, "Fehler: Platte voll");
  EXPECT_EQ(rows[1].status, "Abgebrochen");
  EXPECT_EQ(rows[1].status_kind, 2);
  EXPECT_EQ(rows[0].lines[0], "Dateien: 0 von 1");
}

}  // namespace
}  // namespace libquorvane::internal_relay
