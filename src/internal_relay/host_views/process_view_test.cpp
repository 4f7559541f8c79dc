#include "src/internal_relay/host_views/process_view.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace libquorvane::internal_relay {
namespace {

using namespace std::chrono_literals;

TEST(ProcessViewFormats, ThousandsAndDurations) {
  EXPECT_EQ(format_thousands(1'234'567), "1.234.567");
  EXPECT_EQ(format_thousands(0), "0");
  EXPECT_EQ(format_thousands(999), "999");
  EXPECT_EQ(format_thousands(1000), "1.000");
  EXPECT_EQ(format_thousands(UINT64_MAX), "18.446.744.073.709.551.615");
  EXPECT_EQ(format_run_duration(3'456), "3,4 s");
  EXPECT_EQ(format_run_duration(59'999), "59,9 s");
  EXPECT_EQ(format_run_duration(61'000), "1 min 1 s");
  EXPECT_EQ(format_run_duration(3'723'000), "1 h 2 min 3 s");
}

TEST(ProcessViewFormats, CleaningReplacesControlsAndCutsAt500Characters) {
  EXPECT_EQ(clean_display_text("ls\n-l\t\x7f", 500), "ls -l  ");
  EXPECT_EQ(clean_display_text("a\xc2\x85"
                               "b",
                               500),
            "a b");  // U+0085 is a C1 control
  EXPECT_EQ(clean_display_text("\xff", 500), "\xef\xbf\xbd");
  const std::string long_text(600, 'x');
  EXPECT_EQ(clean_display_text(long_text, 500), std::string(500, 'x'));
  std::string umlauts;
  for (int i = 0; i < 600; ++i) umlauts += "ä";
  EXPECT_EQ(clean_display_text(umlauts, 500).size(), 1000u);  // 500 characters, 2 bytes each
}

ProcessViewResult finished(std::uint64_t ms,
                           std::optional<std::pair<std::uint64_t, std::uint64_t>> totals,
                           std::optional<std::int32_t> exit_code) {
  ProcessViewResult r;
  r.state = ProcessViewState::kFinished;
  r.duration_ms = ms;
  r.output_totals = totals;
  r.has_exit_code = exit_code.has_value();
  r.exit_code = exit_code.value_or(0);
  return r;
}

struct Rig {
  Rig() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  base::FakeClock clock{std::chrono::system_clock::time_point(3723s)};
  ChangeSignals signals;
  ProcessView view{signals, clock};
};

TEST(ProcessView, RowsSayHowEachRunEnded) {
  Rig rig;
  const auto running = rig.view.add_process_view_entry("Agent", "sleep 5", "/tmp");
  const auto ok = rig.view.add_process_view_entry("", "true", "");
  const auto signalled = rig.view.add_process_view_entry("", "kill -9 $$", "");
  const auto failed = rig.view.add_process_view_entry("", "nope", "");
  const auto exit1 = rig.view.add_process_view_entry("", "false", "");
  rig.view.complete_process_view_entry(ok, finished(3'456, std::pair(1'234'567, 0), 0));
  rig.view.complete_process_view_entry(signalled, finished(61'000, std::pair(0, 0), std::nullopt));
  ProcessViewResult not_started;
  not_started.state = ProcessViewState::kNotStarted;
  not_started.error = "Der Prozess konnte nicht";
  rig.view.complete_process_view_entry(failed, not_started);
  rig.view.complete_process_view_entry(exit1, finished(3'723'000, std::nullopt, 1));
  (void)running;
  auto rows = rig.view.process_view_rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].header, "01:02:03   ·   Prozess   ·   Agent");
  EXPECT_EQ(rows[0].lines, (std::vector<std::string>{"Arbeitsverzeichnis: /tmp", "Status: läuft"}));
  EXPECT_TRUE(rows[0].running);
  EXPECT_FALSE(rows[0].failed);

  EXPECT_EQ(rows[1].header, "01:02:03   ·   Prozess");
  EXPECT_EQ(rows[1].lines, (std::vector<std::string>{
                               "Ergebnis: Exitcode 0 nach 3,4 s",
                               "Ausgabe: 1.234.567 Bytes Standardausgabe, 0 Bytes Fehlerausgabe"}));
  EXPECT_FALSE(rows[1].failed);

  EXPECT_EQ(rows[2].lines.at(0), "Ergebnis: ohne Exitcode nach 1 min 1 s");
  EXPECT_TRUE(rows[2].failed);  // no exit code, even without an error text

  EXPECT_EQ(rows[3].lines, (std::vector<std::string>{"Fehler: Der Prozess konnte nicht"}));
  EXPECT_TRUE(rows[3].failed);

  EXPECT_EQ(rows[4].lines.at(0), "Ergebnis: Exitcode 1 nach 1 h 2 min 3 s");
  EXPECT_TRUE(rows[4].failed);
  EXPECT_EQ(rig.signals.marker().kind, ActivityChangeKind::kProcess);
  EXPECT_EQ(rig.signals.revisions().processes.load(), 9u);
}

TEST(ProcessView, The501stRunEvictsTheOldestEvenWhileItRuns) {
  Rig rig;
  const auto first = rig.view.add_process_view_entry("", "a\nb", "");
  EXPECT_EQ(rig.view.entries().at(0).command, "a b");
  for (int i = 0; i < 500; ++i) rig.view.add_process_view_entry("", std::string(600, 'c'), "");
  auto entries = rig.view.entries();
  ASSERT_EQ(entries.size(), kProcessViewLimit);
  EXPECT_EQ(entries.front().id, 2u);
  EXPECT_EQ(entries.back().id, 501u);
  EXPECT_EQ(entries.back().command.size(), 500u);
  const auto revision = rig.signals.revisions().processes.load();
  rig.view.complete_process_view_entry(first, finished(1, std::nullopt, 0));
  EXPECT_EQ(rig.signals.revisions().processes.load(), revision);
}

}  // namespace
}  // namespace libquorvane::internal_relay
