#include "src/internal_relay/host_views/process_runs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "libs/vqz_common/compress/compress.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace libquorvane::internal_relay {
namespace {

using namespace std::chrono_literals;
namespace interfaces = server::interfaces;

// The peer's side of the outgoing queue: every response, in order.
class RecordingSender final : public server::service::MessageSender {
 public:
  bool try_send(server::service::QueuedMessage item) override {
    std::lock_guard lock(mutex_);
    if (closed) return false;
    responses_.push_back(item.message->process_response());
    return true;
  }
  std::vector<vqz::ProcessResponse> responses() {
    std::lock_guard lock(mutex_);
    return responses_;
  }
  std::vector<vqz::ProcessExited> exits() {
    std::vector<vqz::ProcessExited> out;
    for (const auto& r : responses())
      if (r.has_exited()) out.push_back(r.exited());
    return out;
  }
  // The text of one stream of one run, decompressed.
  std::string output(std::uint64_t id, bool is_stderr) {
    std::string out;
    for (const auto& r : responses()) {
      if (!r.has_output() || r.output().id != id || r.output().is_stderr != is_stderr) continue;
      const auto& o = r.output();
      const auto bytes = o.data.span();
      if (o.compressed) {
        const auto plain = vqz_common::compress::decompress(bytes);
        out.append(plain.begin(), plain.end());
      } else {
        out.append(bytes.begin(), bytes.end());
      }
    }
    return out;
  }
  bool closed = false;

 private:
  std::mutex mutex_;
  std::vector<vqz::ProcessResponse> responses_;
};

struct Rig {
  ChangeSignals signals;
  interfaces::AgentActivity names;
  ActivityLog log{signals, names};
  ProcessView view{signals};
  ProcessRuns runs{view, log, [] {
                     ProcessRunsDeps deps;
                     deps.shell = [] { return std::string("/bin/sh"); };
                     return deps;
                   }()};
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();

