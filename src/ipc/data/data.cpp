#include "src/ipc/data/data.h"

#include <array>

#include "src/ipc/data/ipc_value_codec.h"
#include "src/ipc/data/ipc_value_tagged.h"

namespace libquorvane::ipc {

// ---- configuration records as they travel in a configuration sync ----

template <>
struct RecordDesc<Socks5Server> {
  static constexpr std::string_view kName = "Socks5Server";
  static constexpr bool kPositional = true;
  // Read leniently: a field of the wrong kind is left empty.
  static constexpr unsigned kFlags = kDefaulted | kLenient;
  static constexpr auto fields() {
    return std::tuple{field("proxy", &Socks5Server::proxy, kFlags),
                      field("username", &Socks5Server::username, kFlags),
                      field("password", &Socks5Server::password, kFlags | kSecret)};
  }
};

// The key pair travels as a pair of byte strings (secret key, public key).
template <>
struct Codec<KeyPair> {
  using Pair = std::pair<ByteVector, ByteVector>;
  static bool read(JsonReader& r, KeyPair& out);
  static bool read_node(JsonReader& r, const Node& n, KeyPair& out);
  static void write(JsonWriter& w, const KeyPair& v);
  static void debug(DebugOut& o, const KeyPair& v);
};

template <>
struct RecordDesc<Config> {
  static constexpr std::string_view kName = "Config";
  static constexpr bool kPositional = true;
  static constexpr auto fields() {
    return std::tuple{field("id", &Config::id, kDefaulted | kOmitEmpty),
                      field("enc_id", &Config::enc_id, kDefaulted),
                      field("password", &Config::password, kDefaulted | kSecret),
                      field("salt", &Config::salt, kDefaulted | kSecret),
                      field("key_pair", &Config::key_pair, kDefaulted | kSecret),
                      field("key_confirmed", &Config::key_confirmed, kDefaulted),
                      field("keys_confirmed", &Config::keys_confirmed, kDefaulted)};
  }
};

template <>
struct RecordDesc<Config2> {
  static constexpr std::string_view kName = "Config2";
  static constexpr bool kPositional = true;
  static constexpr auto fields() {
    return std::tuple{field("rendezvous_server", &Config2::rendezvous_server, kDefaulted),
                      field("nat_type", &Config2::nat_type, kDefaulted),
                      field("serial", &Config2::serial, kDefaulted),
                      field("unlock_pin", &Config2::unlock_pin, kDefaulted | kSecret),
                      field("trusted_devices", &Config2::trusted_devices, kDefaulted),
                      field("socks", &Config2::socks, kDefaulted),
                      field("options", &Config2::options, kDefaulted | kMaskProxyPassword)};
  }
};

// ---- the records of a configuration sync ----
//
// Read leniently field by field: a value that cannot be used gives its field the default and is
// named in `fell_back`. Unknown keys are passed over; a repeated field, a record of the wrong
// shape, too many positions and a `socks` that is no record fail the whole pair. Over the text
// of a frame only a scalar can be passed over: an array or object of the wrong kind, or one whose
// contents turn out wrong, leaves the reader inside it and ends the decode. Held content (the
// "c" before "t") is whole already, so any unusable value falls back there.

namespace {

constexpr std::string_view kPairExpect = "a tuple of size 2";

struct Fallbacks {
  std::vector<std::string>* out;
  std::string_view prefix;
  void add(std::string_view name) const { out->push_back(std::string(prefix) + std::string(name)); }
};

template <class R>
bool sync_record_text(JsonReader& r, R& out, const Fallbacks& fb);
template <class R>
bool sync_record_node(JsonReader& r, const Node& n, R& out, const Fallbacks& fb);

template <class T>
bool sync_field_text(JsonReader& r, T& value, std::string_view name, const Fallbacks& fb) {
  const int c = r.peek_ws();
  JsonReader attempt = r;
  T v{};
  if (Codec<T>::read(attempt, v)) {
    r = std::move(attempt);
    value = std::move(v);
    return true;
  }
  if (c == '[' || c == '{') {
    r = std::move(attempt);
    return false;
  }
  // A scalar of the wrong kind (or out of range): passed over whole, so malformed text still
  // fails here.
  if (!r.skip_value()) return false;
  value = T{};
  fb.add(name);
  return true;
}

bool sync_field_text(JsonReader& r, std::optional<Socks5Server>& value, std::string_view,
                     const Fallbacks& fb) {
  bool is_null = false;
  if (!r.read_null(is_null)) return false;
  if (is_null) {
    value.reset();
    return true;
  }
  const int c = r.peek_ws();
  if (c != '{' && c != '[') return r.invalid_type("struct Socks5Server");
  Socks5Server socks;
  if (!sync_record_text(r, socks, Fallbacks{fb.out, "socks."})) return false;
  value = std::move(socks);
  return true;
}

template <class T>
bool sync_field_node(JsonReader& r, const Node& n, T& value, std::string_view name,
                     const Fallbacks& fb) {
  T v{};
  if (Codec<T>::read_node(r, n, v)) {
    value = std::move(v);
    return true;
  }
  r.clear_error();
  value = T{};
  fb.add(name);
  return true;
}

bool sync_field_node(JsonReader& r, const Node& n, std::optional<Socks5Server>& value,
                     std::string_view, const Fallbacks& fb) {
  if (n.kind == Node::Kind::kUnit) {
    value.reset();
    return true;
  }
  if (n.kind != Node::Kind::kMap && n.kind != Node::Kind::kSeq)
    return r.fail(invalid_type_text(describe_node(n), "struct Socks5Server"));
  Socks5Server socks;
  if (!sync_record_node(r, n, socks, Fallbacks{fb.out, "socks."})) return false;
  value = std::move(socks);
  return true;
}

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(RecordDesc<R>::fields())>;
}

template <class R>
std::string record_long_expect() {
  return fmt::format("struct {} with {} elements", RecordDesc<R>::kName, field_count<R>());
}

// Calls `read(field)` for the field at index `m`.
template <class R, class F>
bool with_field(int m, F&& read) {
  return detail::all_fields(RecordDesc<R>::fields(), [&](const auto& f, auto i) {
    if (static_cast<int>(i()) != m) return true;
    return read(f);
  });
}

template <class R>
bool sync_record_text(JsonReader& r, R& out, const Fallbacks& fb) {
  constexpr auto fields = RecordDesc<R>::fields();
  const int c = r.peek_ws();
  if (c == '{') {
    if (!r.enter()) return false;
    r.eat();
    std::array<bool, field_count<R>()> seen{};
    const bool read = detail::read_members(r, [&](const std::string& key) {
      const int m = detail::match_field(fields, key);
      if (m < 0) return r.colon() && r.skip_value();
      if (seen[m]) return r.fail(fmt::format("duplicate field `{}`", key));
      seen[m] = true;
      if (!r.colon()) return false;
      return with_field<R>(
          m, [&](const auto& f) { return sync_field_text(r, out.*(f.ptr), f.name, fb); });
    });
    if (!read) return false;
    r.eat();
    r.leave();
    return true;
  }
  if (c == '[') {
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    bool ended = false;
    const bool ok = detail::all_fields(fields, [&](const auto& f, auto) {
      if (ended) return true;
      const int h = r.seq_next(first);
      if (h < 0) return false;
      if (h == 0) {
        ended = true;
        return true;
      }
      return sync_field_text(r, out.*(f.ptr), f.name, fb);
    });
    if (!ok || !r.seq_end()) return false;
    r.leave();
    return true;
  }
  return r.invalid_type(fmt::format("struct {}", RecordDesc<R>::kName));
}

template <class R>
bool sync_record_node(JsonReader& r, const Node& n, R& out, const Fallbacks& fb) {
  constexpr auto fields = RecordDesc<R>::fields();
  if (n.kind == Node::Kind::kMap) {
    std::array<bool, field_count<R>()> seen{};
    for (std::size_t k = 0; k < n.keys.size(); ++k) {
      const int m = detail::match_field(fields, n.keys[k]);
      if (m < 0) continue;
      if (seen[m]) return r.fail(fmt::format("duplicate field `{}`", n.keys[k]));
      seen[m] = true;
      if (!with_field<R>(m, [&](const auto& f) {
            return sync_field_node(r, n.items[k], out.*(f.ptr), f.name, fb);
          }))
        return false;
    }
    return true;
  }
  if (n.kind == Node::Kind::kSeq) {
    if (n.items.size() > field_count<R>())
      return r.fail(invalid_length_text(n.items.size(), record_long_expect<R>()));
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      if (!with_field<R>(static_cast<int>(i), [&](const auto& f) {
            return sync_field_node(r, n.items[i], out.*(f.ptr), f.name, fb);
          }))
        return false;
    }
    return true;
  }
  return r.fail(
      invalid_type_text(describe_node(n), fmt::format("struct {}", RecordDesc<R>::kName)));
}

