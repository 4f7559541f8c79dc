#pragma once

// The enums and records carried inside `Data`: input requests for the uinput channels with the
// key and button values of the input library, portable-service messages, the privacy-mode
// outcome and the whiteboard events. Each enum's variants are declared once, in order; the codec
// (ipc_value_codec.h, ipc_value_tagged.h, in .cpp files) derives the JSON form, both readers and
// the text form from that list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "libs/keyvane/key.h"
#include "src/ipc/data/ipc_value_types.h"

namespace libquorvane::ipc {

// ---- values of the input library (external tagging: "Name" or {"Name":payload}) ----

// One type with the input library's: the codec below gives it its JSON form.
using MouseButton = ::keyvane::MouseButton;
using Key = ::keyvane::Key;
#define PV_KEY_NAMES(X) KEYVANE_KEY_NAMES(X)

template <>
struct Codec<MouseButton> {
  static bool read(JsonReader& r, MouseButton& out);
  static bool read_node(JsonReader& r, const Node& n, MouseButton& out);
  static void write(JsonWriter& w, MouseButton v);
  static void debug(DebugOut& o, MouseButton v);
};

template <>
struct Codec<Key> {
  static bool read(JsonReader& r, Key& out);
  static bool read_node(JsonReader& r, const Node& n, Key& out);
  static void write(JsonWriter& w, const Key& v);
  static void debug(DebugOut& o, const Key& v);
};

// ---- uinput requests ----

// clang-format off
#define PV_XY_FIELDS(X) X(std::int32_t, x, 0) X(std::int32_t, y, 0)
#define PV_RESOLUTION_FIELDS(X) \
  X(std::int32_t, minx, 0) X(std::int32_t, maxx, 0) X(std::int32_t, miny, 0) X(std::int32_t, maxy, 0)

#define PV_DATA_KEYBOARD(X)                                                    \
  X(NEWTYPE, Sequence, std::string)                                            \
  X(NEWTYPE, KeyDown, ::libquorvane::ipc::Key)                                 \
  X(NEWTYPE, KeyUp, ::libquorvane::ipc::Key)                                   \
  X(NEWTYPE, KeyClick, ::libquorvane::ipc::Key)                                \
  X(NEWTYPE, GetKeyState, ::libquorvane::ipc::Key)

#define PV_DATA_KEYBOARD_RESPONSE(X) \
  X(NEWTYPE, GetKeyState, bool)      \
  X(NEWTYPE, GetKeyStateError, std::string)

#define PV_DATA_MOUSE(X)                                   \
  X(TUPLE, MoveTo, PV_XY_FIELDS)                           \
  X(TUPLE, MoveRelative, PV_XY_FIELDS)                     \
  X(NEWTYPE, Down, ::libquorvane::ipc::MouseButton)        \
  X(NEWTYPE, Up, ::libquorvane::ipc::MouseButton)          \
  X(NEWTYPE, Click, ::libquorvane::ipc::MouseButton)       \
  X(NEWTYPE, ScrollX, std::int32_t)                        \
  X(NEWTYPE, ScrollY, std::int32_t)                        \
  X(UNIT, Refresh)

#define PV_DATA_CONTROL(X) X(STRUCT, Resolution, PV_RESOLUTION_FIELDS)

// (device id bytes, flags, display text, button mask, down, up) and (device id bytes, value):
// their meaning belongs to the portable-service process; only the shape is fixed.
using PortableMouse = std::tuple<ByteVector, std::int32_t, std::string, std::uint32_t, bool, bool>;
using PortablePointer = std::tuple<ByteVector, std::int32_t>;

#define PV_DATA_PORTABLE_SERVICE(X)                                 \
  X(UNIT, Ping)                                                     \
  X(UNIT, Pong)                                                     \
  X(NEWTYPE, AuthToken, std::string)                                \
  X(NEWTYPE, AuthResult, bool)                                      \
  X(NEWTYPE, ConnCount, std::optional<::libquorvane::ipc::Usize>)   \
  X(NEWTYPE, Mouse, ::libquorvane::ipc::PortableMouse)              \
  X(NEWTYPE, Pointer, ::libquorvane::ipc::PortablePointer)          \
  X(NEWTYPE, Key, ::libquorvane::ipc::ByteVector)                        \
  X(UNIT, RequestStart)                                             \
  X(UNIT, WillClose)                                                \
  X(NEWTYPE, CmShowElevation, bool)

#define PV_PRIVACY_MODE_STATE(X) X(UNIT, OffSucceeded) X(UNIT, OffByPeer) X(UNIT, OffUnknown)

#define PV_CURSOR_FIELDS(X)                                                               \
  X(float, x, 0) X(float, y, 0) X(std::uint32_t, argb, 0) X(std::int32_t, btns, 0)        \
  X(std::string, text, 0)
PV_RECORD(Cursor, PV_CURSOR_FIELDS, true)

#define PV_CUSTOM_EVENT(X) \
  X(NEWTYPE, Cursor, ::libquorvane::ipc::Cursor) X(UNIT, Clear) X(UNIT, Exit)

// clang-format on
namespace keyboard {
PV_DATA_KEYBOARD(PV_DECLARE_VARIANT)
}
namespace keyboard_response {
PV_DATA_KEYBOARD_RESPONSE(PV_DECLARE_VARIANT)
}
namespace mouse {
PV_DATA_MOUSE(PV_DECLARE_VARIANT)
}
namespace control {
PV_DATA_CONTROL(PV_DECLARE_VARIANT)
}
namespace portable {
PV_DATA_PORTABLE_SERVICE(PV_DECLARE_VARIANT)
// The token is a secret.
void debug_payload(DebugOut& o, const AuthToken& a);
}  // namespace portable
namespace privacy {
PV_PRIVACY_MODE_STATE(PV_DECLARE_VARIANT)
}
namespace custom_event {
PV_CUSTOM_EVENT(PV_DECLARE_VARIANT)
}

#define PV_ENUM(Type, LIST, NS)                          \
  struct Type {                                          \
    using Variant = PV_VARIANT_OF(LIST);                 \
    static constexpr std::string_view kEnumName = #Type; \
    Variant value;                                       \
    bool operator==(const Type&) const = default;        \
  };

#define PV_VARIANT_NAME(KIND, Name, ...) , keyboard::Name
PV_ENUM(DataKeyboard, PV_DATA_KEYBOARD, keyboard)
#undef PV_VARIANT_NAME
#define PV_VARIANT_NAME(KIND, Name, ...) , keyboard_response::Name
PV_ENUM(DataKeyboardResponse, PV_DATA_KEYBOARD_RESPONSE, keyboard_response)
#undef PV_VARIANT_NAME
#define PV_VARIANT_NAME(KIND, Name, ...) , mouse::Name
PV_ENUM(DataMouse, PV_DATA_MOUSE, mouse)
#undef PV_VARIANT_NAME
#define PV_VARIANT_NAME(KIND, Name, ...) , control::Name
PV_ENUM(DataControl, PV_DATA_CONTROL, control)
#undef PV_VARIANT_NAME
#define PV_VARIANT_NAME(KIND, Name, ...) , portable::Name
PV_ENUM(DataPortableService, PV_DATA_PORTABLE_SERVICE, portable)
#undef PV_VARIANT_NAME
#define PV_VARIANT_NAME(KIND, Name, ...) , privacy::Name
PV_ENUM(PrivacyModeState, PV_PRIVACY_MODE_STATE, privacy)
#undef PV_VARIANT_NAME
#define PV_VARIANT_NAME(KIND, Name, ...) , custom_event::Name
PV_ENUM(CustomEvent, PV_CUSTOM_EVENT, custom_event)
#undef PV_VARIANT_NAME

}  // namespace libquorvane::ipc
