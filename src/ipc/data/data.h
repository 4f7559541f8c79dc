#pragma once

// `Data`: the one message type of the local IPC. Every frame between the program's processes
// holds the compact JSON of one value: {"t":<variant name>} or {"t":<name>,"c":<payload>}.
// The variants are declared once below, in wire order; writer, readers and text form are derived
// from that list in data.cpp, so this header declares only.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config2.h"
#include "src/ipc/data/data_nested.h"
#include "src/ipc/data/fs_request.h"
#include "src/ipc/data/ipc_value_json.h"
#include "src/ipc/data/ipc_value_types.h"

namespace libquorvane::ipc {

using vqz_common::config::Config;
using vqz_common::config::Config2;
using vqz_common::config::KeyPair;
using vqz_common::config::Socks5Server;
using StringMap = std::unordered_map<std::string, std::string>;

// ---- payload types ----

using OnlineStatusValue = std::optional<std::pair<std::int64_t, bool>>;
// (item name, value): the value absent asks for the item.
using ConfigItem = std::pair<std::string, std::optional<std::string>>;
using KeyPairValue = std::optional<std::pair<ByteVector, ByteVector>>;
// The records of a configuration sync. A field whose value could not be read takes its default
// and is named in `fell_back` ("key_pair", "options", "socks.proxy", in the order met), so the
// receiver can keep its own value for it instead of wiping it.
struct ConfigPair : std::pair<Config, Config2> {
  ConfigPair() = default;
  ConfigPair(std::pair<Config, Config2> pair) : std::pair<Config, Config2>(std::move(pair)) {}
  ConfigPair(Config config, Config2 config2)
      : std::pair<Config, Config2>(std::move(config), std::move(config2)) {}
  std::vector<std::string> fell_back;
  // The records only: what fell back is how they were read, not what they hold.
  bool operator==(const ConfigPair& other) const {
    return first == other.first && second == other.second;
  }
};
using SyncConfigValue = std::optional<ConfigPair>;
// Puts `own` and `own2` in place of the fields of `pair` that fell back.
void keep_own_values(ConfigPair& pair, const Config& own, const Config2& own2);
using PrivacyModeValue = std::tuple<std::int32_t, PrivacyModeState, std::string>;
using StringPair = std::pair<std::string, std::string>;
using SocksWsValue = std::optional<std::pair<std::optional<Socks5Server>, std::string>>;
using WhiteboardValue = std::pair<std::string, CustomEvent>;

// clang-format off
#define PV_LOGIN_FIELDS(X)                                                                \
  X(std::int32_t, id, 0) X(bool, is_file_transfer, 0) X(bool, is_view_camera, 0)          \
  X(bool, is_terminal, 0) X(std::string, peer_id, 0) X(std::string, name, 0)              \
  X(std::string, avatar, 0) X(bool, authorized, 0) X(std::string, port_forward, 0)        \
  X(bool, keyboard, 0) X(bool, clipboard, 0) X(bool, audio, 0) X(bool, file, 0)           \
  X(bool, file_transfer_enabled, 0) X(bool, restart, 0) X(bool, recording, 0)             \
  X(bool, block_input, 0) X(bool, privacy_mode, 0) X(bool, from_switch, 0)
#define PV_CHAT_FIELDS(X) X(std::string, text, 0)
#define PV_SWITCH_PERMISSION_FIELDS(X) X(std::string, name, 0) X(bool, enabled, 0)
#define PV_READ_JOB_INIT_FIELDS(X)                                                         \
  X(std::int32_t, id, 0) X(std::int32_t, file_num, 0) X(bool, include_hidden, 0)           \
  X(std::int32_t, conn_id, 0) X(::libquorvane::ipc::BytesResult, result, 0)
// The block's bytes never travel in the JSON: they are the raw frame that follows.
#define PV_FILE_BLOCK_FIELDS(X)                                                            \
  X(std::int32_t, id, 0) X(std::int32_t, file_num, 0)                                      \
  X(::libquorvane::ipc::ByteBuffer, data, ::libquorvane::ipc::kSkipped) X(bool, compressed, 0) \
  X(std::int32_t, conn_id, 0)
#define PV_FILE_READ_DONE_FIELDS(X) \
  X(std::int32_t, id, 0) X(std::int32_t, file_num, 0) X(std::int32_t, conn_id, 0)
#define PV_FILE_READ_ERROR_FIELDS(X)                                                       \
  X(std::int32_t, id, 0) X(std::int32_t, file_num, 0) X(std::string, err, 0)               \
  X(std::int32_t, conn_id, 0)
#define PV_FILE_DIGEST_FIELDS(X)                                                           \
  X(std::int32_t, id, 0) X(std::int32_t, file_num, 0) X(std::uint64_t, last_modified, 0)   \
  X(std::uint64_t, file_size, 0) X(bool, is_resume, 0) X(std::int32_t, conn_id, 0)
#define PV_ALL_FILES_FIELDS(X)                                                             \
  X(std::int32_t, id, 0) X(std::int32_t, conn_id, 0) X(std::string, path, 0)               \
  X(::libquorvane::ipc::BytesResult, result, 0)

#define PV_DATA(X)                                                                  \
  X(STRUCT, Login, PV_LOGIN_FIELDS)                                                 \
  X(STRUCT, ChatMessage, PV_CHAT_FIELDS)                                            \
  X(STRUCT, SwitchPermission, PV_SWITCH_PERMISSION_FIELDS)                          \
  X(NEWTYPE, SystemInfo, std::optional<std::string>)                                \
  X(NEWTYPE, ClickTime, std::int64_t)                                               \
  X(NEWTYPE, MouseMoveTime, std::int64_t)                                           \
  X(UNIT, Authorize)                                                                \
  X(UNIT, Close)                                                                    \
  X(NEWTYPE, UserSid, std::optional<std::uint32_t>)                                 \
  X(NEWTYPE, OnlineStatus, ::libquorvane::ipc::OnlineStatusValue)                   \
  X(NEWTYPE, Config, ::libquorvane::ipc::ConfigItem)                                \
  X(NEWTYPE, Options, std::optional<::libquorvane::ipc::StringMap>)                 \
  X(NEWTYPE, NatType, std::optional<std::int32_t>)                                  \
  X(NEWTYPE, ConfirmedKey, ::libquorvane::ipc::KeyPairValue)                        \
  X(NEWTYPE, RawMessage, ::libquorvane::ipc::ByteVector)                                 \
  X(NEWTYPE, Socks, std::optional<::libquorvane::ipc::Socks5Server>)                \
  X(NEWTYPE, FS, ::libquorvane::ipc::FS)                                            \
  X(UNIT, Test)                                                                     \
  X(NEWTYPE, SyncConfig, ::libquorvane::ipc::SyncConfigValue)                       \
  X(NEWTYPE, ClipboardFileEnabled, bool)                                            \
  X(NEWTYPE, PrivacyModeState, ::libquorvane::ipc::PrivacyModeValue)                \
  X(UNIT, TestRendezvousServer)                                                     \
  X(UNIT, Deployed)                                                                 \
  X(NEWTYPE, Keyboard, ::libquorvane::ipc::DataKeyboard)                            \
  X(NEWTYPE, KeyboardResponse, ::libquorvane::ipc::DataKeyboardResponse)            \
  X(NEWTYPE, Mouse, ::libquorvane::ipc::DataMouse)                                  \
  X(NEWTYPE, Control, ::libquorvane::ipc::DataControl)                              \
  X(NEWTYPE, Theme, std::string)                                                    \
  X(NEWTYPE, Language, std::string)                                                 \
  X(UNIT, Empty)                                                                    \
  X(UNIT, Disconnected)                                                             \
  X(NEWTYPE, DataPortableService, ::libquorvane::ipc::DataPortableService)          \
  X(NEWTYPE, UrlLink, std::string)                                                  \
  X(UNIT, VoiceCallIncoming)                                                        \
  X(UNIT, StartVoiceCall)                                                           \
  X(NEWTYPE, VoiceCallResponse, bool)                                               \
  X(NEWTYPE, CloseVoiceCall, std::string)                                           \
  X(NEWTYPE, FileTransferLog, ::libquorvane::ipc::StringPair)                       \
  X(NEWTYPE, CmErr, std::string)                                                    \
  X(STRUCT, ReadJobInitResult, PV_READ_JOB_INIT_FIELDS)                             \
  X(STRUCT, FileBlockFromCM, PV_FILE_BLOCK_FIELDS)                                  \
  X(STRUCT, FileReadDone, PV_FILE_READ_DONE_FIELDS)                                 \
  X(STRUCT, FileReadError, PV_FILE_READ_ERROR_FIELDS)                               \
  X(STRUCT, FileDigestFromCM, PV_FILE_DIGEST_FIELDS)                                \
  X(STRUCT, AllFilesResult, PV_ALL_FILES_FIELDS)                                    \
  X(UNIT, CheckHwcodec)                                                             \
  X(NEWTYPE, WaylandScreencastRestoreToken, ::libquorvane::ipc::StringPair)         \
  X(NEWTYPE, HwCodecConfig, std::optional<std::string>)                             \
  X(NEWTYPE, RemoveTrustedDevices, std::vector<::libquorvane::ipc::ByteBuffer>)     \
  X(UNIT, ClearTrustedDevices)                                                      \
  X(NEWTYPE, InstallOption, std::optional<::libquorvane::ipc::StringPair>)          \
  X(NEWTYPE, TerminalSessionCount, ::libquorvane::ipc::Usize)                       \
  X(NEWTYPE, SocksWs, ::libquorvane::ipc::SocksWsValue)                             \
  X(NEWTYPE, Whiteboard, ::libquorvane::ipc::WhiteboardValue)                       \
  X(NEWTYPE, ControlPermissionsRemoteModify, std::optional<bool>)                   \
  X(UNIT, CmWindowClosed)

// clang-format on
namespace data {
PV_DATA(PV_DECLARE_VARIANT)
// Payloads that can hold secrets print masked.
void debug_payload(DebugOut& o, const Config& a);
void debug_payload(DebugOut& o, const Options& a);
void debug_payload(DebugOut& o, const ConfirmedKey& a);
// Device ids print as byte lists; only block data prints as a byte string.
void debug_payload(DebugOut& o, const RemoveTrustedDevices& a);
}  // namespace data

#define PV_VARIANT_NAME(KIND, Name, ...) , data::Name
struct Data {
  using Variant = PV_VARIANT_OF(PV_DATA);
  static constexpr std::string_view kEnumName = "Data";
  Variant value;
  bool operator==(const Data&) const = default;