template <class R>
void keep_own_fields(R& record, const R& own, std::string_view name) {
  detail::all_fields(RecordDesc<R>::fields(), [&](const auto& f, auto) {
    if (f.name != name) return true;
    record.*(f.ptr) = own.*(f.ptr);
    return false;
  });
}

}  // namespace

template <>
struct Codec<ConfigPair> {
  using Pair = std::pair<Config, Config2>;
  static bool read(JsonReader& r, ConfigPair& out) {
    if (r.peek_ws() != '[') return r.invalid_type(kPairExpect);
    if (!r.enter()) return false;
    r.eat();
    ConfigPair pair;
    const Fallbacks fb{&pair.fell_back, ""};
    bool first = true;
    int h = r.seq_next(first);
    if (h < 0) return false;
    if (h == 0) return r.fail(invalid_length_text(0, kPairExpect));
    if (!sync_record_text(r, pair.first, fb)) return false;
    h = r.seq_next(first);
    if (h < 0) return false;
    if (h == 0) return r.fail(invalid_length_text(1, kPairExpect));
    if (!sync_record_text(r, pair.second, fb)) return false;
    if (!r.seq_end()) return false;
    r.leave();
    out = std::move(pair);
    return true;
  }
  static bool read_node(JsonReader& r, const Node& n, ConfigPair& out) {
    if (n.kind != Node::Kind::kSeq) return detail::fail_node<Pair>(r, n, kPairExpect);
    if (n.items.size() < 2) return r.fail(invalid_length_text(n.items.size(), kPairExpect));
    ConfigPair pair;
    const Fallbacks fb{&pair.fell_back, ""};
    if (!sync_record_node(r, n.items[0], pair.first, fb) ||
        !sync_record_node(r, n.items[1], pair.second, fb))
      return false;
    if (n.items.size() > 2)
      return r.fail(invalid_length_text(n.items.size(), elements_in_sequence(2)));
    out = std::move(pair);
    return true;
  }
  static void write(JsonWriter& w, const ConfigPair& v) {
    Codec<Pair>::write(w, static_cast<const Pair&>(v));
  }
  static void debug(DebugOut& o, const ConfigPair& v) {
    Codec<Pair>::debug(o, static_cast<const Pair&>(v));
  }
};

