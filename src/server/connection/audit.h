#pragma once

// Audit reports of a connection to a private API server: the opening, the login, the end, the
// files transferred and alarms. A report is a JSON object (members sorted by key) POSTed to the
// API address + "/api/audit/" + kind. Reporting never holds up or ends a connection: posts run
// in background tasks with at most three attempts within 120 s, and a failed report is only
// logged. Without an API server, or with one of the product family's public servers, nothing is
// reported and nothing is logged.
//
// The connection record holds one AuditReporter. Its connection reports go through one queue
// and one posting task (post_seq_loop), so they are posted one after another in the order they
// were queued, also after the connection itself has ended; alarm reports each run in a detached
// task of their own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/build_info.h"
#include "libs/base/result.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "libs/vqz_common/transport/stream_threads.h"
#include "libs/vqz_common/transport/tls_settings.h"
#include "src/server/connection/time_source.h"

namespace libquorvane::server::connection {

namespace asio = boost::asio;

inline constexpr std::string_view kAuditConn = "conn";
inline constexpr std::string_view kAuditFile = "file";
inline constexpr std::string_view kAuditAlarm = "alarm";

inline constexpr unsigned kAuditAttempts = 3;
inline constexpr std::chrono::seconds kAuditDeadline{120};
// The waits after the first and after the second failed attempt.
inline constexpr std::chrono::seconds kAuditFirstBackoff{10};
inline constexpr std::chrono::seconds kAuditSecondBackoff{30};
// Texts taken from a response are cut to this many characters (Unicode code points).
inline constexpr std::size_t kAuditTextLimit = 128;

// The audit address for reports of `kind` from the values of the options "api-server" and
// "custom-rendezvous-server": "" when there is no API server or when it is a public server of
// the product family (its domain or a subdomain; `public_domain`).
std::string audit_url(std::string api, std::string custom, std::string_view kind,
                      std::string_view public_domain = base::kPublicServerDomain);

// A holder of the time source that audit posts use, for records that keep it apart from their
// other time (the program's time source unless set).
struct AuditTime {
  TimeSource* source = &system_time_source();
  operator TimeSource*() const { return source; }
};

// One queued report: the address it goes to and the object.
struct AuditItem {
  std::string url;
  nlohmann::json report;
};
using AuditQueueSender = vqz_common::runtime::ChannelSender<AuditItem>;
using AuditQueueReceiver = vqz_common::runtime::ChannelReceiver<AuditItem>;

// What the connection record keeps for its reports. The addresses are fixed when the
// connection is created (prepare_audit_urls); options changed later affect later connections.
struct AuditReporter {
  std::int32_t conn_id = 0;
  std::optional<std::string> conn_audit_ref;
  // session_id of the peer's login request; 0 before the login (also when left empty).
  std::function<std::uint64_t()> session_id;
  // The sending end of the connection's audit queue (start_audit_queue).
  AuditQueueSender queue;
  std::string conn_audit_url;
  std::string file_audit_url;
  // The domain of the public servers, whose API servers get no reports.
  std::string_view public_server_domain = base::kPublicServerDomain;
  // Where alarm reports run their detached posts, and the time of their 120 s deadline and
  // waits.
  asio::any_io_executor executor;
  TimeSource* time = &system_time_source();
  // The program's TLS memory the posts start from and record into; null: each post its own.
  vqz_common::transport::TlsMemory* tls_memory = nullptr;

  // The process's stream threads, for the posts' tunnelled fall-back; null: a tunnel that must
  // be keyed fails.
  vqz_common::transport::StreamThreads* stream_threads = nullptr;
};

// Creates the connection's audit queue and starts post_seq_loop for it on `executor`,
// detached; the loop ends once every sender is gone and the queue is drained.
AuditQueueSender start_audit_queue(asio::any_io_executor executor,
                                   TimeSource* time = &system_time_source(),
                                   vqz_common::transport::TlsMemory* tls = nullptr,
                                   vqz_common::transport::StreamThreads* threads = nullptr);

// Sets conn_audit_url and file_audit_url from the current "api-server" and
// "custom-rendezvous-server" options.
void prepare_audit_urls(AuditReporter& reporter);

// Completes a connection report ("id", "uuid", "conn_id", "session_id", "nonce" set on it,
// replacing members of those names) and queues it; returns at once. Nothing happens without a
// connection audit address. `report` must be an object (anything else is dropped).
void post_conn_audit(const AuditReporter& reporter, nlohmann::json report);

// Builds an alarm report of type `typ` (the address computed now from the current options)
// and posts it in a detached task; returns at once.
void post_alarm_audit(const AuditReporter& reporter, std::uint8_t typ, const nlohmann::json& info);

// The alarm object: "id", "uuid", "typ", "info" (the compact JSON text of `info`, a string),
// "conn_id", "nonce", and "conn_audit_ref" only for the type 0 or at least 10 when the
// connection's reference is present and not empty.
nlohmann::json alarm_report(const AuditReporter& reporter, std::uint8_t typ,
                            const nlohmann::json& info);

// The connection's posting task: posts the queued reports one after another and logs
// "post_seq_loop exited" once the queue is closed and drained.
asio::awaitable<void> post_seq_loop(AuditQueueReceiver queue,
                                    TimeSource* time = &system_time_source(),
                                    vqz_common::transport::TlsMemory* tls = nullptr,
                                    vqz_common::transport::StreamThreads* threads = nullptr);

// One report with its retries: attempts at about 0, 10 and 40 s, given up after a failure that
// allows no retry, after the third attempt, or once 120 s have passed (checked after a wait,
// which is never cut short). Success, or the last failure text.
// `time` (the deadline and the waits) must outlive the post.
asio::awaitable<base::Result<void>> post_audit(
    std::string url, nlohmann::json report, TimeSource* time = &system_time_source(),
    vqz_common::transport::TlsMemory* tls = nullptr,
    vqz_common::transport::StreamThreads* threads = nullptr);

// How one attempt went, judged from the answer alone.
struct AuditVerdict {
  bool delivered = false;
  std::string failure;
  bool retry_allowed = false;

  bool operator==(const AuditVerdict&) const = default;
};
// `body` may be any bytes; texts taken from it are cut (cut_audit_text).
AuditVerdict judge_audit_response(std::uint16_t status, std::string_view body);
// No answer at all: the transport's error text, retried.
AuditVerdict judge_audit_transport_error(std::string_view error);

// The first kAuditTextLimit characters of `text` as valid UTF-8: a sequence is never cut in
// half, and each broken piece of the bytes (see base::utf8_lossy) becomes one U+FFFD, which
// counts as one character.
std::string cut_audit_text(std::string_view text);

// The compact JSON text of `value`; invalid UTF-8 in its strings becomes U+FFFD.
std::string audit_json_text(const nlohmann::json& value);

// A new random version-4 UUID: 36 characters of lowercase hexadecimal with hyphens.
std::string audit_nonce();

}  // namespace libquorvane::server::connection
