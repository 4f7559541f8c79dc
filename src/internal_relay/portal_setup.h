#pragma once

// What screen sharing on a Wayland desktop still lacks (the portal back-end, GStreamer's
// pipewiresrc), the main window's handlers that report it and install the packages, and the
// privileged helper that "pkexec" runs for that ("--internal-portal-setup=").

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace libquorvane::internal_relay {

enum class PackageManager { kAptGet, kDnf, kZypper };

// "apt-get", "dnf" or "zypper".
std::string_view package_manager_text(PackageManager manager);

// The first of /usr/bin/apt-get, /usr/bin/dnf, /usr/bin/zypper under `root` that exists
// (links followed).
std::optional<PackageManager> detect_package_manager(const std::filesystem::path& root = "/");

// The packages of a back-end name ("kde", "gnome", "cosmic") or of "gstreamer" for a manager.
std::vector<std::string> portal_backend_packages(std::string_view key,
                                                 std::optional<PackageManager> manager);

// "kde", "gnome" or "cosmic": the first ':'-separated part of an XDG_CURRENT_DESKTOP value that
// is one of these in ASCII lower case.
std::optional<std::string> portal_backend_of(std::string_view desktop);

struct PortalFinding {
  std::string desktop;
  std::optional<std::string> missing;  // "ScreenCast" or "RemoteDesktop"
  std::optional<std::string> backend;
  bool plugin = false;  // pipewiresrc is missing
  bool service = false;
  bool updated = false;
  std::optional<PackageManager> manager;
};

std::vector<std::string> setup_keys(const PortalFinding& finding);
// The main window's text of a finding (compact JSON, keys in order); empty once a run changed
// packages and no interface is missing.
std::string portal_finding_json(const PortalFinding& finding);

// --- Package versions and commands -----------------------------------------------------------

// The installed version from a version query's output: rpm's "%{EVR}" (any non-empty text) or
// dpkg-query's "${db:Status-Status} ${Version}" ("installed " and the version). None: not
// installed.
std::optional<std::string> version_from_query_output(bool rpm_family, std::string_view out);
// Runs the version query; every problem reads as not installed.
std::optional<std::string> installed_package_version(bool rpm_family, const std::string& package);

// The last `count` lines of a tool's error output (LF-separated, a CR before the LF dropped,
// invalid UTF-8 replaced) joined by single blanks.
std::string last_error_lines(std::string_view err, std::size_t count = 3);

// Runs one package-manager command (program first) with DEBIAN_FRONTEND=noninteractive and
// standard input closed; the start error, or "„{command}“ ist fehlgeschlagen. {last lines}".
base::Result<void> run_package_command(const std::vector<std::string>& command);

// Visits (prefix, packages) pairs in order: each non-empty pair gives the prefix followed by its
// packages; pairs without packages are skipped.
class PackageCommandVisit {
 public:
  using Pair = std::pair<std::vector<std::string>, std::vector<std::string>>;
  explicit PackageCommandVisit(std::vector<Pair> pairs) : pairs_(std::move(pairs)) {}
  std::optional<std::vector<std::string>> next();

 private:
  std::vector<Pair> pairs_;
  std::size_t at_ = 0;
};

// --- The privileged helper -------------------------------------------------------------------

struct PortalHelperDeps {
  std::function<std::string()> effective_username;
  std::function<std::optional<PackageManager>()> package_manager;
};

struct PortalHelperOutcome {
  bool changed = false;
  std::string error;  // empty on success
};

// The helper's work for comma-separated setup keys.
PortalHelperOutcome portal_setup_helper(std::string_view keys, const PortalHelperDeps& deps);
// {"changed":..,"error":..,"success":..}
std::string portal_helper_line(const PortalHelperOutcome& outcome);
// The role body: prints the one JSON line, fails with the error (the start-up then reports it
// and ends with status 1).
base::Result<void> run_portal_setup_role(std::string_view keys);

// --- The main window's side ------------------------------------------------------------------

// The outcome of a "pkexec" run of the helper: its exit status, standard output and error.
struct HelperRunOutput {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// What a helper's run reads as when it names no outcome: the text before its trimmed error
// output when no line of standard output is JSON, and the failure without an "error" text.
struct HelperRunTexts {
  std::string no_answer = "Der Hilfsprozess hat kein Ergebnis gemeldet. ";
  std::string failed = "Die Paketverwaltung hat einen Fehler gemeldet.";
};
// Reads a run into its answer's "changed" (true/false; false when the answer has none) or the
// failure cause: pkexec's exit codes 126 and 127 first, then the helper's first JSON line.
base::Result<bool> read_helper_run(const HelperRunOutput& run, const HelperRunTexts& texts = {});

// Each output of a helper's run is kept up to this many bytes.
inline constexpr std::size_t kHelperOutputLimit = 1u << 20;
// Runs `program` with the one `argument` through `pkexec` (no shell) and waits for it: standard
// input the null device, both outputs captured. Fails only when pkexec cannot be started: the
// missing polkit's text when it is not found, else the start error.
base::Result<HelperRunOutput> run_through_pkexec(const std::string& pkexec,
                                                 const std::filesystem::path& program,
                                                 const std::string& argument);
// The first line of standard output (LF or CRLF ends a line) that reads as JSON.
std::optional<std::string> first_json_line(std::string_view out);

struct PortalSetupDeps {
  std::function<std::string()> display_server;
  std::function<bool()> service_active;
  std::string bus_address;  // empty: the session's
  // Whether pipewiresrc is missing (or GStreamer does not start).
  std::function<bool()> plugin_missing;
  std::function<std::string()> current_desktop;
  std::function<std::optional<PackageManager>()> package_manager;
  // The program pkexec runs and a folder to remove afterwards (none: nothing to remove).
  std::function<
      base::Result<std::pair<std::filesystem::path, std::optional<std::filesystem::path>>>()>
      helper_program;
  std::string pkexec = "pkexec";
  int probe_timeout_ms = 5000;
};

// The probe of what is missing: none when there is nothing to do.
std::optional<PortalFinding> portal_setup_check(const PortalSetupDeps& deps);
// The run's new result text ("changed", "unchanged" or the failure text) and whether it changed.
std::string portal_setup_run(const std::string& keys, const PortalSetupDeps& deps, bool* changed);

// The handlers the page calls by name; the check and the run go to detached threads that keep
// the shared state alive.
class PortalSetup {
 public:
  explicit PortalSetup(PortalSetupDeps deps);
  std::string get_internal_portal_setup();
  void start_internal_portal_setup();
  std::string get_internal_portal_setup_result();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The real probes: GStreamer's registry for pipewiresrc, XDG_CURRENT_DESKTOP, /usr/bin.
bool gstreamer_pipewiresrc_missing();
PortalSetupDeps default_portal_setup_deps();

}  // namespace libquorvane::internal_relay