void keep_own_values(ConfigPair& pair, const Config& own, const Config2& own2) {
  for (const std::string& name : pair.fell_back) {
    std::string_view field = name;
    if (field.starts_with("socks.")) {
      if (!pair.second.socks) continue;
      keep_own_fields(*pair.second.socks, own2.socks.value_or(Socks5Server{}), field.substr(6));
      continue;
    }
    keep_own_fields(pair.first, own, field);
    keep_own_fields(pair.second, own2, field);
  }
}

namespace {

// Items whose value is a secret in the text form of `Data::Config`.
constexpr std::array<std::string_view, 5> kSecretItems = {
    "temporary-password", "permanent-password", "permanent-password-storage-and-salt", "salt",
    "unlock-pin"};

bool is_secret_item(std::string_view name) {
  for (auto s : kSecretItems) {
    if (s == name) return true;
  }
  return false;
}

template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> data_names(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, Data::Variant>::kName...};
}
constexpr auto kDataNames =
    data_names(std::make_index_sequence<std::variant_size_v<Data::Variant>>{});

}  // namespace

// ---- key pair ----

bool Codec<KeyPair>::read(JsonReader& r, KeyPair& out) {
  Pair p;
  if (!Codec<Pair>::read(r, p)) return false;
  out.secret_key = std::move(p.first);
  out.public_key = std::move(p.second);
  return true;
}
bool Codec<KeyPair>::read_node(JsonReader& r, const Node& n, KeyPair& out) {
  Pair p;
  if (!Codec<Pair>::read_node(r, n, p)) return false;
  out.secret_key = std::move(p.first);
  out.public_key = std::move(p.second);
  return true;
}
void Codec<KeyPair>::write(JsonWriter& w, const KeyPair& v) {
  Codec<Pair>::write(w, Pair{v.secret_key, v.public_key});
}
void Codec<KeyPair>::debug(DebugOut& o, const KeyPair&) { o.text(kSecretMask); }

