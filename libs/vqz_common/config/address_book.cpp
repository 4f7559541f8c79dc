#include "libs/vqz_common/config/address_book.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "libs/base/atomic_file.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/config_file.h"
#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/password_security.h"

namespace vqz_common::config {
namespace {

using nlohmann::json;

base::Error invalid(std::string message) {
  return base::Error(std::move(message), base::ErrorKind::kInvalidData);
}

std::string type_name(const json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.dump());
  if (v.is_number_float()) return fmt::format("floating point `{}`", v.dump());
  if (v.is_string()) return fmt::format("string {}", v.dump());
  if (v.is_array()) return "sequence";
  return "map";
}

base::Error wrong_type(const json& v, std::string_view expected) {
  return invalid(fmt::format("invalid type: {}, expected {}", type_name(v), expected));
}

base::Result<std::string> read_text(const json& v) {
  if (!v.is_string()) return std::unexpected(wrong_type(v, "a string"));
  return v.get<std::string>();
}

base::Result<std::vector<std::string>> read_texts(const json& v) {
  if (!v.is_array()) return std::unexpected(wrong_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    auto t = read_text(e);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// Walks the fields of one object; `field` handles a known key and returns false for unknown
// ones, which are skipped whatever their value.
template <class Field>
base::Result<void> read_object(const json& v, std::string_view what, Field field) {
  if (!v.is_object()) return std::unexpected(wrong_type(v, what));
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto r = field(it.key(), it.value());
    if (!r) return r;
  }
  return {};
}

// Each reads the named field when the key is its name and ends the field's handling there.
#define AB_READ(name, reader)                    \
  do {                                           \
    if (key == #name) {                          \
      auto t = reader(value);                    \
      if (!t) return std::unexpected(t.error()); \
      out.name = std::move(*t);                  \
      return {};                                 \
    }                                            \
  } while (0)
#define AB_TEXT(name) AB_READ(name, read_text)
#define AB_TEXTS(name) AB_READ(name, read_texts)

base::Result<AbPeer> read_peer(const json& v) {
  AbPeer out;
  auto r = read_object(v, "struct AbPeer",
                       [&](const std::string& key, const json& value) -> base::Result<void> {
                         AB_TEXT(id);
                         AB_TEXT(hash);
                         AB_TEXT(username);
                         AB_TEXT(hostname);
                         AB_TEXT(platform);
                         AB_TEXT(alias);
                         AB_TEXTS(tags);
                         return {};
                       });
  if (!r) return std::unexpected(r.error());
  return out;
}

base::Result<AbEntry> read_entry(const json& v) {
  AbEntry out;
  auto r = read_object(v, "struct AbEntry",
                       [&](const std::string& key, const json& value) -> base::Result<void> {
                         AB_TEXT(guid);
                         AB_TEXT(name);
                         AB_TEXTS(tags);
                         AB_TEXT(tag_colors);
                         if (key == "peers") {
                           if (!value.is_array()) {
                             return std::unexpected(wrong_type(value, "a sequence"));
                           }
                           for (const auto& p : value) {
                             auto peer = read_peer(p);
                             if (!peer) return std::unexpected(peer.error());
                             out.peers.push_back(std::move(*peer));
                           }
                         }
                         return {};
                       });
  if (!r) return std::unexpected(r.error());
  return out;
}

#undef AB_TEXT
#undef AB_TEXTS
#undef AB_READ

}  // namespace

std::string utf8_lossy(std::string_view in) { return base::utf8_lossy(in); }

base::Result<Ab> parse_ab(std::string_view text) {
  // A key given twice in one of the three records fails the document (nlohmann alone would
  // keep the last one); values under unknown keys are skipped whatever they hold.
  enum class Role { kAb, kEntry, kPeer, kEntries, kPeers, kOther };
  struct Frame {
    Role role;
    std::set<std::string> keys;
    std::string last_key;
  };
  std::vector<Frame> frames;
  std::string duplicate;
  json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
    using E = json::parse_event_t;
    Frame* parent = frames.empty() ? nullptr : &frames.back();
    switch (event) {
      case E::object_start: {
        Role role = Role::kOther;
        if (!parent) {
          role = Role::kAb;
        } else if (parent->role == Role::kEntries) {
          role = Role::kEntry;
        } else if (parent->role == Role::kPeers) {
          role = Role::kPeer;
        }
        frames.push_back({role, {}, {}});
        break;
      }
      case E::array_start: {
        Role role = Role::kOther;
        if (parent && parent->role == Role::kAb && parent->last_key == "ab_entries") {
          role = Role::kEntries;
        } else if (parent && parent->role == Role::kEntry && parent->last_key == "peers") {
          role = Role::kPeers;
        }
        frames.push_back({role, {}, {}});
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case E::key:
        if (parent) {
          parent->last_key = parsed.get<std::string>();
          bool record = parent->role == Role::kAb || parent->role == Role::kEntry ||
                        parent->role == Role::kPeer;
          if (record && !parent->keys.insert(parent->last_key).second && duplicate.empty()) {
            duplicate = parent->last_key;
          }
        }
        break;
      case E::value:
        break;
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(text, cb);
  } catch (const json::exception& e) {
    return std::unexpected(invalid(e.what()));
  }
  if (!duplicate.empty())
    return std::unexpected(invalid(fmt::format("duplicate field `{}`", duplicate)));
  Ab ab;
  auto r = read_object(doc, "struct Ab",
                       [&](const std::string& key, const json& value) -> base::Result<void> {
                         if (key == "access_token") {
                           auto t = read_text(value);
                           if (!t) return std::unexpected(t.error());
                           ab.access_token = std::move(*t);
                         } else if (key == "ab_entries") {
                           if (!value.is_array()) {
                             return std::unexpected(wrong_type(value, "a sequence"));
                           }
                           for (const auto& e : value) {
                             auto entry = read_entry(e);
                             if (!entry) return std::unexpected(entry.error());
                             ab.ab_entries.push_back(std::move(*entry));
                           }
                         }
                         return {};
                       });
  if (!r) return std::unexpected(r.error());
  return ab;
}

std::filesystem::path address_book_path() { return config_dir_path(app_name() + "_ab"); }

std::optional<Ab> read_address_book_cache() {
  auto path = address_book_path();
  if (path.empty()) return std::nullopt;
  auto content = base::read_file(path);
  if (!content) return std::nullopt;
  config::ByteVector sealed(content->begin(), content->end());
  auto opened = config::symmetric_crypt(sealed, /*encrypt=*/false);
  if (!opened) return std::nullopt;
  auto unpacked = compress::decompress(*opened);
  std::string text =
      utf8_lossy(std::string_view(reinterpret_cast<const char*>(unpacked.data()), unpacked.size()));
  auto ab = parse_ab(text);
  if (!ab) return std::nullopt;
  return std::move(*ab);
}

std::optional<std::vector<uint8_t>> find_remembered_password_hash(const Ab& ab,
                                                                  std::string_view access_token,
                                                                  std::string_view remote_id) {
  if (access_token.empty() || ab.access_token != access_token) return std::nullopt;
  for (const auto& entry : ab.ab_entries) {
    if (entry.name != "Legacy address book" && entry.name != "My address book") continue;
    for (const auto& peer : entry.peers) {
      if (peer.id == remote_id) return config::base64_decode(peer.hash);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> remembered_password_hash(std::string_view remote_id) {
  std::string token = get_local_option("access_token");
  if (token.empty()) return std::nullopt;
  auto ab = read_address_book_cache();
  if (!ab) return std::nullopt;
  return find_remembered_password_hash(*ab, token, remote_id);
}

}  // namespace vqz_common::config
