#include "src/internal_relay/update_check.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "libs/base/process.h"
#include "libs/base/url.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/proxy_settings.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/transport/tls_settings.h"
#include "src/internal_relay/program_files.h"
#include "src/internal_relay/update_signature.h"
#include "src/internal_relay/version_numbers.h"

namespace libquorvane::internal_relay {

namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "libquorvane::internal_relay::update";

bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing "/" of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The body of a GET with the no-cache header, at most `limit` bytes, or the failure's text.
base::Result<std::string> fetch_small(const std::string& address, const UpdateDeps& deps,
                                      std::size_t limit) {
  auto client = strict_https_client(address, deps);
  if (!client) return std::unexpected(client.error());
  common::HttpRequest get;
  get.method = "GET";
  get.url = address;
  get.timeout = deps.check_timeout;
  auto request = add_no_cache_header(std::move(get));
  if (!request) return std::unexpected(request.error());
  std::string body;
  common::HttpBodySink sink;
  sink.head = [&](const common::HttpHead& head) -> base::Result<void> {
    if (head.status >= 400 && head.status <= 599) {
      return base::make_error(
          fmt::format("HTTP status {} {} for {}", head.status, head.reason, address));
    }
    return {};
  };
  sink.piece = [&](std::string_view piece) -> base::Result<void> {
    if (body.size() + piece.size() > limit) {
      return base::make_error(
          fmt::format("the answer of {} is larger than {} bytes", address, limit));
    }
    body.append(piece);
    return {};
  };
  auto answer = vqz_common::runtime::block_on((*client)->send_streaming(std::move(*request), sink));
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return base::make_error(answer->error().message);
  return body;
}

bool keep_checking(const UpdateDeps& deps) {
  if (deps.sleep) return deps.sleep(std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return true;
}

}  // namespace

UpdateState& update_state() {
  static UpdateState state;
  return state;
}

UpdateDeps default_update_deps() {
  UpdateDeps deps;
  deps.host = std::string(kUpdateHost);
  deps.public_key = std::string(kUpdatePublicKey);
  return deps;
}

base::Result<InstallKind> locate_install_kind(const UpdatePaths& paths) {
  struct stat unit {};
  if (::stat(paths.unit_file.c_str(), &unit) == 0)
    return InstallKind{InstallKind::Kind::kService, {}};
  std::optional<std::string> appimage;
  if (paths.appimage) {
    appimage = paths.appimage();
  } else {
    appimage = base::environment_path("APPIMAGE");
  }
  if (appimage) return InstallKind{InstallKind::Kind::kAppImage, *appimage};
  fs::path exe;
  if (paths.executable) {
    auto found = paths.executable();
    if (!found) return std::unexpected(found.error());
    exe = *found;
  } else {
    std::error_code ec;
    exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return base::make_error(ec.message());
  }
  if (starts_with_components(exe, paths.package_root)) {
    return InstallKind{InstallKind::Kind::kPackage, exe};
  }
  if (!exe.has_parent_path() || exe.parent_path() == exe) {
    return base::make_error("Der Programmordner wurde nicht gefunden.");
  }
  return InstallKind{InstallKind::Kind::kFolder, exe.parent_path()};
}

std::string package_key_for(const base::Result<InstallKind>& kind, const UpdatePaths& paths) {
  if (!kind) return "tar";
  switch (kind->kind) {
    case InstallKind::Kind::kService:
    case InstallKind::Kind::kFolder:
      return "tar";
    case InstallKind::Kind::kAppImage:
      return "appimage";
    case InstallKind::Kind::kPackage: {
      std::error_code ec;
      return fs::exists(paths.dpkg, ec) ? "deb" : "rpm";
    }
  }
  return "tar";
}

fs::path path_with_suffix(const fs::path& path, std::string_view suffix) {
  return fs::path(path.native() + "." + std::string(suffix));
}

void remove_update_leftovers(const fs::path& path) {
  for (std::string_view suffix : {"old", "update"}) {
    const fs::path leftover = path_with_suffix(path, suffix);
    struct stat info {};
    if (::lstat(leftover.c_str(), &info) != 0) continue;
    if (::unlink(leftover.c_str()) != 0) {
      LOG_WARN(kTarget, "Failed to remove {}: {}", leftover.string(), std::strerror(errno));
    }
  }
}

base::Result<std::shared_ptr<common::HttpClient>> strict_https_client(std::string_view address,
                                                                      const UpdateDeps& deps) {
  auto url = base::parse_url(address);
  if (!url) return base::make_error(base::url_error_text(url.error()));
  if (url->scheme != "https") {
    return base::make_error(fmt::format("Strict HTTP client requires HTTPS: {}", address));
  }
  auto kind = common::TlsType::kBuiltinTls;
  if (deps.tls_memory) {
    auto choice = deps.tls_memory->tls_type(address);
    auto insecure = deps.tls_memory->accept_invalid_certs(address);
    if (choice && insecure && !*insecure) kind = *choice;
  }
  return std::make_shared<common::HttpClient>(kind, false, vqz_common::config::get_socks(),
                                              deps.trust_roots_pem);
}

base::Result<common::HttpRequest> add_no_cache_header(base::Result<common::HttpRequest> request) {
  if (request) request->headers.emplace_back("cache-control", "no-cache");
  return request;
}

base::Result<VersionDocument> read_version_document(std::string_view body,
                                                    std::string_view package_key) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return base::make_error("the version document is not one JSON document");
  VersionDocument out;
  if (!doc.is_object()) return out;
  if (auto v = doc.find("version"); v != doc.end() && v->is_string()) {
    out.version = v->get<std::string>();
  }
  auto files = doc.find("files");
  if (files == doc.end() || !files->is_object()) return out;
  auto entry = files->find(std::string(package_key));
  if (entry == files->end() || !entry->is_object()) return out;
  if (auto u = entry->find("url"); u != entry->end() && u->is_string()) {
    out.url = u->get<std::string>();
  }
  if (auto d = entry->find("sha256"); d != entry->end() && d->is_string()) {
    out.sha256 = base::ascii_lower(d->get<std::string>());
  }
  if (auto s = entry->find("size"); s != entry->end()) {
    if (s->is_number_unsigned()) {
      out.size = s->get<std::uint64_t>();
    } else if (s->is_number_integer() && s->get<std::int64_t>() >= 0) {
      out.size = static_cast<std::uint64_t>(s->get<std::int64_t>());
    }
  }
  return out;
}

