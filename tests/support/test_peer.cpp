#include "tests/support/test_peer.h"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "libs/base/proto/dynamic.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "libs/vqz_common/transport/connect_test_support.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "tools/test-rendezvous/identity_record.h"

namespace test_support {
namespace {

namespace asio = boost::asio;
namespace proto = base::proto;
namespace transport = vqz_common::transport;
using nlohmann::json;
using transport::FramedStream;

constexpr std::chrono::milliseconds kDefaultExpect{5000};

std::string to_base64(std::span<const std::uint8_t> bytes) {
  if (sodium_init() < 0) return {};
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

base::Result<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  if (sodium_init() < 0) return base::make_error("libsodium did not start");
  std::vector<std::uint8_t> out(text.size());
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return base::make_error("not Base64: " + std::string(text.substr(0, 40)));
  }
  out.resize(length);
  return out;
}

// ---- JSON to a record, through the records' field tables ----

base::Result<void> fill(proto::GenericMessage& record, const json& object, const std::string& path);

template <class T>
base::Result<T> integer_of(const json& value, const std::string& path) {
  if (!value.is_number_integer()) return base::make_error(path + ": an integer is needed");
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return base::make_error(path + ": out of range");
    }
    return static_cast<T>(v);
  }
  const auto v = value.get<std::int64_t>();
  if constexpr (std::is_unsigned_v<T>) {
    if (v < 0) return base::make_error(path + ": out of range");
  } else {
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      return base::make_error(path + ": out of range");
    }
  }
  return static_cast<T>(v);
}

base::Result<proto::FieldValue> value_of(const proto::FieldInfo& field, const json& value,
                                         const std::string& path) {
  using proto::FieldKind;
  using proto::FieldValue;
  auto wrap = [](auto result) -> base::Result<FieldValue> {
    if (!result) return std::unexpected(result.error());
    return FieldValue::of(*result);
  };
  switch (field.kind) {
    case FieldKind::kDouble:
      if (!value.is_number()) return base::make_error(path + ": a number is needed");
      return FieldValue::of(value.get<double>());
    case FieldKind::kInt32:
    case FieldKind::kSint32:
      return wrap(integer_of<std::int32_t>(value, path));
    case FieldKind::kInt64:
      return wrap(integer_of<std::int64_t>(value, path));
    case FieldKind::kUint32:
      return wrap(integer_of<std::uint32_t>(value, path));
    case FieldKind::kUint64:
      return wrap(integer_of<std::uint64_t>(value, path));
    case FieldKind::kBool:
      if (!value.is_boolean()) return base::make_error(path + ": true or false is needed");
      return FieldValue::of(value.get<bool>());
    case FieldKind::kString:
      if (!value.is_string()) return base::make_error(path + ": a string is needed");
      return FieldValue::of(value.get<std::string>());
    case FieldKind::kBytes: {
      std::vector<std::uint8_t> bytes;
      if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        bytes.assign(text.begin(), text.end());
      } else if (value.is_array()) {
        for (const auto& b : value) {
          auto byte = integer_of<std::uint8_t>(b, path);
          if (!byte) return std::unexpected(byte.error());
          bytes.push_back(*byte);
        }
      } else {
        return base::make_error(path + ": a string or an array of bytes is needed");
      }
      return FieldValue::of(proto::Bytes(std::span<const std::uint8_t>(bytes)));
    }
    case FieldKind::kEnum: {
      const proto::EnumTable& table = *field.enumeration;
      if (value.is_string()) {
        for (const auto& v : table.values) {
          if (v.name == value.get_ref<const std::string&>()) {
            return FieldValue::of_enum(table, v.number);
          }
        }
        return base::make_error(path + ": " + std::string(table.name) + " has no value " +
                                value.get<std::string>());
      }
      auto number = integer_of<std::int32_t>(value, path);
      if (!number) return std::unexpected(number.error());
      return FieldValue::of_enum(table, *number);
    }
    case FieldKind::kMessage: {
      if (!value.is_object()) return base::make_error(path + ": an object is needed");
      auto record = proto::MessageTypeOps(*field.message).new_instance();
      auto filled = fill(record, value, path);
      if (!filled) return std::unexpected(filled.error());
      return FieldValue::of(std::move(record));
    }
  }
  return base::make_error(path + ": unknown field kind");
}

