#include "src/server/connection/audit.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <utility>
#include <vector>

#include "libs/base/utf8_text.h"
#include "libs/base/uuid_text.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/config/machine_id.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/log/log.h"
#include "src/common/api_request.h"
#include "src/common/api_server.h"

namespace libquorvane::server::connection {

namespace {

constexpr const char* kTarget = "libquorvane::server::connection";
namespace cfg = vqz_common::config;
using nlohmann::json;

// A broken piece of UTF-8 is at most 3 bytes and a character at most 4, so the first
// kAuditTextLimit characters never reach past this many bytes.
constexpr std::size_t kCutWindow = 4 * kAuditTextLimit;

void log_dropped(std::string_view text, int line) {
  LOG_DEBUG(kTarget, "{}, {}:{}:{}", text, kTarget, __FILE__, line);
}

// The byte length of the Unicode white space (White_Space property) that `text` starts with
// (at_end: ends with), 0 when there is none.
std::size_t white_space_length(std::string_view text, bool at_end) {
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (text.empty()) return 0;
  const char edge = at_end ? text.back() : text.front();
  if (edge == ' ' || (edge >= '\t' && edge <= '\r')) return 1;
  for (std::string_view space : kMultiByte) {
    if (at_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
  }
  return 0;
}

std::string_view trimmed(std::string_view text) {
  while (std::size_t n = white_space_length(text, false)) text.remove_prefix(n);
  while (std::size_t n = white_space_length(text, true)) text.remove_suffix(n);
  return text;
}

// Reads a body without building it: whether it is one JSON object and, when its last member
// named "error" holds a string, that string. Memory stays small however deep the body nests.
class ErrorMemberReader : public nlohmann::json_sax<json> {
 public:
  bool is_object() const { return is_object_; }
  const std::optional<std::string>& error() const { return error_; }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& text) override {
    if (depth_ == 1 && at_error_key_) {
      at_error_key_ = false;
      error_ = std::move(text);
      return true;
    }
    return value();
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) is_object_ = true;
    value();
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) at_error_key_ = name == "error";
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    is_object_ = false;
    return false;
  }

 private:
  // Any value other than a string: a later "error" that is not a string undoes an earlier one.
  bool value() {
    if (depth_ == 1 && at_error_key_) {
      at_error_key_ = false;
      error_.reset();
    }
    return true;
  }

  std::size_t depth_ = 0;
  bool is_object_ = false;
  bool at_error_key_ = false;
  std::optional<std::string> error_;
};

void set_identity(json& report, const AuditReporter& reporter) {
  report["id"] = cfg::get_id();
  report["uuid"] = cfg::base64_encode(cfg::get_uuid());
  report["conn_id"] = reporter.conn_id;
  report["session_id"] = reporter.session_id ? reporter.session_id() : std::uint64_t{0};
  report["nonce"] = audit_nonce();
}

std::string elapsed_text(std::chrono::seconds elapsed) {
  return fmt::format("{}s", elapsed.count());
}

asio::awaitable<base::Result<common::PostResult>> post_once(
    const std::string& url, const std::string& body, vqz_common::transport::TlsMemory* tls,
    vqz_common::transport::StreamThreads* threads) {
  try {
    vqz_common::transport::TlsMemory unshared;
    co_return co_await common::http_post_with_status(tls ? *tls : unshared, threads, url, body, "");
  } catch (const std::exception& e) {
    co_return base::make_error(e.what());
  }
}

asio::awaitable<void> post_alarm(std::string url, json report, TimeSource* time,
                                 vqz_common::transport::TlsMemory* tls,
                                 vqz_common::transport::StreamThreads* threads) {
  auto posted = co_await post_audit(std::move(url), std::move(report), time, tls, threads);
  if (!posted) LOG_DEBUG(kTarget, "{}", posted.error().message());
}

}  // namespace

std::string audit_url(std::string api, std::string custom, std::string_view kind,
                      std::string_view public_domain) {
  std::string address = common::api_server_address(std::move(api), std::move(custom));
  if (address.empty() || common::is_public_server_url(address, public_domain)) return {};
  return fmt::format("{}/api/audit/{}", address, kind);
}

AuditQueueSender start_audit_queue(asio::any_io_executor executor, TimeSource* time,
                                   vqz_common::transport::TlsMemory* tls,
                                   vqz_common::transport::StreamThreads* threads) {
  auto channel = vqz_common::runtime::make_unbounded_channel<AuditItem>(executor);
  asio::co_spawn(executor, post_seq_loop(std::move(channel.receiver), time, tls, threads),
                 asio::detached);
  return std::move(channel.sender);
}

void prepare_audit_urls(AuditReporter& reporter) {
  std::string api = cfg::get_option("api-server");
  std::string custom = cfg::get_option("custom-rendezvous-server");
  reporter.conn_audit_url = audit_url(api, custom, kAuditConn, reporter.public_server_domain);
  reporter.file_audit_url =
      audit_url(std::move(api), std::move(custom), kAuditFile, reporter.public_server_domain);
}

void post_conn_audit(const AuditReporter& reporter, json report) {
  if (reporter.conn_audit_url.empty()) return;
  if (!report.is_object()) {
    log_dropped("an audit report must be a JSON object", __LINE__);
    return;
  }
  set_identity(report, reporter);
  if (!reporter.queue.send(AuditItem{reporter.conn_audit_url, std::move(report)})) {
    log_dropped("the audit queue is closed", __LINE__);
  }
}

