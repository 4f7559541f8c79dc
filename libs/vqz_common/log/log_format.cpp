#include "libs/vqz_common/log/log_format.h"

#include <ctime>

#include "libs/base/utf8_text.h"

namespace vqz_common::log {
namespace {

std::tm local_tm(std::chrono::system_clock::time_point when) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

// The message with every character that could end a line or steer a terminal written as an
// escape: \n, \r, the other C0 controls but the tab, DEL, the C1 controls (NEL among them) and
// the line and paragraph separators; every byte that is not part of a UTF-8 character as \x and
// two hex digits, so that the file stays UTF-8 whatever a message held. Everything else stays.
// Of a message longer than kMaxMessageBytes only that much is written, then how much was not.
void append_message(std::string& out, std::string_view whole) {
  std::string_view message = whole;
  if (message.size() > kMaxMessageBytes) {
    // Back to the start of the character the cut falls in (no further than a character's length:
    // a run of stray continuation bytes is cut where it is).
    std::size_t end = kMaxMessageBytes;
    while (end + 3 > kMaxMessageBytes && (static_cast<unsigned char>(whole[end]) & 0xC0) == 0x80)
      --end;
    message = whole.substr(0, end);
  }
  auto escape = [&](unsigned code) {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code);
  };
  for (std::size_t i = 0; i < message.size();) {
    const base::Utf8Char ch = base::utf8_char_at(message, i);
    const char32_t cp = ch.cp;
    if (!ch.valid) {
      for (std::size_t k = i; k < i + ch.length; ++k)
        fmt::format_to(std::back_inserter(out), "\\x{:02x}",
                       static_cast<unsigned char>(message[k]));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if ((cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 ||
               cp == 0x2029) {
      escape(static_cast<unsigned>(cp));
    } else {
      out.append(message.substr(i, ch.length));
    }
    i += ch.length;
  }
  if (message.size() < whole.size())
    fmt::format_to(std::back_inserter(out), "... ({} more bytes)", whole.size() - message.size());
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  auto secs = std::chrono::floor<std::chrono::seconds>(when);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when - secs).count();
  std::tm tm = local_tm(when);
  long offset = tm.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} {}{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros, sign,
                     offset / 3600, (offset % 3600) / 60);
}

std::string format_file_stamp(std::chrono::system_clock::time_point when) {
  std::tm tm = local_tm(when);
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
    case Level::kOff:
      break;
  }
  return "OFF";
}

void append_record(std::string& out, std::chrono::system_clock::time_point when, Level level,
                   const char* file, int line, std::string_view message) {
  fmt::format_to(std::back_inserter(out), "[{}] {} [{}:{}] ", format_timestamp(when),
                 level_text(level), file ? file : "<unnamed>", line);
  append_message(out, message);
  out.push_back('\n');
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::kTrace;
    case spdlog::level::debug:
      return Level::kDebug;
    case spdlog::level::info:
      return Level::kInfo;
    case spdlog::level::warn:
      return Level::kWarn;
    case spdlog::level::err:
    case spdlog::level::critical:
      return Level::kError;
    default:
      return Level::kOff;
  }
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::kTrace:
      return spdlog::level::trace;
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
    case Level::kOff:
      break;
  }
  return spdlog::level::off;
}

void RecordFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  std::string line;
  append_record(line, msg.time, from_spdlog(msg.level), msg.source.filename, msg.source.line,
                std::string_view(msg.payload.data(), msg.payload.size()));
  dest.append(line.data(), line.data() + line.size());
}

std::unique_ptr<spdlog::formatter> RecordFormatter::clone() const {
  return std::make_unique<RecordFormatter>();
}

}  // namespace vqz_common::log
