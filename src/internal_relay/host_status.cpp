#include "src/internal_relay/host_status.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <variant>

#include "libs/base/platform/proc_snapshot.h"
#include "libs/vqz_common/config/config_permanent_password.h"
#include "libs/vqz_common/log/log.h"
#include "src/internal_relay/version_numbers.h"
#include "src/platform/linux/linux_platform.h"

namespace libquorvane::internal_relay {

namespace {

constexpr const char* kTarget = "libquorvane::internal_relay::host_status";

nlohmann::json status_object(const Status& status) {
  // nlohmann's object keeps its keys sorted, which is the order the form asks for.
  nlohmann::json object = nlohmann::json::object();
  object["password"] = status.password;
  object["privilege"] = std::string(privilege_text(status.privilege));
  object["service"] = status.service;
  if (status.session) object["session"] = *status.session;
  object["version"] = status.version;
  return object;
}

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The reader walks the parser's events itself: the document form of nlohmann keeps the last of
// a repeated key, which must be refused here.
struct Container {};
using Value =
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Container>;

class StatusReader {
 public:
  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(std::int64_t v) { return value(v); }
  bool number_unsigned(std::uint64_t v) { return value(v); }
  bool number_float(double v, const std::string&) { return value(v); }
  bool string(std::string& v) { return value(std::move(v)); }
  bool binary(nlohmann::json::binary_t&) { return value(Container{}); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (depth_ != 1) return true;
    if (!keys_.insert(k).second) return fail(fmt::format("duplicate field `{}`", k));
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    if (error_.empty()) error_ = e.what();
    return false;
  }

  base::Result<Status> result() {
    if (!error_.empty()) return base::make_error(error_);
    if (top_object_) {
      if (!has_service_) return base::make_error("missing field `service`");
      if (!has_privilege_) return base::make_error("missing field `privilege`");
    } else if (index_ != 5) {
      return base::make_error(
          fmt::format("invalid length {}, expected an array of five values", index_));
    }
    return status_;
  }

 private:
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  bool open(bool object) {
    if (depth_ == 0) {
      top_object_ = object;
      ++depth_;
      return true;
    }
    if (depth_ == 1 && !value(Container{})) return false;
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  bool value(Value v) {
    if (depth_ == 0) return fail("expected a host status object or array");
    if (depth_ != 1) return true;
    if (top_object_) return assign(key_, std::move(v));
    static constexpr const char* kOrder[] = {"service", "privilege", "version", "session",
                                             "password"};
    if (index_ >= 5) return fail("invalid length, expected an array of five values");
    return assign(kOrder[index_++], std::move(v));
  }

  bool assign(const std::string& field, Value v) {
    const auto wrong = [&](const char* expected) {
      return fail(fmt::format("invalid type for `{}`, expected {}", field, expected));
    };
    if (field == "service") {
      if (!std::holds_alternative<bool>(v)) return wrong("a boolean");
      status_.service = std::get<bool>(v);
      has_service_ = true;
    } else if (field == "privilege") {
      const auto* text = std::get_if<std::string>(&v);
      if (!text) return wrong("a string");
      if (*text == "user") {
        status_.privilege = Privilege::user;
      } else if (*text == "administrator") {
        status_.privilege = Privilege::administrator;
      } else if (*text == "system") {
        status_.privilege = Privilege::system;
      } else {
        return fail(
            fmt::format("unknown variant `{}`, expected one of `user`, "
                        "`administrator`, `system`",
                        *text));
      }
      has_privilege_ = true;
    } else if (field == "version") {
      auto* text = std::get_if<std::string>(&v);
      if (!text) return wrong("a string");
      status_.version = std::move(*text);
    } else if (field == "session") {
      if (std::holds_alternative<std::nullptr_t>(v)) {
        status_.session.reset();
      } else if (const auto* n = std::get_if<std::uint64_t>(&v);
                 n && *n <= std::numeric_limits<std::uint32_t>::max()) {
        status_.session = static_cast<std::uint32_t>(*n);
      } else {
        return wrong("an unsigned 32-bit number");
      }
    } else if (field == "password") {
      if (!std::holds_alternative<bool>(v)) return wrong("a boolean");
      status_.password = std::get<bool>(v);
    }
    return true;
  }

  int depth_ = 0;
  bool top_object_ = true;
  std::set<std::string> keys_;
  std::string key_;
  std::size_t index_ = 0;
  Status status_;
  bool has_service_ = false;
  bool has_privilege_ = false;
  std::string error_;
};

}  // namespace

std::string_view privilege_text(Privilege privilege) {
  switch (privilege) {
    case Privilege::user:
      return "user";
    case Privilege::administrator:
      return "administrator";
    case Privilege::system:
      return "system";
  }
  return "user";
}

std::string host_status_to_json(const Status& status) { return compact(status_object(status)); }

base::Result<Status> read_host_status(std::string_view text) {
  StatusReader reader;
  (void)nlohmann::json::sax_parse(text, &reader);
  return reader.result();
}

HostStatusFacts program_host_status_facts() {
  return HostStatusFacts{
      .has_server_argument =
          [] {
            const auto args = base::platform::own_command_line();
            for (std::size_t i = 1; i < args.size(); ++i)
              if (args[i] == "--server") return true;
            return false;
          },
      .run_systemctl =
          [](const std::vector<std::string>& args) { return platform::linux::run_systemctl(args); },
      .effective_user = [] { return platform::linux::effective_username(); },
      .has_permanent_password = [] { return vqz_common::config::has_permanent_password(); },
  };
}

std::string host_status_json(const HostStatusFacts& facts) {
  Status status;
  status.service = facts.has_server_argument() &&
                   facts.run_systemctl({"is-active", "--quiet", std::string(kServiceUnit)});
  status.privilege = facts.effective_user() == "root" ? Privilege::system : Privilege::user;
  status.password = facts.has_permanent_password();
  status.version = std::string(kOwnVersion);
  return host_status_to_json(status);
}

std::string host_status_json() { return host_status_json(program_host_status_facts()); }

void HostStatusCache::parse_host_status(std::string_view text) {
  auto status = read_host_status(text);
  if (!status) {
    LOG_WARN(kTarget, "Invalid internal host status: {}", status.error().message());
    return;
  }
  std::lock_guard lock(mutex_);
  status_ = std::move(*status);
}

std::string HostStatusCache::get_internal_host_status() const {
  auto status = cached();
  if (!status) return {};
  auto object = status_object(*status);
  object["other_session"] = false;
  return compact(object);
}

std::optional<Status> HostStatusCache::cached() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool is_root() { return platform::linux::effective_username() == "root"; }

}  // namespace libquorvane::internal_relay