json alarm_report(const AuditReporter& reporter, std::uint8_t typ, const json& info) {
  json report = json::object();
  report["id"] = cfg::get_id();
  report["uuid"] = cfg::base64_encode(cfg::get_uuid());
  report["typ"] = typ;
  report["info"] = audit_json_text(info);
  report["conn_id"] = reporter.conn_id;
  report["nonce"] = audit_nonce();
  if ((typ == 0 || typ >= 10) && reporter.conn_audit_ref && !reporter.conn_audit_ref->empty()) {
    report["conn_audit_ref"] = *reporter.conn_audit_ref;
  }
  return report;
}

void post_alarm_audit(const AuditReporter& reporter, std::uint8_t typ, const json& info) {
  std::string url =
      audit_url(cfg::get_option("api-server"), cfg::get_option("custom-rendezvous-server"),
                kAuditAlarm, reporter.public_server_domain);
  if (url.empty()) return;
  if (!reporter.executor) {
    log_dropped("no runtime to post the alarm report on", __LINE__);
    return;
  }
  asio::co_spawn(reporter.executor,
                 post_alarm(std::move(url), alarm_report(reporter, typ, info), reporter.time,
                            reporter.tls_memory, reporter.stream_threads),
                 asio::detached);
}

asio::awaitable<void> post_seq_loop(AuditQueueReceiver queue, TimeSource* time,
                                    vqz_common::transport::TlsMemory* tls,
                                    vqz_common::transport::StreamThreads* threads) {
  while (auto item = co_await queue.receive()) {
    auto posted =
        co_await post_audit(std::move(item->url), std::move(item->report), time, tls, threads);
    if (!posted) LOG_DEBUG(kTarget, "{}", posted.error().message());
  }
  LOG_DEBUG(kTarget, "post_seq_loop exited");
}

asio::awaitable<base::Result<void>> post_audit(std::string url, json report, TimeSource* time,
                                               vqz_common::transport::TlsMemory* tls,
                                               vqz_common::transport::StreamThreads* threads) {
  TimeSource& clock = time ? *time : system_time_source();
  const std::string body = audit_json_text(report);
  const auto start = clock.now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start);
  };
  for (unsigned attempt = 1;; ++attempt) {
    auto answer = co_await post_once(url, body, tls, threads);
    AuditVerdict verdict = answer ? judge_audit_response(answer->status, answer->body)
                                  : judge_audit_transport_error(answer.error().message());
    if (verdict.delivered) co_return base::Result<void>{};

    if (verdict.retry_allowed && attempt < kAuditAttempts && elapsed() < kAuditDeadline) {
      LOG_WARN(kTarget, "Audit post failed (attempt {}/{}): {}", attempt, kAuditAttempts,
               verdict.failure);
      try {
        co_await clock.sleep_for(attempt == 1 ? kAuditFirstBackoff : kAuditSecondBackoff);
      } catch (const std::exception&) {
        // Only a runtime that is shutting down cuts a wait short.
        co_return base::make_error(std::move(verdict.failure));
      }
      if (elapsed() >= kAuditDeadline) {
        LOG_ERROR(kTarget, "Audit post dropped (attempt {}/{}, deadline passed during backoff): {}",
                  attempt, kAuditAttempts, verdict.failure);
        co_return base::make_error(std::move(verdict.failure));
      }
      continue;
    }
    LOG_ERROR(kTarget, "Audit post dropped (attempt {}/{}, {} elapsed): {}", attempt,
              kAuditAttempts, elapsed_text(elapsed()), verdict.failure);
    co_return base::make_error(std::move(verdict.failure));
  }
}

AuditVerdict judge_audit_response(std::uint16_t status, std::string_view body) {
  if (status >= 200 && status <= 299) {
    if (trimmed(body).empty()) return AuditVerdict{true, {}, false};
    ErrorMemberReader reader;
    const bool parsed = json::sax_parse(body.begin(), body.end(), &reader);
    if (parsed && reader.is_object() && reader.error()) {
      return AuditVerdict{
          false, fmt::format("{}: {}", "server error", cut_audit_text(*reader.error())), true};
    }
    return AuditVerdict{
        false, fmt::format("{}: {}", "unexpected response body", cut_audit_text(body)), true};
  }
  const bool retry = status == 408 || status == 429 || status >= 500;
  return AuditVerdict{false, fmt::format("status {}: {}", status, cut_audit_text(body)), retry};
}

AuditVerdict judge_audit_transport_error(std::string_view error) {
  return AuditVerdict{false, std::string(error), true};
}

std::string cut_audit_text(std::string_view text) {
  std::string valid = base::utf8_lossy(text.substr(0, kCutWindow));
  std::size_t characters = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // Every byte that is not a continuation byte starts a character of the valid text.
    if ((static_cast<unsigned char>(valid[i]) & 0xC0) != 0x80 && ++characters > kAuditTextLimit) {
      valid.resize(i);
      break;
    }
  }
  return valid;
}

std::string audit_json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string audit_nonce() { return base::random_uuid_text(); }

}  // namespace libquorvane::server::connection
