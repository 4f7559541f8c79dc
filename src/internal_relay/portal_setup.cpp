#include "src/internal_relay/portal_setup.h"

#include <gst/gst.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>
#include <variant>

#include "libs/base/process.h"
#include "libs/base/utf8_text.h"
#include "libs/pixora/src/wayland/gdbus.h"
#include "libs/pixora/src/wayland/pipewire.h"
#include "libs/vqz_common/log/log.h"
#include "src/internal_relay/background_job.h"
#include "src/platform/linux/linux_platform.h"

namespace libquorvane::internal_relay {
namespace {

constexpr const char* kLog = "libquorvane::internal_relay::portal_setup";

std::string trim(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Lines at LF, a CR before the LF dropped; a final empty piece after the last LF is no line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines = split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  return lines;
}

struct ManagerCommands {
  std::vector<std::string> refresh;  // empty: none
  std::vector<std::string> upgrade;
  std::vector<std::string> install;
};

ManagerCommands commands_of(PackageManager m) {
  switch (m) {
    case PackageManager::kAptGet:
      return {{"apt-get", "-o", "DPkg::Lock::Timeout=120", "update"},
              {"apt-get", "-y", "-o", "DPkg::Lock::Timeout=120", "--no-remove", "install",
               "--only-upgrade"},
              {"apt-get", "-y", "-o", "DPkg::Lock::Timeout=120", "--no-remove", "install"}};
    case PackageManager::kDnf:
      return {{}, {"dnf", "-y", "--refresh", "upgrade"}, {"dnf", "-y", "--refresh", "install"}};
    case PackageManager::kZypper:
      return {{"zypper", "--non-interactive", "refresh"},
              {"zypper", "--non-interactive", "update"},
              {"zypper", "--non-interactive", "install"}};
  }
  return {};
}

// The helper's answer line as JSON; a line whose object repeats a key at the top reads as no
// object at all, since nlohmann would keep only one of the values and which one the helper meant
// cannot be told.
nlohmann::json helper_answer(const std::string& line) {
  std::set<std::string> keys;
  bool repeated = false;
  nlohmann::json::parser_callback_t note_keys = [&](int depth, nlohmann::json::parse_event_t event,
                                                    nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string() &&
        !keys.insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  nlohmann::json answer = nlohmann::json::parse(line, note_keys, false);
  if (repeated) return nullptr;
  return answer;
}

}  // namespace

std::string_view package_manager_text(PackageManager manager) {
  switch (manager) {
    case PackageManager::kAptGet:
      return "apt-get";
    case PackageManager::kDnf:
      return "dnf";
    case PackageManager::kZypper:
      return "zypper";
  }
  return "";
}

std::optional<PackageManager> detect_package_manager(const std::filesystem::path& root) {
  const std::pair<const char*, PackageManager> probes[] = {
      {"usr/bin/apt-get", PackageManager::kAptGet},
      {"usr/bin/dnf", PackageManager::kDnf},
      {"usr/bin/zypper", PackageManager::kZypper}};
  for (const auto& [path, manager] : probes) {
    std::error_code ec;
    if (std::filesystem::exists(root / path, ec)) return manager;
  }
  return std::nullopt;
}

std::vector<std::string> portal_backend_packages(std::string_view key,
                                                 std::optional<PackageManager> manager) {
  if (key == "kde") return {"xdg-desktop-portal-kde"};
  if (key == "gnome") return {"xdg-desktop-portal-gnome"};
  if (key == "cosmic") return {"xdg-desktop-portal-cosmic", "cosmic-comp"};
  if (key == "gstreamer" && manager) {
    switch (*manager) {
      case PackageManager::kAptGet:
        return {"gstreamer1.0-pipewire"};
      case PackageManager::kDnf:
        return {"pipewire-gstreamer"};
      case PackageManager::kZypper:
        return {"gstreamer-plugin-pipewire"};
    }
  }
  return {};
}

std::optional<std::string> portal_backend_of(std::string_view desktop) {
  for (const std::string& piece : split(desktop, ':')) {
    std::string part = base::ascii_lower(piece);
    if (part == "kde" || part == "gnome" || part == "cosmic") return part;
  }
  return std::nullopt;
}

std::vector<std::string> setup_keys(const PortalFinding& finding) {
  std::vector<std::string> keys;
  if (finding.missing) {
    if (!finding.backend) return keys;
    keys.push_back(*finding.backend);
  }
  if (finding.plugin) keys.emplace_back("gstreamer");
  return keys;
}

std::string portal_finding_json(const PortalFinding& finding) {
  if (finding.updated && !finding.missing) return "";
  nlohmann::json packages = nlohmann::json::array();
  for (const auto& key : setup_keys(finding))
    for (auto& p : portal_backend_packages(key, finding.manager)) packages.push_back(p);
  nlohmann::json j = nlohmann::json::object();
  j["desktop"] = finding.desktop;
  j["manager"] = finding.manager ? std::string(package_manager_text(*finding.manager)) : "";
  j["missing"] = finding.missing.value_or("");
  j["packages"] = std::move(packages);
  j["plugin"] = finding.plugin;
  j["service"] = finding.service;
  j["updated"] = finding.updated;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> version_from_query_output(bool rpm_family, std::string_view out) {
  const std::string text = trim(base::utf8_lossy(out));
  if (rpm_family) {
    if (text.empty()) return std::nullopt;
    return text;
  }
  constexpr std::string_view kInstalled = "installed ";
  if (text.size() <= 9 || !text.starts_with(kInstalled)) return std::nullopt;
  // "installed  1.0" names the version "1.0"; "installed   " names none.
  std::string version = trim(text.substr(kInstalled.size()));
  if (version.empty()) return std::nullopt;
  return version;
}

std::optional<std::string> installed_package_version(bool rpm_family, const std::string& package) {
  const std::vector<std::string> argv =
      rpm_family ? std::vector<std::string>{"rpm", "-q", "--qf", "%{EVR}", package}
                 : std::vector<std::string>{"dpkg-query", "-W", "-f=${db:Status-Status} ${Version}",
                                            package};
  base::ProcessOptions options;
  options.capture_stderr = false;
  auto run = base::run_process(argv, options);
  if (!run || !run->success()) return std::nullopt;
  return version_from_query_output(rpm_family, run->out);
}

std::string last_error_lines(std::string_view err, std::size_t count) {
  std::vector<std::string> lines = lines_of(base::utf8_lossy(err));
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
  return join(lines, " ");
}

base::Result<void> run_package_command(const std::vector<std::string>& command) {
  base::ProcessOptions options;
  options.env["DEBIAN_FRONTEND"] = "noninteractive";
  auto run = base::run_process(command, options);
  if (!run) return std::unexpected(run.error());
  if (run->success()) return {};
  return base::make_error("„" + join(command, " ") + "“ ist fehlgeschlagen. " +
                          last_error_lines(run->err));
}

std::optional<std::vector<std::string>> PackageCommandVisit::next() {
  while (at_ < pairs_.size()) {
    const Pair& pair = pairs_[at_++];
    if (pair.second.empty()) continue;
    std::vector<std::string> command = pair.first;
    command.insert(command.end(), pair.second.begin(), pair.second.end());
    return command;
  }
  return std::nullopt;
}

PortalHelperOutcome portal_setup_helper(std::string_view keys, const PortalHelperDeps& deps) {
  const auto failure = [](std::string text) { return PortalHelperOutcome{false, std::move(text)}; };
  if (deps.effective_username() != "root")
    return failure("Für die Einrichtung sind Administratorrechte erforderlich.");
  const auto manager = deps.package_manager();
  if (!manager)
    return failure("Auf diesem Rechner wurde keine unterstützte Paketverwaltung gefunden.");

  // Only names from the table reach the package manager, whatever the keys hold.
  std::vector<std::string> packages;
  std::set<std::string> seen;
  for (const std::string& key : split(keys, ',')) {
    auto names = portal_backend_packages(key, manager);
    if (names.empty()) return failure("Für diese Arbeitsumgebung ist kein Paket bekannt.");
    for (auto& n : names)
      if (seen.insert(n).second) packages.push_back(std::move(n));
  }

  const bool rpm_family = *manager != PackageManager::kAptGet;
  std::vector<std::optional<std::string>> before;
  std::vector<std::string> upgrade, install;
  for (const auto& p : packages) {
    before.push_back(installed_package_version(rpm_family, p));
    (before.back() ? upgrade : install).push_back(p);
  }

  const ManagerCommands commands = commands_of(*manager);
  if (!commands.refresh.empty()) {
    if (auto refreshed = run_package_command(commands.refresh); !refreshed)
      LOG_WARN(kLog, "{}", refreshed.error().message());
  }
  PackageCommandVisit visit({{commands.upgrade, upgrade}, {commands.install, install}});
  while (auto command = visit.next()) {
    if (auto done = run_package_command(*command); !done) return failure(done.error().message());
  }

  PortalHelperOutcome outcome;
  for (std::size_t i = 0; i < packages.size(); ++i) {
    if (installed_package_version(rpm_family, packages[i]) != before[i]) outcome.changed = true;
  }
  return outcome;
}

std::string portal_helper_line(const PortalHelperOutcome& outcome) {
  nlohmann::json j = nlohmann::json::object();
  j["changed"] = outcome.error.empty() && outcome.changed;
  j["error"] = outcome.error;
  j["success"] = outcome.error.empty();
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<void> run_portal_setup_role(std::string_view keys) {
  PortalHelperDeps deps;
  deps.effective_username = [] { return platform::linux::effective_username(); };
  deps.package_manager = [] { return detect_package_manager(); };
  const PortalHelperOutcome outcome = portal_setup_helper(keys, deps);
  std::cout << portal_helper_line(outcome) << '\n' << std::flush;
  if (!outcome.error.empty()) return base::make_error(outcome.error);
  return {};
}

std::optional<std::string> first_json_line(std::string_view out) {
  for (const std::string& line : lines_of(base::utf8_lossy(out))) {
    if (nlohmann::json::accept(line)) return line;
  }
  return std::nullopt;
}

base::Result<bool> read_helper_run(const HelperRunOutput& run, const HelperRunTexts& texts) {
  if (run.exit_code == 126)
    return base::make_error("Die Abfrage des Administratorpassworts wurde abgebrochen.");
  if (run.exit_code == 127)
    return base::make_error("Die Administratorrechte wurden nicht erteilt.");
  const auto line = first_json_line(run.out);
  if (!line) return base::make_error(texts.no_answer + trim(base::utf8_lossy(run.err)));
  const nlohmann::json answer = helper_answer(*line);
  if (run.exit_code == 0 && answer.is_object()) {
    const auto success = answer.find("success");
    if (success != answer.end() && success->is_boolean() && success->get<bool>()) {
      const auto changed = answer.find("changed");
      return changed != answer.end() && changed->is_boolean() && changed->get<bool>();
    }
  }
  if (answer.is_object()) {
    const auto error = answer.find("error");
    if (error != answer.end() && error->is_string())
      return base::make_error(error->get<std::string>());
  }
  return base::make_error(texts.failed);
}

base::Result<HelperRunOutput> run_through_pkexec(const std::string& pkexec,
                                                 const std::filesystem::path& program,
                                                 const std::string& argument) {
  base::ProcessOptions options;
  options.output_limit = kHelperOutputLimit;
  auto run = base::run_process({pkexec, program.string(), argument}, options);
  if (!run) {
    if (run.error().kind() == base::ErrorKind::kNotFound)
      return base::make_error("Das Programm „pkexec“ fehlt. Installieren Sie bitte polkit.");
    return std::unexpected(run.error());
  }
  return HelperRunOutput{run->exit_code, std::move(run->out), std::move(run->err)};
}

std::optional<PortalFinding> portal_setup_check(const PortalSetupDeps& deps) {
  namespace gdbus = pixora::wayland::gdbus;
  if (deps.display_server() != "wayland") return std::nullopt;
  PortalFinding finding;
  finding.service = deps.service_active();
  std::vector<std::string> interfaces = {"ScreenCast"};
  if (!finding.service) interfaces.emplace_back("RemoteDesktop");

  {
    // The connection lives on a context of its own, so the probe never runs another
    // thread's callbacks.
    gdbus::ContextScope context;
    pixora::wayland::DBusFailure open_failure;
    auto connection = gdbus::open_connection(deps.bus_address, &open_failure);
    if (!connection) {
      LOG_WARN(kLog, "Portal check: no session bus: {}", connection.error().message());
    } else {
      for (const auto& interface : interfaces) {
        const std::string name = "org.freedesktop.portal." + interface;
        auto version = gdbus::uint32_property(
            connection->get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
            name.c_str(), "version", std::chrono::milliseconds(deps.probe_timeout_ms));
        if (version) continue;
        const auto& error_name = version.error().name;
        if (error_name && (*error_name == "org.freedesktop.DBus.Error.UnknownInterface" ||
                           *error_name == "org.freedesktop.DBus.Error.InvalidArgs")) {
          finding.missing = interface;
        } else {
          LOG_WARN(kLog, "Portal check: {} could not be asked: {}", interface,
                   pixora::wayland::dbus_failure_detail(version.error()));
        }
        break;
      }
    }
  }

  finding.plugin = deps.plugin_missing();
  finding.desktop = deps.current_desktop();
  finding.backend = portal_backend_of(finding.desktop);
  finding.manager = deps.package_manager();
  LOG_INFO(kLog,
           "Screen sharing on {} lacks the portal interface {}, pipewiresrc missing: {}, "
           "service: {}",
           finding.desktop,
           finding.missing ? "Some(\"" + *finding.missing + "\")" : std::string("None"),
           finding.plugin, finding.service);
  if (!finding.missing && !finding.plugin) return std::nullopt;
  return finding;
}

std::string portal_setup_run(const std::string& keys, const PortalSetupDeps& deps, bool* changed) {
  *changed = false;
  const auto failed = [](const std::string& cause) {
    return "Die Einrichtung ist fehlgeschlagen. Ursache: " + cause;
  };
  auto program = deps.helper_program();
  if (!program) return failed(program.error().message());
  const auto& [path, folder] = *program;

  std::string text;
  auto run = run_through_pkexec(deps.pkexec, path, "--internal-portal-setup=" + keys);
  if (!run) {
    text = failed(run.error().message());
  } else {
    auto read = read_helper_run(*run);
    if (!read) {
      text = failed(read.error().message());
    } else {
      *changed = *read;
      text = *read ? "changed" : "unchanged";
    }
  }
  if (folder) {
    std::error_code ec;
    std::filesystem::remove_all(*folder, ec);
    if (ec) LOG_WARN(kLog, "Failed to remove {}: {}", folder->string(), ec.message());
  }
  return text;
}

// The state (unchecked, checking, nothing to do, or a finding) and the result text, each under
// its own lock; the threads hold the state alive after the handlers' owner is gone.
struct PortalSetup::State {
  enum class Phase { kUnchecked, kChecking, kNothingToDo, kFinding };
  PortalSetupDeps deps;
  std::mutex state_mutex;
  Phase phase = Phase::kUnchecked;
  PortalFinding finding;
  BackgroundJob run;
};

PortalSetup::PortalSetup(PortalSetupDeps deps) : state_(std::make_shared<State>()) {
  state_->deps = std::move(deps);
}

std::string PortalSetup::get_internal_portal_setup() {
  std::lock_guard lock(state_->state_mutex);
  switch (state_->phase) {
    case State::Phase::kUnchecked:
      state_->phase = State::Phase::kChecking;
      std::thread([state = state_] {
        auto finding = portal_setup_check(state->deps);
        std::lock_guard lock(state->state_mutex);
        if (finding) {
          state->finding = std::move(*finding);
          state->phase = State::Phase::kFinding;
        } else {
          state->phase = State::Phase::kNothingToDo;
        }
      }).detach();
      return "";
    case State::Phase::kChecking:
    case State::Phase::kNothingToDo:
      return "";
    case State::Phase::kFinding:
      return portal_finding_json(state_->finding);
  }
  return "";
}

void PortalSetup::start_internal_portal_setup() {
  std::string keys;
  {
    std::lock_guard lock(state_->state_mutex);
    if (state_->phase != State::Phase::kFinding) return;
    keys = join(setup_keys(state_->finding), ",");
  }
  if (keys.empty()) return;
  state_->run.start([state = state_, keys] {
    bool changed = false;
    std::string text = portal_setup_run(keys, state->deps, &changed);
    if (changed) {
      std::lock_guard lock(state->state_mutex);
      if (state->phase == State::Phase::kFinding) state->finding.updated = true;
    }
    return text;
  });
}

std::string PortalSetup::get_internal_portal_setup_result() { return state_->run.result(); }

bool gstreamer_pipewiresrc_missing() {
  if (auto init = pixora::wayland::gstreamer_init(); !init) {
    LOG_WARN(kLog, "Failed to initialise GStreamer: {}", init.error().message());
    return true;
  }
  GstElementFactory* factory = gst_element_factory_find("pipewiresrc");
  if (!factory) return true;
  gst_object_unref(factory);
  return false;
}

PortalSetupDeps default_portal_setup_deps() {
  PortalSetupDeps deps;
  deps.display_server = [] { return platform::linux::display_server(); };
  deps.service_active = [] {
    return platform::linux::run_systemctl({"is-active", "--quiet", "pelvantor.service"});
  };
  deps.plugin_missing = [] { return gstreamer_pipewiresrc_missing(); };
  deps.current_desktop = [] {
    const char* v = std::getenv("XDG_CURRENT_DESKTOP");
    return std::string(v ? v : "");
  };
  deps.package_manager = [] { return detect_package_manager(); };
  deps.helper_program =
      []() -> base::Result<std::pair<std::filesystem::path, std::optional<std::filesystem::path>>> {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return base::make_error("Das laufende Programm wurde nicht gefunden: " + ec.message());
    return std::pair{self, std::optional<std::filesystem::path>{}};
  };
  return deps;
}

}  // namespace libquorvane::internal_relay