  std::size_t index() const { return value.index(); }
  std::string_view name() const;
  template <class A>
  const A* get() const {
    return std::get_if<A>(&value);
  }
};
#undef PV_VARIANT_NAME

static_assert(std::variant_size_v<Data::Variant> == 56);

// The frame text of a value. Cannot fail.
std::string encode_data(const Data& value);
// The whole text must be one value with only white space after it; the first refusal wins.
std::expected<Data, DecodeError> decode_data(std::string_view text);
// A frame's bytes: not UTF-8, or not a value, gives no value (the reason is dropped).
std::optional<Data> decode_frame(std::span<const std::uint8_t> frame);
// The single-line (logs, error texts) or multi-line text form; secrets are masked.
std::string data_text_form(const Data& value, bool multi_line = false);

// Values whose bytes follow them in a raw frame on the same connection.
bool announces_raw_frame(const Data& value);

}  // namespace libquorvane::ipc

// `auto& [config, config2] = pair` takes the two records, as of the plain pair.
template <>
struct std::tuple_size<libquorvane::ipc::ConfigPair> : std::integral_constant<std::size_t, 2> {};
template <std::size_t I>
struct std::tuple_element<I, libquorvane::ipc::ConfigPair>
    : std::tuple_element<I, std::pair<vqz_common::config::Config, vqz_common::config::Config2>> {};
