#pragma once

// A stand-in for the connection-manager window process, run as a program of its own
// ("fake-cm"): it serves the "_cm" channel (or a given socket path) with the IPC server, records
// every frame it receives, one line each, in a record file, and plays a script of frames to
// every connection it accepts.
//
// Record lines: "ready" once it serves, "accepted" per connection, then per frame received
// "value <frame text>" (a frame that decodes as a Data value), "raw <hex>" (the frame after a
// value that announces a raw frame; "raw-block <size>" after "blocks-by-size") or "bad
// <hex>" (neither), and "closed" when the peer ends.
//
// Script steps, played in order on each accepted connection:
//   "send <text>"     one value frame holding exactly the text (need not be valid)
//   "raw <hex>"       one raw frame with these bytes
//   "fill <n> <hh>"   one raw frame of n bytes, each the hex byte hh
//   "wait <n>"        until n frames have been received on this connection (10 s at most)
//   "sleep <ms>"
//   "close"           closes the connection (the script ends)
//   "exit"            ends the process at once
//   "expect <needle>" until a value frame holding the text was received on this connection
//                     (10 s at most)
//   "on <needle> <step>"  from now on, after each value frame holding the needle (a text
//                     without spaces) the step ("send", "raw" or "fill") is played
//   "blocks-by-size"  from now on, records raw frames by their size alone (a big upload)
//   "answer-fs"       from now on, answers the `FS` requests as the connection manager does,
//                     as the user it runs as: `ReadDir` with a `RawMessage` holding the
//                     session message of the folder's listing (a FileResponse whose `dir` is
//                     the FileDirectory, id 0); `ReadAllFiles` with an `AllFilesResult` of the
//                     recursive listing; `ReadFile` of one file with its `ReadJobInitResult`, its
//                     blocks as `FileBlockFromCM` with their raw frames and `FileReadDone` (a
//                     file it may not read: `FileReadError`); a folder that cannot be read
//                     gets the error text instead. The write side too, with the engine of
//                     libs/base/fs/download below the folder a `NewWrite` names: `CheckDigest`
//                     answered to the peer (a `RawMessage`) with the local file's digest (with
//                     the staging file's size when a resumed job's record matches) or a
//                     confirmation at offset 0, `SendConfirm` applied (a resume it cannot carry
//                     out ends the job with an error for the peer), each `WriteBlock`'s raw
//                     frame written, `WriteDone` finishing the file (the peer hears done, or
//                     the error), `WriteError` and `CancelWrite` ending the job

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace test_support {

struct FakeCmOptions {
  std::string app_name;          // the application name, which names the endpoint's folder
  std::filesystem::path record;  // the record file (created, appended)
  std::vector<std::string> script;
  // Serves this socket path instead of the "_cm" endpoint of its user.
  std::optional<std::string> socket_path;
  // Runs as this uid (its gid the same number) from before it listens; the record file is
  // opened first. Needs root.
  std::optional<std::uint32_t> uid;
  // Waits this long before it listens (a slowly starting connection manager).
  std::chrono::milliseconds start_delay{0};
};

// The program's arguments for `options` (without the program path).
std::vector<std::string> fake_cm_arguments(const FakeCmOptions& options);

// The program's entry.
int fake_cm_main(int argc, char** argv);

// Record helpers.
std::string fake_cm_hex(const std::vector<std::uint8_t>& bytes);
std::vector<std::string> read_fake_cm_record(const std::filesystem::path& record);

// The test's handle of one fake-cm process, stopped at the latest on destruction.
class FakeCm {
 public:
  // The built program: $PELVANTOR_BINARY_DIR/tests/support/fake-cm.
  static std::filesystem::path program();

  explicit FakeCm(FakeCmOptions options);
  FakeCm(const FakeCm&) = delete;
  FakeCm& operator=(const FakeCm&) = delete;

  pid_t pid() const { return process_.pid(); }
  bool running() { return process_.running(); }
  void stop() { process_.stop(); }

  // Waits until the record holds a line for which `done` answers true on the whole record.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until `n` frames ("value", "raw" or "bad" lines) are recorded.
  bool wait_frames(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::vector<std::string> records() const;
  // Only the frame lines.
  std::vector<std::string> frames() const;

 private:
  FakeCmOptions options_;
  ChildProcess process_;
};

}  // namespace test_support
