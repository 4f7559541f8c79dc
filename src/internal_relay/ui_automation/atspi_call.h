#pragma once

// The one road by which window automation talks to the accessibility bus: blocking GDBus calls
// of at most two seconds each, their errors sorted into a few kinds, and those kinds turned into
// the failures an agent reads. libatspi is not used: it hides the calls, time-outs and error
// names this layer has to control.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/result.h"
#include "src/internal_relay/ui_automation/answers.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace libquorvane::internal_relay::ui_automation {

inline constexpr std::string_view kCallLogTarget =
    "libquorvane::internal_relay::ui_automation::atspi";

// Every call on the accessibility bus waits this long for its reply, no more.
inline constexpr std::chrono::milliseconds kAtspiCallLimit{2000};

inline constexpr char kNoAnswerText[] = "Das Programm antwortet nicht.";

// AtspiError; the other layer calls it AutomationError (Stale = Gone, Failed = Other).
struct AtspiError {
  enum class Kind { kGone, kDenied, kInvalid, kOther };
  Kind kind = Kind::kOther;
  // The German text of kInvalid, the explanation of kOther; empty otherwise.
  std::string text;

  static AtspiError gone() { return {Kind::kGone, {}}; }
  static AtspiError denied() { return {Kind::kDenied, {}}; }
  static AtspiError invalid(std::string t) { return {Kind::kInvalid, std::move(t)}; }
  static AtspiError other(std::string t) { return {Kind::kOther, std::move(t)}; }
  bool operator==(const AtspiError&) const = default;
};

template <class T>
using AtspiResult = std::expected<T, AtspiError>;

// A failed D-Bus call as the bus reported it: the remote error name (empty when it had none)
// and its message. A reply of the wrong type has no name and says what it found.
struct DbusCallError {
  std::string name;
  std::string message;
};

// atspi_map_dbus_error (also atspi_error_from_dbus).
AtspiError atspi_map_dbus_error(const DbusCallError& error);

// atspi_failure (also automation_error_message): `element_id` is the number of the element the
// command named by its id, when it named one.
AutomationFailure atspi_failure(const AtspiError& error,
                                std::optional<std::uint64_t> element_id = std::nullopt);

// The stale texts, which the registry shares.
std::string stale_element_text(std::uint64_t element_id);

// An owned GVariant reference.
class Variant {
 public:
  Variant() = default;
  explicit Variant(GVariant* adopted) : value_(adopted) {}
  ~Variant();
  Variant(Variant&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }
  Variant& operator=(Variant&& other) noexcept;
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  GVariant* get() const { return value_; }

 private:
  GVariant* value_ = nullptr;
};

// AccessibleRef (also ChildRef).
struct AccessibleRef {
  std::string bus_name;
  std::string object_path;
  bool operator==(const AccessibleRef&) const = default;
};

inline constexpr char kNullPath[] = "/org/a11y/atspi/null";
inline constexpr char kRegistryBusName[] = "org.a11y.atspi.Registry";
inline constexpr char kRegistryRootPath[] = "/org/a11y/atspi/accessible/root";

// A new connection to the message bus at `address` as a client (it says "Hello"), which does
// not end the process when the bus closes; the caller owns the reference. A failure carries the
// D-Bus error's message (empty when it has none or it is not UTF-8).
base::Result<GDBusConnection*> open_message_bus(const std::string& address);

// The user's own session bus, tried when the session bus cannot be opened:
// "unix:path=/run/user/{real uid}/bus".
std::string user_bus_address();

// The worker's connection to the accessibility bus. Used on the worker thread only.
class AtspiBus {
 public:
  // Connects as a message-bus client (it says "Hello"); the process does not end when the bus
  // closes.
  static base::Result<AtspiBus> connect(const std::string& address);
  // Takes a reference of an open connection (tests).
  static AtspiBus adopt(GDBusConnection* connection);
  AtspiBus() = default;
  ~AtspiBus();
  AtspiBus(AtspiBus&& other) noexcept;
  AtspiBus& operator=(AtspiBus&& other) noexcept;
  AtspiBus(const AtspiBus&) = delete;
  AtspiBus& operator=(const AtspiBus&) = delete;

  GDBusConnection* connection() const { return connection_; }

  // A command starts: programs that did not answer in the last command get their chance again,
  // and walks stop at `deadline`.
  void begin_command(
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
      const base::Clock& clock = base::system_clock());
  // Whether the command's deadline has passed; walks stop then.
  bool past_deadline() const;
  // Bus names that gave no answer in this command; every further call to them fails at once
  // so that a hung program costs one time-out per command, not one per element.
  const std::set<std::string>& unresponsive() const { return unresponsive_; }