base::Result<void> fill(proto::GenericMessage& record, const json& object,
                        const std::string& path) {
  if (!object.is_object()) return base::make_error(path + ": an object is needed");
  const proto::MessageTable& table = record.table();
  for (const auto& [name, value] : object.items()) {
    const std::string field_path = path.empty() ? name : path + "." + name;
    const proto::FieldInfo* field = table.find_field(std::string_view(name));
    if (field == nullptr) return base::make_error(field_path + ": no such field");
    if (field->label == proto::FieldLabel::kRepeated) {
      if (!value.is_array()) return base::make_error(field_path + ": an array is needed");
      auto list = proto::ListFieldAccess(table, *field).mutable_list(record);
      for (const auto& element : value) {
        auto converted = value_of(*field, element, field_path);
        if (!converted) return std::unexpected(converted.error());
        list.push(std::move(*converted));
      }
      continue;
    }
    proto::FieldAccess access(table, *field);
    if (field->kind == proto::FieldKind::kMessage) {
      // Filled in place, so that an empty object still makes the member present.
      auto sub = access.mutable_or_default(record);
      auto filled = fill(sub, value, field_path);
      if (!filled) return filled;
      continue;
    }
    auto converted = value_of(*field, value, field_path);
    if (!converted) return std::unexpected(converted.error());
    access.set(record, std::move(*converted));
  }
  return {};
}

base::Result<vqz::Message> message_of(const json& value) {
  vqz::Message message;
  auto record = proto::GenericMessage::of_mut(message);
  auto filled = fill(record, value, "");
  if (!filled) return std::unexpected(filled.error());
  return message;
}

// ---- scripts ----

base::Result<std::chrono::milliseconds> span_of(const json& value, const std::string& what) {
  auto ms = integer_of<std::uint32_t>(value, what);
  if (!ms) return std::unexpected(ms.error());
  return std::chrono::milliseconds(*ms);
}

base::Result<ScriptStep> step_of(const std::string& key, const json& value, const json* expect_ms) {
  ScriptStep step;
  if (key == "send") {
    step.kind = ScriptStep::Kind::kSend;
    auto message = message_of(value);
    if (!message) return std::unexpected(message.error().context("send: "));
    step.message = std::move(*message);
  } else if (key == "send_raw" || key == "send_raw_base64") {
    step.kind = ScriptStep::Kind::kSendRaw;
    if (!value.is_string()) return base::make_error(key + ": a string is needed");
    const auto& text = value.get_ref<const std::string&>();
    if (key == "send_raw") {
      step.bytes.assign(text.begin(), text.end());
    } else {
      auto bytes = from_base64(text);
      if (!bytes) return std::unexpected(bytes.error());
      step.bytes = std::move(*bytes);
    }
  } else if (key == "expect") {
    step.kind = ScriptStep::Kind::kExpect;
    if (!value.is_string()) return base::make_error("expect: a variant name is needed");
    step.variant = value.get<std::string>();
    if (!step.variant.empty() && !vqz::Message::table().find_field(step.variant)) {
      return base::make_error("expect: Message has no member " + step.variant);
    }
    step.span = kDefaultExpect;
    if (expect_ms) {
      auto span = span_of(*expect_ms, "expect");
      if (!span) return std::unexpected(span.error());
      step.span = *span;
    }
  } else if (key == "receive" || key == "wait") {
    step.kind = key == "receive" ? ScriptStep::Kind::kReceive : ScriptStep::Kind::kWait;
    auto span = span_of(value, key);
    if (!span) return std::unexpected(span.error());
    step.span = *span;
  } else if (key == "close") {
    step.kind = ScriptStep::Kind::kClose;
  } else {
    return base::make_error("unknown step " + key);
  }
  return step;
}

base::Result<Script> script_from_json(std::string_view text) {
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_array()) {
    return base::make_error("a script is a JSON array of steps");
  }
  Script script;
  for (const auto& item : document) {
    if (!item.is_object()) return base::make_error("a step is a JSON object");
    const json* ms = item.contains("ms") ? &item["ms"] : nullptr;
    std::optional<std::string> key;
    for (const auto& [name, value] : item.items()) {
      if (name == "ms") continue;
      if (key) return base::make_error("a step has one key besides \"ms\"");
      key = name;
    }
    if (!key) return base::make_error("an empty step");
    auto step = step_of(*key, item[*key], ms);
    if (!step) return std::unexpected(step.error());
    script.push_back(std::move(*step));
  }
  return script;
}

