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
