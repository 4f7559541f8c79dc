#pragma once

// Commands a peer runs on this computer without a terminal: each start is checked, runs on a
// thread of its own with its output streamed back to the peer (bounded per stream), and ends
// with exactly one ProcessExited, refused or not. Only a terminal connection whose shell already
// runs with this program's account may start one; the command is an argument vector (a shell's
// "-c" text is the shell's business), the child holds only /dev/null and two pipes and leads a
// process group of its own, so a cancel or the time limit kills everything it started.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/message.pb.h"
#include "src/internal_relay/host_views/activity_log.h"
#include "src/internal_relay/host_views/process_view.h"
#include "src/server/interfaces/session_services.h"

namespace libquorvane::internal_relay {

inline constexpr std::size_t kRunsPerConnection = 8;
inline constexpr std::size_t kCommandUtf16Limit = 10'000;
inline constexpr std::uint32_t kOutputLimitCap = 1'048'576;
inline constexpr std::uint32_t kTimeLimitCap = 86'400;
// Output pieces at least this long are offered for compression.
inline constexpr std::size_t kCompressFrom = 513;
inline constexpr std::size_t kReadChunk = 32'768;

inline constexpr std::string_view kNotATerminalText =
    "Ein Befehl ohne Terminal lässt sich nur über eine Terminalverbindung starten, deren Shell "
    "mit dem Konto der Pelvantor läuft.";
inline constexpr std::string_view kEmptyCommandText = "Der Befehl ist leer.";
inline constexpr std::string_view kLongCommandText =
    "Der Befehl ist länger als 10.000 Zeichen. Legen Sie ihn als Skriptdatei ab und starten Sie "
    "diese.";
inline constexpr std::string_view kEightRunsText =
    "Über diese Verbindung laufen bereits acht Befehle ohne Terminal. Warten Sie auf das Ende "
    "eines Befehls oder brechen Sie einen ab.";
inline constexpr std::string_view kCancelledText = "Der Befehl wurde abgebrochen.";

// 1 … 86,400 seconds (0 counts as 1).
std::uint32_t effective_time_limit(std::uint32_t seconds);
// At most 1 MiB per stream.
std::uint32_t effective_output_limit(std::uint32_t bytes);
// UTF-16 code units of UTF-8 text (characters beyond the Basic Multilingual Plane count twice).
std::size_t utf16_length(std::string_view text);

// Why a start is refused before anything runs (the checks that need no registry), or none.
std::optional<std::string> start_refusal(const server::interfaces::ProcessRunOrigin& origin,
                                         const vqz::ProcessStart& start);

// A pipe's bytes as UTF-8 text: a character cut by a chunk's end waits for the next chunk; once
// a broken sequence was met, every chunk from then on is converted with U+FFFD on its own.
class Utf8StreamDecoder {
 public:
  std::string feed(std::string_view bytes);
  // What is left at the end of the stream.
  std::string flush();

 private:
  std::string pending_;
  bool lossy_ = false;
};

// What a run's two readers share: the peer's queue, the per-stream limit and counters.
class OutputSink {
 public:
  OutputSink(std::shared_ptr<server::service::MessageSender> outbound, std::uint64_t run_id,
             std::uint32_t limit)
      : outbound_(std::move(outbound)), run_id_(run_id), limit_(limit) {}
  // Stream 0 standard output, 1 standard error.
  void forward(int stream, std::string_view text);
  struct Totals {
    std::uint64_t sent[2] = {0, 0};
    std::uint64_t dropped[2] = {0, 0};
    // Every byte the stream brought, sent or not.
    std::uint64_t produced[2] = {0, 0};
  };
  // Later output is discarded.
  Totals close();

 private:
  std::mutex mutex_;
  std::shared_ptr<server::service::MessageSender> outbound_;
  std::uint64_t run_id_;
  std::uint64_t limit_;
  Totals totals_;
  bool open_ = true;
};

// Sends one ProcessResponse; false when the connection's queue has closed.
bool send_process_response(server::service::MessageSender& outbound, vqz::ProcessResponse response);

struct ProcessRunsDeps {
  // The shell of a command that is not direct; the terminals' default when empty.
  std::function<std::string()> shell;
  // The working directory when the peer names none; the home directory when empty.
  std::function<std::string()> default_dir;
  // How long the readers may still read once the command ended.
  std::chrono::milliseconds output_grace{2000};
};

class ProcessRuns final : public server::interfaces::ProcessRunner {
 public:
  ProcessRuns(ProcessView& view, const ActivityLog& names, ProcessRunsDeps deps = {});
  // Waits for the runs' threads (they hold the view and the names).
  ~ProcessRuns() override;

  void process_request(const server::interfaces::ProcessRunOrigin& origin,
                       const vqz::ProcessRequest& request) override;
  void end_runs_of(std::int32_t conn_id) override;

  // Runs whose thread has not finished.
  std::size_t running() const;
  // Waits until no run is left or `timeout` has passed; true when none is left.
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  struct Record {
    std::int32_t conn_id = 0;
    std::uint64_t run_id = 0;
    std::shared_ptr<std::atomic<bool>> cancel;
  };
  struct Run;

  void start(const server::interfaces::ProcessRunOrigin& origin, const vqz::ProcessStart& start);
  void run(Run run);
  void remove_record(std::int32_t conn_id, std::uint64_t run_id,
                     const std::shared_ptr<std::atomic<bool>>& cancel);

  ProcessView& view_;
  const ActivityLog& names_;
  ProcessRunsDeps deps_;
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  std::vector<Record> records_;
  std::size_t threads_ = 0;
};

// The home directory for runs without a working directory: HOME, else the password database's
// (never "/root" for another user), else the current directory, else TMPDIR or "/tmp"; only an
// existing directory counts.
std::string default_run_directory();

}  // namespace libquorvane::internal_relay