  // One blocking method call. `params` is consumed (may be null); `reply_type` is the expected
  // reply signature such as "(a(so))", or null to take any. An invalid bus name or path is refused
  // before sending.
  std::expected<Variant, DbusCallError> call(const std::string& bus_name, const std::string& path,
                                             const char* interface, const char* member,
                                             GVariant* params, const char* reply_type);
  // A D-Bus property through "org.freedesktop.DBus.Properties" "Get": the variant's content,
  // which must have type `value_type`.
  std::expected<Variant, DbusCallError> get_property(const AccessibleRef& object,
                                                     const char* interface, const char* property,
                                                     const char* value_type);

 private:
  explicit AtspiBus(GDBusConnection* connection) : connection_(connection) {}

  GDBusConnection* connection_ = nullptr;
  std::set<std::string> unresponsive_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  const base::Clock* clock_ = &base::system_clock();
};

// atspi_bus_connect: switches the desktop's accessibility support on through the session bus
// at `session_address` (else `fallback_address`), asks it for the accessibility bus and
// connects there. A failure is "Der Bus der Bedienungshilfen ist nicht erreichbar: {message}".
base::Result<AtspiBus> atspi_bus_connect(const std::string& session_address,
                                         const std::string& fallback_address);

// The calls. Each failure is the mapped AtspiError unless said otherwise.
AtspiResult<std::vector<AccessibleRef>> atspi_get_children(AtspiBus& bus,
                                                           const AccessibleRef& object);
// Any failure gives an empty list.
std::vector<std::string> atspi_get_interfaces(AtspiBus& bus, const AccessibleRef& object);
// The state words (u32 each); a reply that is not "au" fails.
AtspiResult<std::vector<std::uint32_t>> atspi_get_state(AtspiBus& bus, const AccessibleRef& object);
// The role number ("GetRole"); a reply that is not "(u)" fails.
AtspiResult<std::uint32_t> atspi_get_role(AtspiBus& bus, const AccessibleRef& object);
// "GetText" from offset 0 to `end` (-1: the whole text).
AtspiResult<std::string> atspi_get_text(AtspiBus& bus, const AccessibleRef& object,
                                        std::int32_t end = -1);
AtspiResult<double> atspi_get_number_property(AtspiBus& bus, const AccessibleRef& object,
                                              const char* interface, const char* property);
// atspi_get_string_property (also application_text_property).
AtspiResult<std::string> atspi_get_string_property(AtspiBus& bus, const AccessibleRef& object,
                                                   const char* interface, const char* property);
AtspiResult<std::int32_t> atspi_get_int_property(AtspiBus& bus, const AccessibleRef& object,
                                                 const char* interface, const char* property);
AtspiResult<void> atspi_set_double_property(AtspiBus& bus, const AccessibleRef& object,
                                            const char* interface, const char* property,
                                            double value);
AtspiResult<bool> atspi_call_int_to_bool(AtspiBus& bus, const AccessibleRef& object,
                                         const char* interface, const char* method,
                                         std::int32_t argument);
AtspiResult<bool> atspi_call_string_to_bool(AtspiBus& bus, const AccessibleRef& object,
                                            const char* interface, const char* method,
                                            const std::string& argument);
// The process id behind a unique bus name ("GetConnectionUnixProcessID"), uncached.
std::optional<std::uint32_t> atspi_query_connection_pid(AtspiBus& bus, const std::string& bus_name);

// True when state `n` is set in the state words (a missing word: all off).
bool atspi_state_set(const std::vector<std::uint32_t>& states, unsigned n);

inline constexpr unsigned kStateChecked = 4;
inline constexpr unsigned kStateDefunct = 6;
inline constexpr unsigned kStateEditable = 7;
inline constexpr unsigned kStateEnabled = 8;
inline constexpr unsigned kStateExpandable = 9;
inline constexpr unsigned kStateExpanded = 10;
inline constexpr unsigned kStateFocused = 12;
inline constexpr unsigned kStateSelectable = 22;
inline constexpr unsigned kStateSelected = 23;
inline constexpr unsigned kStateSensitive = 24;
inline constexpr unsigned kStateShowing = 25;
inline constexpr unsigned kStateIndeterminate = 32;

}  // namespace libquorvane::internal_relay::ui_automation