base::Result<std::optional<UpdateInfo>> offered_update(const VersionDocument& document,
                                                       std::string_view host,
                                                       std::string_view own_version) {
  auto offered = parse_version_numbers(document.version);
  if (!offered) {
    return base::make_error(fmt::format("Die Versionsangabe „{}“ ist ungültig.", document.version));
  }
  const std::string prefix = fmt::format("https://{}/", host);
  const bool complete = !host.empty() && document.url && document.url->starts_with(prefix) &&
                        document.sha256 && is_lower_hex_digest(*document.sha256) && document.size &&
                        *document.size != 0;
  if (!complete) {
    return base::make_error(
        fmt::format("Die Angaben zur Version {} sind unvollständig.", document.version));
  }
  auto own = parse_version_numbers(own_version);
  if (!own || !version_less(*own, *offered)) return std::optional<UpdateInfo>{};
  return std::optional<UpdateInfo>{
      UpdateInfo{document.version, *document.url, *document.sha256, *document.size}};
}

base::Result<void> check_update_once(UpdateState& state, const UpdateDeps& deps) {
  auto key = parse_update_key(deps.public_key);
  if (!key) return base::make_error("no update key is built into this program");
  const std::string address = fmt::format("https://{}/version-linux.json", deps.host);
  auto body = fetch_small(address, deps, kMaxVersionDocument);
  if (!body) return std::unexpected(body.error());
  auto signature = fetch_small(address + ".sig", deps, kMaxSignatureText);
  if (!signature) return std::unexpected(signature.error());
  if (auto verified = verify_update_signature(*body, *signature, *key); !verified) {
    return verified;
  }
  const std::string package_key = package_key_for(locate_install_kind(deps.paths), deps.paths);
  auto document = read_version_document(*body, package_key);
  if (!document) return std::unexpected(document.error());
  auto result = offered_update(*document, deps.host, kOwnVersion);
  if (!result) return std::unexpected(result.error());
  std::lock_guard lock(state.mutex);
  if (!state.install_running) state.found = std::move(*result);
  return {};
}

void update_check_loop(UpdateState& state, UpdateDeps deps) {
  do {
    if (auto pass = check_update_once(state, deps); !pass) {
      LOG_WARN(kTarget, "Update check failed: {}", pass.error().message());
    }
  } while (keep_checking(deps));
}

bool check_internal_update(UpdateState& state, const UpdateDeps& deps) {
  auto own = parse_version_numbers(kOwnVersion);
  if (!own || std::all_of(own->begin(), own->end(), [](std::uint64_t n) { return n == 0; })) {
    return false;
  }
  {
    std::lock_guard lock(state.mutex);
    if (state.check_running) return false;
    state.check_running = true;
  }
  if (auto kind = locate_install_kind(deps.paths)) {
    if (kind->kind == InstallKind::Kind::kAppImage) {
      remove_update_leftovers(kind->path);
    } else if (kind->kind == InstallKind::Kind::kFolder) {
      remove_update_leftovers(kind->path / kProgramFileName);
      remove_update_leftovers(kind->path / kEngineLibraryName);
    }
  }
  if (!parse_update_key(deps.public_key)) {
    // Nothing could be trusted, so nothing is asked for.
    LOG_INFO(kTarget, "No update key is built into this program; updates are not checked");
    return false;
  }
  try {
    std::thread(update_check_loop, std::ref(state), deps).detach();
  } catch (const std::system_error& e) {
    LOG_ERROR(kTarget, "Failed to start the update check: {}", e.what());
    return false;
  }
  return true;
}

std::string get_internal_update_version(UpdateState& state) {
  std::lock_guard lock(state.mutex);
  return state.found ? state.found->version : std::string();
}

std::string get_internal_update_status(UpdateState& state) {
  std::lock_guard lock(state.mutex);
  return state.status;
}

std::string take_internal_update_error(UpdateState& state) {
  std::lock_guard lock(state.mutex);
  return std::exchange(state.last_error, std::string());
}

void check_internal_update() {
  static const UpdateDeps deps = default_update_deps();
  check_internal_update(update_state(), deps);
}
std::string get_internal_update_version() { return get_internal_update_version(update_state()); }
std::string get_internal_update_status() { return get_internal_update_status(update_state()); }
std::string take_internal_update_error() { return take_internal_update_error(update_state()); }
std::string get_internal_version() { return std::string(kOwnVersion); }

}  // namespace libquorvane::internal_relay
