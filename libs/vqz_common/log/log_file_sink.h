#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/clock.h"
#include "libs/base/result.h"

namespace vqz_common::log {

inline constexpr std::uint64_t kRotateBytes = 16'777'216;
inline constexpr std::size_t kKeepRotated = 90;

struct LogFileOptions {
  std::filesystem::path folder;
  std::string base_name;
  std::string extension = "log";
  // The current file is rotated by the first record after it has grown beyond this.
  std::uint64_t max_bytes = kRotateBytes;
  std::size_t keep_rotated = kKeepRotated;
  // Gives the start time of files opened without a record in hand; records bring their own.
  const base::Clock* clock = nullptr;
};

// Writes "<base>_rCURRENT.<ext>" and, on a new local day or past the size limit, renames it to
// "<base>_r<start stamp>.<ext>" (".restart-NNNN" added before the extension when that name is
// taken) and starts a fresh one. Only the newest rotated files are kept. Records go straight to
// the file, before the logging call returns: nothing is buffered in the process.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Creates the folder; a current file left by an earlier process is rotated first, so each
  // process starts its own file.
  static base::Result<std::shared_ptr<RotatingFileSink>> open(LogFileOptions options);
  ~RotatingFileSink() override;
  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;

  std::filesystem::path current_path() const;

  // The rotated-name grammar, exposed so that cleanup never touches a file it did not name.
  static bool is_rotated_name(std::string_view file_name, std::string_view base_name,
                              std::string_view extension);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  explicit RotatingFileSink(LogFileOptions options);

  base::Result<void> open_current(std::chrono::system_clock::time_point started);
  void close_current();
  void rotate(std::chrono::system_clock::time_point now);
  void move_current_away(std::chrono::system_clock::time_point started);
  void remove_old_files();

  LogFileOptions options_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::chrono::system_clock::time_point started_;
  int started_day_ = 0;
};

}  // namespace vqz_common::log