// ---- payloads with secrets ----

namespace data {

void debug_payload(DebugOut& o, const Config& a) {
  DebugOut::Composite c(o, "(", ")", false);
  c.item([&] { Codec<std::string>::debug(o, a.value.first); });
  c.item([&] {
    if (a.value.second && is_secret_item(a.value.first)) {
      detail::debug_secret(o, a.value.second);
    } else {
      Codec<std::optional<std::string>>::debug(o, a.value.second);
    }
  });
  c.finish("()");
}

void debug_payload(DebugOut& o, const Options& a) {
  if (!a.value) {
    o.text("None");
    return;
  }
  o.text("Some");
  DebugOut::Composite c(o, "(", ")", false);
  c.item([&] { detail::debug_string_map_masked(o, *a.value); });
  c.finish("");
}

void debug_payload(DebugOut& o, const ConfirmedKey& a) { detail::debug_secret(o, a.value); }

void debug_payload(DebugOut& o, const RemoveTrustedDevices& a) {
  DebugOut::Composite c(o, "[", "]", false);
  for (const auto& id : a.value) c.item([&] { Codec<ByteVector>::debug(o, id.bytes); });
  c.finish("[]");
}

}  // namespace data

// ---- Data ----

std::string_view Data::name() const { return kDataNames[value.index()]; }

std::string encode_data(const Data& value) { return encode_json(value); }

std::expected<Data, DecodeError> decode_data(std::string_view text) {
  return decode_json<Data>(text);
}

std::optional<Data> decode_frame(std::span<const std::uint8_t> frame) {
  std::string_view text(reinterpret_cast<const char*>(frame.data()), frame.size());
  if (!is_utf8(text)) return std::nullopt;
  auto decoded = decode_data(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::string data_text_form(const Data& value, bool multi_line) {
  return text_form(value, multi_line);
}

bool announces_raw_frame(const Data& value) {
  if (value.get<data::FileBlockFromCM>()) return true;
  if (const auto* fs = value.get<data::FS>()) {
    return std::holds_alternative<fs::WriteBlock>(fs->value.value);
  }
  return false;
}

// ---- entry points for the types that data.h declares ----

#define PV_INSTANTIATE_ENTRY_POINTS(T)                                     \
  template std::string encode_json<T>(const T&);                           \
  template std::expected<T, DecodeError> decode_json<T>(std::string_view); \
  template std::string text_form<T>(const T&, bool);
PV_INSTANTIATE_ENTRY_POINTS(Data)
PV_INSTANTIATE_ENTRY_POINTS(FS)
PV_INSTANTIATE_ENTRY_POINTS(Key)
PV_INSTANTIATE_ENTRY_POINTS(MouseButton)
PV_INSTANTIATE_ENTRY_POINTS(DataKeyboard)
PV_INSTANTIATE_ENTRY_POINTS(DataKeyboardResponse)
PV_INSTANTIATE_ENTRY_POINTS(DataMouse)
PV_INSTANTIATE_ENTRY_POINTS(DataControl)
PV_INSTANTIATE_ENTRY_POINTS(DataPortableService)
PV_INSTANTIATE_ENTRY_POINTS(PrivacyModeState)
PV_INSTANTIATE_ENTRY_POINTS(CustomEvent)
PV_INSTANTIATE_ENTRY_POINTS(Cursor)
#undef PV_INSTANTIATE_ENTRY_POINTS

}  // namespace libquorvane::ipc