base::Result<Script> script_from_text(std::string_view text) {
  Script script;
  int number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    const auto blank = line.find(' ');
    const std::string key(line.substr(0, blank));
    std::string_view rest = blank == std::string_view::npos ? "" : line.substr(blank + 1);
    base::Result<ScriptStep> step = base::make_error("");
    if (key == "send") {
      json value = json::parse(rest, nullptr, false);
      if (value.is_discarded()) {
        return base::make_error("line " + std::to_string(number) + ": send needs a JSON message");
      }
      step = step_of(key, value, nullptr);
    } else if (key == "send_raw" || key == "send_raw_base64") {
      step = step_of(key, json(std::string(rest)), nullptr);
    } else if (key == "expect") {
      const auto space = rest.find(' ');
      json ms;
      if (space != std::string_view::npos) {
        ms = json::parse(rest.substr(space + 1), nullptr, false);
        rest = rest.substr(0, space);
      }
      step = step_of(key, json(std::string(rest)), ms.is_null() ? nullptr : &ms);
    } else if (key == "receive" || key == "wait") {
      step = step_of(key, json::parse(rest, nullptr, false), nullptr);
    } else {
      step = step_of(key, json(), nullptr);
    }
    if (!step)
      return std::unexpected(step.error().context("line " + std::to_string(number) + ": "));
    script.push_back(std::move(*step));
  }
  return script;
}

// ---- the connection ----

// Vouches for `host_key` under the peer's own throw-away ID-server key, so that the test peer's
// handshake checks the host's signed identity against exactly that key.
struct LocalVouch {
  std::string server_key;
  std::vector<std::uint8_t> signed_identity;
};
base::Result<LocalVouch> vouch_locally(const std::string& id, const std::string& host_key) {
  auto key = from_base64(host_key);
  if (!key) return std::unexpected(key.error());
  if (key->size() != crypto_sign_PUBLICKEYBYTES) {
    return base::make_error("host_key: not a 32-byte Ed25519 public key");
  }
  std::vector<std::uint8_t> pk(crypto_sign_PUBLICKEYBYTES), sk(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(pk.data(), sk.data());
  LocalVouch out;
  out.server_key = to_base64(pk);
  out.signed_identity = test_rendezvous::sign_combined(
      test_rendezvous::encode_identity_record(test_rendezvous::IdentityRecord{id, *key, "", 0}),
      sk);
  sodium_memzero(sk.data(), sk.size());
  return out;
}

test_rendezvous::PeerSettings settings_of(const TestPeerOptions& options) {
  test_rendezvous::PeerSettings settings;
  settings.rendezvous = options.rendezvous;
  settings.server_key = options.server_key;
  settings.kx_version = options.kx_version;
  settings.timeout_ms = options.timeout_ms;
  return settings;
}

asio::awaitable<base::Result<test_rendezvous::PeerConnection>> connect_direct(
    const TestPeerOptions& options) {
  auto settings = settings_of(options);
  std::vector<std::uint8_t> identity;
  if (!options.host_key.empty()) {
    auto vouch = vouch_locally(options.id, options.host_key);
    if (!vouch) co_return std::unexpected(vouch.error());
    settings.server_key = vouch->server_key;
    identity = std::move(vouch->signed_identity);
  } else if (!options.rendezvous.empty()) {
    auto punch = co_await test_rendezvous::TestPeer(settings).punch_hole(options.id);
    if (!punch) co_return std::unexpected(punch.error());
    identity = std::move(punch->signed_identity);
  }
  std::optional<asio::ip::tcp::endpoint> local;
  if (!options.local_address.empty()) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(options.local_address, ec);
    if (ec) co_return base::make_error("local_address: " + ec.message());
    local = asio::ip::tcp::endpoint(address, 0);
  }
  auto stream = co_await transport::connect_tcp_local(options.direct, local, options.timeout_ms);
  if (!stream) co_return std::unexpected(stream.error());
  test_rendezvous::TestPeer peer(settings);
  auto handshake = co_await peer.key_exchange_client(*stream, options.id, identity);
  if (!handshake) co_return std::unexpected(handshake.error());
  co_return test_rendezvous::PeerConnection{std::move(*stream), std::move(*handshake), ""};
}

asio::awaitable<void> pause(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

void record(PeerReport& report, std::chrono::steady_clock::time_point start,
            const proto::Bytes& frame) {
  Arrival arrival;
  arrival.at = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  arrival.bytes.assign(frame.data(), frame.data() + frame.size());
  if (auto message = proto::parse_message_from_bytes(frame)) {
    arrival.variant = variant_of(*message);
    arrival.message = std::move(*message);
  }
  report.arrivals.push_back(std::move(arrival));
}

}  // namespace

const Arrival* PeerReport::first(std::string_view variant) const {
  for (const auto& arrival : arrivals) {
    if (arrival.variant == variant) return &arrival;
  }
  return nullptr;
}

