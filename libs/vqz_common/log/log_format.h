#pragma once

#include <spdlog/formatter.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "libs/vqz_common/log/log.h"

namespace vqz_common::log {

// Local time as "2026-12-31 01:02:03.123456 +01:00".
std::string format_timestamp(std::chrono::system_clock::time_point when);

// Local time as "2026-12-31_01-02-03", the stamp in rotated file names.
std::string format_file_stamp(std::chrono::system_clock::time_point when);

std::string_view level_text(Level level);

// One line: "[time] LEVEL [file:line] message\n". The target is deliberately left out; a null
// file becomes "<unnamed>". Line breaks and control characters of the message are written as
// escapes (\n, \r, \u{1b}), so that a record is always exactly one line, and bytes that are not
// UTF-8 as \x escapes (\xff), so that the file stays UTF-8.
// How much of a message a record holds; the rest is left out, and the line says how many bytes.
inline constexpr std::size_t kMaxMessageBytes = 16384;

void append_record(std::string& out, std::chrono::system_clock::time_point when, Level level,
                   const char* file, int line, std::string_view message);

Level from_spdlog(spdlog::level::level_enum level);
spdlog::level::level_enum to_spdlog(Level level);

class RecordFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

}  // namespace vqz_common::log
