#include "src/core_main/one_shot.h"

#include <filesystem>

#include "libs/vqz_common/config/config_settings.h"
#include "src/common/startup/builtin_settings.h"
#include "src/core_main/config_import.h"
#include "src/core_main/custom_server_text.h"

namespace libquorvane::core_main {
namespace {

namespace cfg = vqz_common::config;

constexpr const char* kSettingsDisabled = "Settings are disabled!";
constexpr const char* kPrivileges = "Installation and administrative privileges required!";

}  // namespace

bool is_one_shot_command(std::string_view a) {
  for (std::string_view c : {"--get-id", "--set-id", "--config", "--option", "--assign", "--deploy",
                             "--password", "--set-unlock-pin", "--import-config"})
    if (a == c) return true;
  return false;
}

base::Result<std::string> absolute_import_path(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return base::make_error("Failed to read the working directory: " + ec.message());
  return (cwd / path).string();
}

base::Result<int> run_one_shot(const std::vector<std::string>& args, Context& ctx) {
  const std::string& cmd = args.at(0);
  const size_t n = args.size();
  auto say = [&](std::string_view text) { ctx.out << text << '\n'; };
  const bool blocked = common::command_line_settings_blocked();

  if (cmd == "--get-id") {
    say(ctx.link.id_from_service());
  } else if (cmd == "--set-id") {
    if (blocked) {
      say(kSettingsDisabled);
    } else if (cfg::builtin_setting_is("disable-change-id", "Y")) {
      say("Changing ID is disabled!");
    } else if (n == 2) {
      if (!ctx.privileged()) {
        say(kPrivileges);
      } else {
        std::string error = ctx.link.change_id(args[1], ctx.link.id_from_service());
        say(error.empty() ? "Done!" : error);
      }
    }
  } else if (cmd == "--password") {
    if (blocked) {
      say(kSettingsDisabled);
    } else if (cfg::builtin_setting_is("disable-change-permanent-password", "Y")) {
      say("Changing permanent password is disabled!");
    } else if (n == 2) {
      if (!ctx.privileged()) {
        say(kPrivileges);
      } else if (auto set = ctx.link.set_permanent_password(args[1]); !set) {
        say(set.error().message());
      } else {
        say("Done!");
      }
    }
  } else if (cmd == "--set-unlock-pin") {
    if (cfg::builtin_setting_is("disable-unlock-pin", "Y")) say("Unlock PIN is disabled!");
  } else if (cmd == "--option") {
    if (blocked) {
      say(kSettingsDisabled);
    } else if (!ctx.privileged()) {
      say(kPrivileges);
    } else if (n == 3) {
      // Nothing is printed on success; a failed request prints its error text.
      if (auto set = ctx.link.set_server_option(args[1], args[2]); !set) say(set.error().message());
    } else if (n == 2) {
      auto options = ctx.link.server_options();
      if (!options) {
        say(options.error().message());
      } else {
        auto it = options->find(args[1]);
        say(it == options->end() ? "" : it->second);
      }
    }
  } else if (cmd == "--config") {
    if (n != 2) return 0;
    if (!ctx.privileged()) {
      say(kPrivileges);
      return 0;
    }
    std::string name = args[1];
    if (!name.ends_with(".exe")) name += ".exe";
    auto server = core_main::parse_custom_server_text(name);
    if (server && !server->host.empty()) {
      // The first failed request prints its error and ends the command: the others would fail
      // the same way.
      for (const auto& [key, value] :
           {std::pair<const char*, const std::string&>{"key", server->key},
            {"custom-rendezvous-server", server->host},
            {"api-server", server->api},
            {"relay-server", server->relay}}) {
        if (auto set = ctx.link.set_ui_option(key, value); !set) {
          say(set.error().message());
          break;
        }
      }
    }
  } else if (cmd == "--assign") {
    core_main::CommandContext dc{ctx.link, ctx.api, ctx.out, ctx.privileged};
    core_main::run_assign_command(args, dc);
  } else if (cmd == "--deploy") {
    core_main::CommandContext dc{ctx.link, ctx.api, ctx.out, ctx.privileged};
    return core_main::run_deploy_command(args, dc);
  } else if (cmd == "--import-config") {
    if (n != 2) return 0;
    auto path = absolute_import_path(args[1]);
    if (!path) return std::unexpected(path.error());
    core_main::import_config(*path);
  }
  return 0;
}

}  // namespace libquorvane::core_main