base::Result<Script> parse_script(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && (text[start] == '[' || text[start] == '{')) {
    return script_from_json(text);
  }
  return script_from_text(text);
}

base::Result<vqz::Message> message_from_json(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return base::make_error("not JSON");
  return message_of(value);
}

std::string variant_of(const vqz::Message& message) {
  const auto number = proto::oneof_case(&message, vqz::Message::table());
  if (number == 0) return {};
  const proto::FieldInfo* field = vqz::Message::table().find_field(number);
  return field ? std::string(field->name) : std::string();
}

asio::awaitable<base::Result<test_rendezvous::PeerConnection>> connect_peer(
    const TestPeerOptions& options) {
  if (!options.direct.empty()) co_return co_await connect_direct(options);
  if (options.rendezvous.empty()) co_return base::make_error("neither rendezvous nor direct given");
  test_rendezvous::TestPeer peer(settings_of(options));
  co_return co_await peer.connect(options.id);
}

asio::awaitable<void> play_script(FramedStream& stream, const Script& script, PeerReport& report) {
  const auto start = std::chrono::steady_clock::now();
  // The next frame before `deadline`: true when one came, false at the deadline; an ending sets
  // report.ending.
  auto read_until = [&](std::chrono::steady_clock::time_point deadline,
                        std::string* reason) -> asio::awaitable<bool> {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto frame = co_await vqz_common::runtime::timeout_future(
        static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 0)), stream.next());
    if (!frame) {
      if (frame.error().kind() == base::ErrorKind::kTimeout) {
        if (reason) *reason = frame.error().message();
        co_return false;
      }
      report.ending = frame.error().message();
      co_return false;
    }
    if (!*frame) {
      report.ending = "Reset by the peer";
      co_return false;
    }
    record(report, start, **frame);
    co_return true;
  };

  for (const auto& step : script) {
    switch (step.kind) {
      case ScriptStep::Kind::kSend: {
        auto sent = co_await test_rendezvous::send_message(stream, step.message);
        if (!sent) report.ending = sent.error().message();
        break;
      }
      case ScriptStep::Kind::kSendRaw: {
        auto sent = co_await stream.send_bytes(step.bytes);
        if (!sent) report.ending = sent.error().message();
        break;
      }
      case ScriptStep::Kind::kExpect: {
        const auto deadline = std::chrono::steady_clock::now() + step.span;
        std::string reason;
        for (;;) {
          if (!co_await read_until(deadline, &reason)) {
            report.ending = "expected " + step.variant + ": " +
                            (report.ending.empty() ? reason : report.ending);
            break;
          }
          if (step.variant.empty() || report.arrivals.back().variant == step.variant) break;
        }
        break;
      }
      case ScriptStep::Kind::kReceive: {
        const auto deadline = std::chrono::steady_clock::now() + step.span;
        while (co_await read_until(deadline, nullptr)) {
        }
        break;
      }
      case ScriptStep::Kind::kWait:
        co_await pause(step.span);
        break;
      case ScriptStep::Kind::kClose:
        stream.close();
        co_return;
    }
    if (!report.ending.empty()) co_return;
  }
}

PeerReport run_test_peer(const TestPeerOptions& options, const Script& script) {
  asio::io_context io;
  auto run = [&]() -> asio::awaitable<PeerReport> {
    PeerReport report;
    auto connection = co_await connect_peer(options);
    if (!connection) {
      report.ending = connection.error().message();
      co_return report;
    }
    report.connected = true;
    report.handshake = connection->handshake;
    co_await play_script(connection->stream, script, report);
    connection->stream.close();
    co_return report;
  };
  auto report = asio::co_spawn(io, run(), asio::use_future);
  io.run();
  return report.get();
}

std::string report_json_lines(const PeerReport& report, bool all_raw) {
  std::string out;
  json handshake = {{"connected", report.connected},
                    {"encrypted", report.handshake.encrypted},
                    {"kx_version", report.handshake.kx_version},
                    {"fallback", report.handshake.fallback}};
  out += json{{"handshake", handshake}}.dump() + "\n";
  for (const auto& arrival : report.arrivals) {
    json line = {{"at_ms", arrival.at.count()},
                 {"variant", arrival.variant},
                 {"size", arrival.bytes.size()}};
    if (arrival.message) line["text"] = proto::text_display_string(*arrival.message);
    if (!arrival.message || all_raw) line["raw_base64"] = to_base64(arrival.bytes);
    // Texts of the peer's messages need not be UTF-8: replaced, never refused.
    out += line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  }
  out +=
      json{{"ending", report.ending}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  return out;
}

}  // namespace test_support