  interfaces::ProcessRunOrigin origin(std::int32_t conn = 1) { return {conn, sender, true, true}; }
  void start(vqz::ProcessStart s, std::int32_t conn = 1) {
    vqz::ProcessRequest request;
    request.set_start(std::move(s));
    runs.process_request(origin(conn), request);
  }
  void cancel(std::uint64_t id, std::int32_t conn = 1) {
    vqz::ProcessRequest request;
    request.set_cancel(id);
    runs.process_request(origin(conn), request);
  }
  std::optional<vqz::ProcessExited> exit_of(std::uint64_t id) {
    for (const auto& e : sender->exits())
      if (e.id == id) return e;
    return std::nullopt;
  }
  // Runs one command to its end (other runs may go on).
  vqz::ProcessExited run(vqz::ProcessStart s, std::int32_t conn = 1) {
    const std::uint64_t id = s.id;
    start(std::move(s), conn);
    for (int i = 0; i < 6000; ++i) {
      if (auto e = exit_of(id)) return *e;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no exit for " << id;
    return {};
  }
};

vqz::ProcessStart shell(std::uint64_t id, std::string command) {
  vqz::ProcessStart s;
  s.id = id;
  s.command = std::move(command);
  s.time_limit_seconds = 60;
  s.max_output_bytes = 1'000'000;
  return s;
}

TEST(ProcessRunLimits, ClampedAndCounted) {
  EXPECT_EQ(effective_time_limit(0), 1u);
  EXPECT_EQ(effective_time_limit(100'000), 86'400u);
  EXPECT_EQ(effective_time_limit(30), 30u);
  EXPECT_EQ(effective_output_limit(0), 0u);
  EXPECT_EQ(effective_output_limit(5'000'000), 1'048'576u);
  EXPECT_EQ(utf16_length("aä€"), 3u);
  EXPECT_EQ(utf16_length("😀"), 2u);
  EXPECT_EQ(utf16_length("\xff\xfe"), 2u);
}

TEST(Utf8StreamDecoder, KeepsACutCharacterAndTurnsLossyAfterABrokenOne) {
  Utf8StreamDecoder d;
  EXPECT_EQ(d.feed("a\xe2\x82"), "a");
  EXPECT_EQ(d.feed("\xac"
                   "b"),
            "€b");
  EXPECT_EQ(d.feed("\xf0\x9f"), "");
  EXPECT_EQ(d.flush(), "\xef\xbf\xbd");  // cut off by the end of the stream

  Utf8StreamDecoder broken;
  EXPECT_EQ(broken.feed("x\xff"
                        "y"),
            "x\xef\xbf\xbdy");
  // From now on each chunk on its own: a character split across chunks is lost.
  EXPECT_EQ(broken.feed("\xe2\x82"), "\xef\xbf\xbd");
  EXPECT_EQ(broken.feed("\xac"), "\xef\xbf\xbd");
  EXPECT_EQ(broken.flush(), "");
}

TEST(OutputSink, LimitsCompressionAndCharacterBoundaries) {
  auto sender = std::make_shared<RecordingSender>();
  {
    OutputSink nothing(sender, 1, 0);
    nothing.forward(0, "abc");
    const auto totals = nothing.close();
    EXPECT_EQ(totals.dropped[0], 3u);
    EXPECT_EQ(totals.produced[0], 3u);
    EXPECT_TRUE(sender->responses().empty());
  }
  OutputSink sink(sender, 2, 1000);
  sink.forward(0, std::string(512, 'a'));
  sink.forward(1, std::string(600, 'b'));
  auto responses = sender->responses();
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_FALSE(responses[0].output().compressed);
  EXPECT_EQ(responses[0].output().data.size(), 512u);
  EXPECT_TRUE(responses[1].output().compressed);
  EXPECT_TRUE(responses[1].output().is_stderr);
  EXPECT_LT(responses[1].output().data.size(), 600u);
  EXPECT_EQ(sender->output(2, true), std::string(600, 'b'));

  // 488 bytes of room: the cut falls inside "€" and moves back before it.
  std::string text = std::string(487, 'c') + "€";
  sink.forward(0, text);
  sink.forward(0, "more");
  const auto totals = sink.close();
  EXPECT_EQ(sender->output(2, false), std::string(512, 'a') + std::string(487, 'c'));
  EXPECT_EQ(totals.sent[0], 1000u);
  EXPECT_EQ(totals.dropped[0], 3u + 4u);
  EXPECT_EQ(totals.produced[0], 512u + 490u + 4u);
  sink.forward(1, "late");  // after the close
  EXPECT_EQ(sender->responses().size(), 3u);
}

TEST(ProcessRuns, RefusalsCarryTheirTextsAndStartNothing) {
  Rig rig;
  const std::string emoji_command = "true #" + [] {
    std::string s;
    for (int i = 0; i < 4997; ++i) s += "😀";
    return s;
  }();  // 6 + 9,994 = 10,000 UTF-16 units
  struct Case {
    const char* name;
    bool terminal, own;
    vqz::ProcessStart start;
    std::string error;
  };
  auto with_cwd = [](vqz::ProcessStart s, std::string cwd) {
    s.cwd = std::move(cwd);
    return s;
  };
  const Case cases[] = {
      {"not a terminal", false, true, shell(1, "true"), std::string(kNotATerminalText)},
      {"another account's shell", true, false, shell(2, "true"), std::string(kNotATerminalText)},
      {"blank", true, true, shell(3, " \t\n "), "Der Befehl ist leer."},
      {"10,001 units", true, true, shell(4, "true" + std::string(9997, ' ')),
       std::string(kLongCommandText)},
      {"10,001 units with surrogate pairs", true, true, shell(5, emoji_command + " "),
       std::string(kLongCommandText)},
      {"missing folder", true, true, with_cwd(shell(6, "true"), "/nonexistent/folder"),
       "Das Arbeitsverzeichnis „/nonexistent/folder“ gibt es nicht."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vqz::ProcessRequest request;
    request.set_start(c.start);
    rig.runs.process_request({1, rig.sender, c.terminal, c.own}, request);
    EXPECT_EQ(rig.runs.running(), 0u);
    const auto exits = rig.sender->exits();
    ASSERT_FALSE(exits.empty());
    vqz::ProcessExited want;
    want.id = c.start.id;
    want.error = c.error;
    EXPECT_EQ(exits.back(), want);
  }
  EXPECT_TRUE(rig.view.entries().empty());
  // Without a queue, or without either alternative, nothing happens at all.
  vqz::ProcessRequest request;
  rig.runs.process_request(rig.origin(), request);
  request.set_start(shell(7, "true"));
  rig.runs.process_request({1, nullptr, true, true}, request);
  EXPECT_EQ(rig.sender->exits().size(), 6u);

  // Exactly 10,000 units run.
  EXPECT_EQ(rig.run(shell(8, "true" + std::string(9996, ' '))).error, "");
  const auto exited = rig.run(shell(9, emoji_command));
  EXPECT_EQ(exited.error, "");
  EXPECT_TRUE(exited.has_exit_code);
}

TEST(ProcessRuns, ARunStreamsItsOutputAndEndsOnceWithItsExitCode) {
  Rig rig;
  rig.names.register_peer_name(1, "Agent");
  const auto dir = std::filesystem::temp_directory_path().string();
  auto s = shell(1, "printf 'out\\n'; printf 'err' >&2; pwd; exit 3");
  s.cwd = dir;
  const auto exited = rig.run(s);
  EXPECT_TRUE(exited.has_exit_code);
  EXPECT_EQ(exited.exit_code, 3);
  EXPECT_EQ(exited.error, "");
  EXPECT_FALSE(exited.timed_out);
  EXPECT_FALSE(exited.output_open);
  EXPECT_EQ(rig.sender->output(1, false),
            "out\n" + std::filesystem::canonical(dir).string() + "\n");
  EXPECT_EQ(rig.sender->output(1, true), "err");
  // The exit is the last response.
  EXPECT_TRUE(rig.sender->responses().back().has_exited());

  auto rows = rig.view.process_view_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].peer_name, "Agent");
  EXPECT_EQ(rows[0].lines.at(0), "Arbeitsverzeichnis: " + dir);
  EXPECT_TRUE(rows[0].lines.at(1).starts_with("Ergebnis: Exitcode 3 nach "));
  EXPECT_TRUE(rows[0].failed);
  const std::string dir_bytes = std::to_string(std::filesystem::canonical(dir).string().size() + 5);
  EXPECT_EQ(rows[0].lines.at(2),
            "Ausgabe: " + dir_bytes + " Bytes Standardausgabe, 3 Bytes Fehlerausgabe");
}

TEST(ProcessRuns, WithoutAFolderTheCommandRunsInTheHomeFolder) {
  test_support::TempDir home;
  test_support::ScopedEnv env({{"HOME", home.path().string()}}, {});
  Rig rig;
  EXPECT_EQ(rig.run(shell(1, "pwd -P")).exit_code, 0);
  EXPECT_EQ(rig.sender->output(1, false), std::filesystem::canonical(home.path()).string() + "\n");
  EXPECT_EQ(rig.view.entries().at(0).working_dir, "");
}

TEST(ProcessRuns, ArgumentVectorsReachTheProgramAsGiven) {
  Rig rig;
  vqz::ProcessStart s = shell(1, "printf");
  s.direct = true;
  s.args = {"%s|", "a b", "$HOME", ";", "c"};
  const auto exited = rig.run(s);
  EXPECT_EQ(exited.exit_code, 0);
  EXPECT_EQ(rig.sender->output(1, false), "a b|$HOME|;|c|");
  EXPECT_EQ(rig.view.entries().at(0).command, "printf %s| a b $HOME ; c");

  vqz::ProcessStart missing = shell(2, "/nonexistent/program");
  missing.direct = true;
  const auto failed = rig.run(missing);
  EXPECT_TRUE(failed.error.starts_with("Der Prozess konnte nicht gestartet werden: "));
  EXPECT_FALSE(failed.has_exit_code);
  EXPECT_EQ(rig.view.entries().at(1).state, ProcessViewState::kNotStarted);
}

// The process view shows the command whole: a NUL byte would run only the part before it.
TEST(ProcessRuns, ACommandWithANulByteIsAStartFailure) {
  using namespace std::string_literals;
  Rig rig;
  const auto cut = rig.run(shell(1, "echo ran\0; echo hidden"s));
  EXPECT_TRUE(cut.error.starts_with("Der Prozess konnte nicht gestartet werden: ")) << cut.error;
  EXPECT_FALSE(cut.has_exit_code);
  EXPECT_EQ(rig.sender->output(1, false), "");

  vqz::ProcessStart direct = shell(2, "printf");
  direct.direct = true;
  direct.args = {"%s", "a\0b"s};
  EXPECT_FALSE(rig.run(direct).has_exit_code);
  EXPECT_EQ(rig.sender->output(2, false), "");
  EXPECT_EQ(rig.view.entries().at(1).state, ProcessViewState::kNotStarted);
}

// A program named by a relative path is the one in the folder the command runs in (the one it
// names, or the home folder), not one beside the server: that is where the child starts it.
TEST(ProcessRuns, ARelativeProgramIsFoundInTheCommandsFolder) {
  test_support::TempDir home;
  test_support::ScopedEnv env({{"HOME", home.path().string()}}, {});
  test_support::TempDir folder;
  for (const auto& dir : {home.path(), folder.path()}) {
    std::filesystem::create_directory(dir / "bin");
    const auto tool = dir / "bin" / "tool";
    std::ofstream(tool) << "#!/bin/sh\necho \"$(pwd -P) $1\"\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  }
  ASSERT_FALSE(std::filesystem::exists("bin/tool"));
  Rig rig;
  vqz::ProcessStart named = shell(1, "bin/tool");
  named.direct = true;
  named.args = {"named"};
  named.cwd = folder.path().string();
  vqz::ProcessStart in_home = shell(2, "./bin/tool");
  in_home.direct = true;
  in_home.args = {"home"};
  for (const auto& [start, dir] :
       {std::pair(named, folder.path()), std::pair(in_home, home.path())}) {
    const auto exited = rig.run(start);
    EXPECT_EQ(exited.error, "") << start.command;
    EXPECT_EQ(exited.exit_code, 0) << start.command;
    EXPECT_EQ(rig.sender->output(start.id, false),
              std::filesystem::canonical(dir).string() + " " + start.args[0] + "\n");
  }
}

// The child holds its three streams only, even where the server left a descriptor inheritable.
TEST(ProcessRuns, TheChildHoldsNoDescriptorOfTheServer) {
  Rig rig;
  const int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  ASSERT_EQ(::dup2(leak, 100), 100);
  vqz::ProcessStart s = shell(1, "/bin/ls");
  s.direct = true;
  s.args = {"/proc/self/fd"};
  const auto exited = rig.run(s);
  ::close(100);
  ::close(leak);
  EXPECT_EQ(exited.exit_code, 0);
  // 3 is the listing's own descriptor of the folder.
  EXPECT_EQ(rig.sender->output(1, false), "0\n1\n2\n3\n");
}

TEST(ProcessRuns, OutputLimitsCountWhatIsNotSent) {
  Rig rig;
  auto none = shell(1, "head -c 5000 /dev/zero; head -c 7 /dev/zero >&2");
  none.max_output_bytes = 0;
  auto exited = rig.run(none);
  EXPECT_EQ(exited.stdout_dropped_bytes, 5000u);
  EXPECT_EQ(exited.stderr_dropped_bytes, 7u);
  EXPECT_EQ(rig.sender->responses().size(), 1u);  // only the exit

  auto capped = shell(2, "head -c 2000000 /dev/zero");
  capped.max_output_bytes = 5'000'000;
  exited = rig.run(capped);
  EXPECT_EQ(rig.sender->output(2, false).size(), 1'048'576u);
  EXPECT_EQ(exited.stdout_dropped_bytes, 2'000'000u - 1'048'576u);
  EXPECT_EQ(exited.exit_code, 0);
}

TEST(ProcessRuns, TheTimeLimitKillsTheWholeGroup) {
  Rig rig;
  auto s = shell(1, "sleep 30 & sleep 30; echo never");
  s.time_limit_seconds = 0;
  const auto exited = rig.run(s);
  EXPECT_TRUE(exited.timed_out);
  EXPECT_FALSE(exited.has_exit_code);
  EXPECT_EQ(exited.signal, 9);
  EXPECT_EQ(exited.error, "Die Zeitgrenze von 1 Sekunden hat den Befehl beendet.");
  EXPECT_GE(exited.duration_ms, 1000u);
  // The background sleep died with the group, so the pipes closed at once.
  EXPECT_FALSE(exited.output_open);
  EXPECT_EQ(rig.sender->output(1, false), "");
}

TEST(ProcessRuns, ANinthStartIsRefusedAndCancelsEndTheRuns) {
  Rig rig;
  for (std::uint64_t id = 1; id <= 8; ++id) rig.start(shell(id, "sleep 30"));
  rig.start(shell(9, "true"));
  auto exits = rig.sender->exits();
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].id, 9u);
  EXPECT_EQ(exits[0].error, kEightRunsText);
  // Another connection is not affected, and cannot cancel this one's runs.
  EXPECT_EQ(rig.run(shell(10, "true"), 2).error, "");
  for (std::uint64_t id = 1; id <= 8; ++id) rig.cancel(id, 2);
  rig.cancel(12345);  // no such run
  EXPECT_EQ(rig.run(shell(11, "exit 0")).error, kEightRunsText);
  std::this_thread::sleep_for(200ms);
  for (std::uint64_t id = 1; id <= 8; ++id) EXPECT_FALSE(rig.exit_of(id)) << id;
  for (std::uint64_t id = 1; id <= 8; ++id) rig.cancel(id);
  ASSERT_TRUE(rig.runs.wait_idle(60s));
  exits = rig.sender->exits();
  std::map<std::uint64_t, int> per_id;
  for (const auto& e : exits) ++per_id[e.id];
  EXPECT_EQ(per_id.size(), 11u);
  for (const auto& [id, n] : per_id) EXPECT_EQ(n, 1) << id;  // one exit per start
  for (const auto& e : exits) {
    if (e.id > 8) continue;
    EXPECT_EQ(e.error, "Der Befehl wurde abgebrochen.");
    EXPECT_FALSE(e.has_exit_code);
    EXPECT_FALSE(e.timed_out);
  }
}

// The end of a connection cancels its runs, and only its own.
TEST(ProcessRuns, AConnectionsEndCancelsItsRuns) {
  Rig rig;
  rig.start(shell(1, "sleep 30"), 1);
  rig.start(shell(2, "sleep 30"), 2);
  rig.runs.end_runs_of(1);
  for (int i = 0; i < 6000 && !rig.exit_of(1); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(rig.exit_of(1));
  EXPECT_EQ(rig.exit_of(1)->error, kCancelledText);
  EXPECT_FALSE(rig.exit_of(2));
  rig.cancel(2, 2);
  ASSERT_TRUE(rig.runs.wait_idle(60s));
  EXPECT_EQ(rig.exit_of(2)->error, kCancelledText);
}

TEST(ProcessRuns, ABackgroundChildHoldingThePipeEndsTheRunAfterTheGrace) {
  Rig rig;
  const auto exited = rig.run(shell(1, "sleep 4 & echo started"));
  EXPECT_TRUE(exited.has_exit_code);
  EXPECT_EQ(exited.exit_code, 0);
  EXPECT_TRUE(exited.output_open);
  EXPECT_GE(exited.duration_ms, 2000u);
  EXPECT_EQ(rig.sender->output(1, false), "started\n");
}

// Starts and cancels from several connections at once: every start gets exactly one exit, and
// none outlives the registry's limit of eight per connection.
TEST(ProcessRuns, ConcurrentStartsAndCancelsEndOnceEach) {
  Rig rig;
  constexpr int kConnections = 4, kEach = 40;
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&rig, c] {
      for (int i = 0; i < kEach; ++i) {
        const std::uint64_t id = static_cast<std::uint64_t>(c) * 1000 + i;
        vqz::ProcessStart s = shell(id, i % 3 == 0 ? "sleep 5" : "/bin/true");
        s.direct = i % 3 != 0;
        rig.start(s, c);
        if (i % 3 == 0) rig.cancel(id, c);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(rig.runs.wait_idle(120s));
  std::map<std::uint64_t, int> per_id;
  for (const auto& e : rig.sender->exits()) {
    ++per_id[e.id];
    if (e.id % 1000 % 3 == 0 && e.error != kEightRunsText) {
      EXPECT_EQ(e.error, "Der Befehl wurde abgebrochen.");
    }
  }
  EXPECT_EQ(per_id.size(), std::size_t{kConnections} * kEach);
  for (const auto& [id, n] : per_id) EXPECT_EQ(n, 1) << id;
}

}  // namespace
}  // namespace libquorvane::internal_relay
