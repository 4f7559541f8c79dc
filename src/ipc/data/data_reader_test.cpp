// The reader's refusals: each malformed frame gives its fixed text; accepted variations decode
// to the value the canonical form gives.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/ipc/data/data.h"

namespace libquorvane::ipc {
namespace {

struct Refusal {
  std::string json;
  std::string message;
};

const std::string kAllDataNames =
    "`Login`, `ChatMessage`, `SwitchPermission`, `SystemInfo`, `ClickTime`, `MouseMoveTime`, "
    "`Authorize`, `Close`, `UserSid`, `OnlineStatus`, `Config`, `Options`, `NatType`, "
    "`ConfirmedKey`, `RawMessage`, `Socks`, `FS`, `Test`, `SyncConfig`, `ClipboardFileEnabled`, "
    "`PrivacyModeState`, `TestRendezvousServer`, `Deployed`, `Keyboard`, `KeyboardResponse`, "
    "`Mouse`, `Control`, `Theme`, `Language`, `Empty`, `Disconnected`, `DataPortableService`, "
    "`UrlLink`, `VoiceCallIncoming`, `StartVoiceCall`, `VoiceCallResponse`, `CloseVoiceCall`, "
    "`FileTransferLog`, `CmErr`, `ReadJobInitResult`, `FileBlockFromCM`, `FileReadDone`, "
    "`FileReadError`, `FileDigestFromCM`, `AllFilesResult`, `CheckHwcodec`, "
    "`WaylandScreencastRestoreToken`, `HwCodecConfig`, `RemoveTrustedDevices`, "
    "`ClearTrustedDevices`, `InstallOption`, `TerminalSessionCount`, `SocksWs`, `Whiteboard`, "
    "`ControlPermissionsRemoteModify`, `CmWindowClosed`";
const std::string kFsNames =
    "`ReadEmptyDirs`, `ReadDir`, `RemoveDir`, `RemoveFile`, `CreateDir`, `NewWrite`, "
    "`CancelWrite`, `WriteBlock`, `WriteDone`, `WriteError`, `WriteOffset`, `CheckDigest`, "
    "`SendConfirm`, `Rename`, `ReadFile`, `CancelRead`, `SendConfirmForRead`, `ReadAllFiles`";

std::string nested(int depth) {
  std::string s = R"({"t":"Theme","c":"x","skip":)";
  for (int i = 0; i < depth; ++i) s += "[";
  for (int i = 0; i < depth; ++i) s += "]";
  return s + "}";
}

std::string fs_frame(const std::string& content) { return R"({"t":"FS","c":)" + content + "}"; }

const std::vector<Refusal> kRefusals = {
    // envelope: tags, duplicates, missing keys, array form
    {R"({"t":"Close","c":5})", "invalid type: integer `5`, expected unit variant Data::Close"},
    {R"({"t":"Close","c":{}})", "invalid type: map, expected unit variant Data::Close"},
    {R"({})", "missing field `t`"},
    {R"({"x":1})", "missing field `t`"},
    {R"({"c":{}})", "missing field `t`"},
    {R"({"c":true})", "missing field `t`"},
    {R"({"t":"Theme","t":"Theme","c":"a"})", "duplicate field `t`"},
    {R"({"t":"Theme","c":"a","c":"b"})", "duplicate field `c`"},
    {R"({"c":"a","c":"b","t":"Theme"})", "duplicate field `c`"},
    {R"({"t":"Theme"})", "missing field `c`"},
    {R"({"t":"Config"})", "missing field `c`"},
    {R"({"t":"close"})", "unknown variant `close`, expected one of " + kAllDataNames},
    {R"({"t":7})", "expected value"},
    {R"({"t":{"Close":1}})", "invalid type: integer `1`, expected unit"},
    {R"({"t":{"Close":null,"x":1}})", "expected value"},
    {R"(["Close"])", "invalid length 1, expected adjacently tagged enum Data"},
    {R"([])", "invalid length 0, expected adjacently tagged enum Data"},
    {R"(["Close",null,1])", "trailing characters"},
    {R"(["Close",null,])", "trailing comma"},
    {R"([{"Close":null},null])", "invalid type: map, expected variant identifier"},
    {R"("Close")", "invalid type: string \"Close\", expected adjacently tagged enum Data"},
    {R"({"t":"Close"}x)", "trailing characters"},
    {R"({"t":"Close")", "EOF while parsing an object"},
    {R"({"t":"Close",})", "trailing comma"},
    {R"({"t" "Close"})", "expected `:`"},
    {R"({"t":"Close" "c":null})", "expected `,` or `}`"},
    {R"({5:1})", "key must be a string"},
    {R"({"t":"Theme","c":"a\q"})", "invalid escape"},
    {R"({"t":"Theme","c":"a)", "EOF while parsing a string"},
    {"{\"t\":\"Theme\",\"c\":\"a\x01\"}",
     "control character (\\u0000-\\u001F) found while parsing a string"},
    {R"({"t":"Theme","c":"\udc00"})", "lone leading surrogate in hex escape"},
    {R"({"t":"Theme","c":nul})", "expected ident"},
    {R"({"t":"ClickTime","c":01})", "invalid number"},
    {R"({"t":"ClickTime","c":1e999})", "number out of range"},
    // nesting budget: 127 open levels decode, the 128th is refused, also while skipping
    {nested(127), "recursion limit exceeded"},
    {R"({"c":)" + std::string(127, '[') + std::string(127, ']') + R"(,"t":"Close"})",
     "recursion limit exceeded"},
    // scalars and ranges
    {R"({"t":"ClickTime","c":9223372036854775808})",
     "invalid value: integer `9223372036854775808`, expected i64"},
    {R"({"t":"ClickTime","c":1.0})", "invalid type: floating point `1.0`, expected i64"},
    {R"({"t":"ClickTime","c":"5"})", "invalid type: string \"5\", expected i64"},
    {R"({"t":"UserSid","c":-1})", "invalid value: integer `-1`, expected u32"},
    {R"({"t":"TerminalSessionCount","c":-1})", "invalid value: integer `-1`, expected usize"},
    {R"({"t":"TerminalSessionCount","c":1.0})",
     "invalid type: floating point `1.0`, expected usize"},
    {R"({"t":"TerminalSessionCount"})", "missing field `c`"},
    {R"({"t":"ClipboardFileEnabled","c":1})", "invalid type: integer `1`, expected a boolean"},
    {R"({"t":"Theme","c":null})", "invalid type: null, expected a string"},
    {R"({"t":"RawMessage","c":"abc"})", "invalid type: string \"abc\", expected a sequence"},
    {R"({"t":"RawMessage","c":[256]})", "invalid value: integer `256`, expected u8"},
    {R"({"t":"RawMessage","c":[-1]})", "invalid value: integer `-1`, expected u8"},
    {R"({"t":"RawMessage","c":[1.0]})", "invalid type: floating point `1.0`, expected u8"},
    // pairs, maps, records of Data
    {R"({"t":"Config","c":["id"]})", "invalid length 1, expected a tuple of size 2"},
    {R"({"t":"Config","c":null})", "invalid type: null, expected a tuple of size 2"},
    {R"({"t":"OnlineStatus","c":[5,true,1]})", "trailing characters"},
    {R"({"c":[5,true,1],"t":"OnlineStatus"})", "invalid length 3, expected 2 elements in sequence"},
    {R"({"t":"OnlineStatus","c":[1.5,true]})", "invalid type: floating point `1.5`, expected i64"},
    {R"({"t":"Options","c":{"a":1}})", "invalid type: integer `1`, expected a string"},
    {R"({"t":"Options","c":[]})", "invalid type: sequence, expected a map"},
    {R"({"t":"ChatMessage","c":{}})", "missing field `text`"},
    {R"({"t":"ChatMessage","c":["hi"]})",
     "invalid type: sequence, expected struct variant Data::ChatMessage"},
    {R"({"c":["hi"],"t":"ChatMessage"})",
     "invalid type: sequence, expected struct variant Data::ChatMessage"},
    {R"({"t":"SwitchPermission","c":{"enabled":true}})", "missing field `name`"},
    {R"({"t":"SwitchPermission","c":{"name":"audio","Enabled":true}})", "missing field `enabled`"},
    {R"({"t":"Login","c":{"id":2147483648}})", "invalid value: integer `2147483648`, expected i32"},
    {R"({"t":"Login","c":{"peer_id":"a","peer_id":"b"}})", "duplicate field `peer_id`"},
    {R"({"t":"FileReadDone","c":{"id":3,"file_num":0}})", "missing field `conn_id`"},
    {R"({"t":"FileReadDone","c":{"id":3,"id":4,"file_num":0,"conn_id":7}})",
     "duplicate field `id`"},
    {R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":0,"conn_id":2}})",
     "missing field `compressed`"},
    {R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2}})", "missing field `path`"},
    {R"({"t":"FileDigestFromCM","c":{"file_size":-1}})",
     "invalid value: integer `-1`, expected u64"},
    {R"({"t":"ReadJobInitResult","c":{"include_hidden":0}})",
     "invalid type: integer `0`, expected a boolean"},
    {R"({"t":"ReadJobInitResult","c":{"result":"Ok"}})",
     "invalid type: unit variant, expected newtype variant"},
    {R"({"t":"ReadJobInitResult","c":{"result":{"Fine":[]}}})",
     "unknown variant `Fine`, expected `Ok` or `Err`"},
    {R"({"t":"ReadJobInitResult","c":{"result":{"Ok":[],"Err":""}}})", "expected value"},
    {R"({"t":"RemoveTrustedDevices","c":[[256]]})", "invalid value: integer `256`, expected u8"},
    {R"({"t":"RemoveTrustedDevices","c":"ab"})",
     "invalid type: string \"ab\", expected a sequence"},
    {R"({"t":"InstallOption","c":["a","b","c"]})", "trailing characters"},
    {R"({"t":"InstallOption","c":{"a":"b"}})", "invalid type: map, expected a tuple of size 2"},
    {R"({"t":"SocksWs","c":[]})", "invalid length 0, expected a tuple of size 2"},
    {R"({"t":"SocksWs","c":[null]})", "invalid length 1, expected a tuple of size 2"},
    {R"({"t":"FileTransferLog","c":["a",1]})", "invalid type: integer `1`, expected a string"},
    // proxy settings and configuration sync
    {R"({"t":"Socks","c":true})", "invalid type: boolean `true`, expected struct Socks5Server"},
    {R"({"t":"Socks","c":{"proxy":[1]}})", "expected `,` or `}`"},
    {R"({"t":"Socks","c":[5,[1]]})", "expected `,` or `]`"},
    {R"({"t":"Socks","c":[1,2,3,4]})", "trailing characters"},
    {R"({"t":"Socks","c":{"proxy":"a","proxy":"b"}})", "duplicate field `proxy`"},
    {R"({"t":"SyncConfig","c":[]})", "invalid length 0, expected a tuple of size 2"},
    {R"({"t":"SyncConfig","c":{}})", "invalid type: map, expected a tuple of size 2"},
    // privacy mode triple
    {R"({"t":"PrivacyModeState","c":[7,["OffByPeer"],"x"]})",
     "invalid length 1, expected adjacently tagged enum PrivacyModeState"},
    {R"({"t":"PrivacyModeState","c":[7,"OffByPeer","x"]})",
     "invalid type: string \"OffByPeer\", expected adjacently tagged enum PrivacyModeState"},
    {R"({"t":"PrivacyModeState","c":[7,{"t":"OffByPeer"}]})",
     "invalid length 2, expected a tuple of size 3"},
    {R"({"t":"PrivacyModeState","c":[7,{"t":"OffByPeer","c":1},""]})",
     "invalid type: integer `1`, expected unit variant PrivacyModeState::OffByPeer"},
    // input requests
    {R"({"t":"Mouse","c":{"t":"MoveTo"}})", "missing field `c`"},
    {R"({"t":"Mouse","c":{"t":"MoveTo","c":[10]}})",
     "invalid length 1, expected tuple variant DataMouse::MoveTo with 2 elements"},
    {R"({"t":"Mouse","c":{"t":"MoveTo","c":[10,20,30]}})", "trailing characters"},
    {R"({"t":"Mouse","c":{"t":"MoveTo","c":[10,20,]}})", "trailing comma"},
    {R"({"t":"Mouse","c":{"t":"MoveTo","c":{"x":10,"y":20}}})",
     "invalid type: map, expected tuple variant DataMouse::MoveTo"},
    {R"({"t":"Mouse","c":{"t":"MoveTo","c":[1.5,2]}})",
     "invalid type: floating point `1.5`, expected i32"},
    {R"({"t":"Mouse","c":{"t":"moveTo","c":[1,2]}})",
     "unknown variant `moveTo`, expected one of `MoveTo`, `MoveRelative`, `Down`, `Up`, `Click`, "
     "`ScrollX`, `ScrollY`, `Refresh`"},
    {R"({"t":"Mouse","c":{"t":"Refresh","c":0}})",
     "invalid type: integer `0`, expected unit variant DataMouse::Refresh"},
    {R"({"t":"Mouse","c":{"t":"Down","c":"left"}})",
     "unknown variant `left`, expected one of `Left`, `Middle`, `Right`, `Back`, `Forward`, "
     "`ScrollUp`, `ScrollDown`, `ScrollLeft`, `ScrollRight`"},
    {R"({"t":"Mouse","c":{"t":"Down","c":{"Left":null,"Right":null}}})", "expected value"},
    {R"({"t":"Mouse","c":{"t":"Down","c":0}})", "expected value"},
    {R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"maxx":1919,"miny":0}}})",
     "missing field `maxy`"},
    {R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"minx":0}}})", "duplicate field `minx`"},
    {R"({"t":"Control","c":{"t":"Resolution","c":[0,1919,0,1079]}})",
     "invalid type: sequence, expected struct variant DataControl::Resolution"},
    {R"({"t":"Control","c":{"t":"Resolution","c":null}})",
     "invalid type: null, expected struct variant DataControl::Resolution"},
    {R"({"t":"Control","c":{"t":"Size","c":{}}})", "unknown variant `Size`, expected `Resolution`"},
    {R"({"t":"Keyboard","c":"KeyDown"})",
     "invalid type: string \"KeyDown\", expected adjacently tagged enum DataKeyboard"},
    {R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Layout"}})",
     "invalid type: unit variant, expected newtype variant"},
    {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"ab"}}})",
     "invalid value: string \"ab\", expected a character"},
    {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":""}}})",
     "invalid value: string \"\", expected a character"},
    {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":65536}}})",
     "invalid value: integer `65536`, expected u16"},
    {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":-1}}})",
     "invalid value: integer `-1`, expected u16"},
    {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Alt":1}}})",
     "invalid type: integer `1`, expected unit"},
    {R"({"t":"Keyboard","c":{"t":"Sequence","c":5}})",
     "invalid type: integer `5`, expected a string"},
    {R"({"t":"KeyboardResponse","c":{"t":"GetKeyStates"}})",
     "unknown variant `GetKeyStates`, expected `GetKeyState` or `GetKeyStateError`"},
    // portable service and whiteboard
    {R"({"t":"DataPortableService","c":{"t":"AuthToken"}})", "missing field `c`"},
    {R"({"t":"DataPortableService","c":["Ping"]})",
     "invalid length 1, expected adjacently tagged enum DataPortableService"},
    {R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1,2],-5,"u",7,true]}})",
     "invalid length 5, expected a tuple of size 6"},
    {R"({"t":"DataPortableService","c":{"t":"ConnCount","c":-1}})",
     "invalid value: integer `-1`, expected usize"},
    {R"({"t":"DataPortableService","c":{"t":"Key","c":"abc"}})",
     "invalid type: string \"abc\", expected a sequence"},
    {R"({"t":"DataPortableService","c":{"t":"Nap"}})",
     "unknown variant `Nap`, expected one of `Ping`, `Pong`, `AuthToken`, `AuthResult`, "
     "`ConnCount`, `Mouse`, `Pointer`, `Key`, `RequestStart`, `WillClose`, `CmShowElevation`"},
    {R"({"t":"Whiteboard","c":["k"]})", "invalid length 1, expected a tuple of size 2"},
    {R"({"t":"Whiteboard","c":{"0":"k"}})", "invalid type: map, expected a tuple of size 2"},
    {R"({"t":"Whiteboard","c":["k",["Clear"]]})",
     "invalid length 1, expected adjacently tagged enum CustomEvent"},
    {R"({"t":"Whiteboard","c":["k",{"t":"Cursor"}]})", "missing field `c`"},
    {R"({"t":"Whiteboard","c":["k",{"t":"Draw"}]})",
     "unknown variant `Draw`, expected one of `Cursor`, `Clear`, `Exit`"},
    {R"({"t":"Whiteboard","c":["k",{"t":"Cursor","c":[1,2,3,4]}]})",
     "invalid length 4, expected struct Cursor with 5 elements"},
    {R"({"t":"Whiteboard","c":["k",{"t":"Cursor","c":[1,2,3,4,"a",6]}]})", "trailing characters"},
    {R"({"t":"Whiteboard","c":["k",{"t":"Cursor","c":{"x":1,"y":2,"argb":-1,"btns":0,"text":""}}]})",
     "invalid value: integer `-1`, expected u32"},
    {R"({"t":"Whiteboard","c":["k",{"t":"Cursor","c":{"x":1,"x":2}}]})", "duplicate field `x`"},
    {R"({"t":"Whiteboard","c":["k",{"t":"Cursor","c":{"x":null,"y":2,"argb":1,"btns":0,"text":""}}]})",
     "invalid type: null, expected f32"},
    {R"({"t":"ControlPermissionsRemoteModify","c":1})",
     "invalid type: integer `1`, expected a boolean"},
    // file-system requests, tag first and content first
    {fs_frame(R"({"t":"ReadDir","c":["/",true]})"),
     "invalid type: sequence, expected struct variant FS::ReadDir"},
    {fs_frame(R"({"c":["/",true],"t":"ReadDir"})"),
     "invalid type: sequence, expected struct variant FS::ReadDir"},
    {fs_frame(R"({"t":"ReadDir","c":{"dir":"/"}})"), "missing field `include_hidden`"},
    {fs_frame(R"({"t":"ReadDir","c":{"dir":"/","dir":"/x","include_hidden":true}})"),
     "duplicate field `dir`"},
    {fs_frame(R"({"t":"NewWrite","c":{}})"), "missing field `path`"},
    {fs_frame(R"({"t":"Rename","c":{"id":1,"path":"/a","newName":"b"}})"),
     "missing field `new_name`"},
    {fs_frame(R"({"t":"readdir","c":{}})"),
     "unknown variant `readdir`, expected one of " + kFsNames},
    {fs_frame(R"({"t":"CancelWrite","c":{"id":2147483648}})"),
     "invalid value: integer `2147483648`, expected i32"},
    {fs_frame(R"({"t":"CancelWrite","c":5})"),
     "invalid type: integer `5`, expected struct variant FS::CancelWrite"},
    {fs_frame(R"({"t":"WriteOffset","c":{"offset_blk":-1}})"),
     "invalid value: integer `-1`, expected u32"},
    {fs_frame(R"({"t":"NewWrite","c":{"total_size":1.5}})"),
     "invalid type: floating point `1.5`, expected u64"},
    {fs_frame(R"({"t":"SendConfirm","c":{}})"), "invalid type: map, expected a sequence"},
    {fs_frame(R"({"t":"WriteBlock","c":{"data":[256]}})"),
     "invalid value: integer `256`, expected u8"},
    {fs_frame(R"({"t":"WriteBlock","c":{"data":true}})"),
     "invalid type: boolean `true`, expected byte array"},
    {fs_frame(R"({"t":"NewWrite","c":{"files":[["a",1,2]]}})"), "trailing characters"},
    {fs_frame(R"({"c":{"files":[["a",1,2]]},"t":"NewWrite"})"),
     "invalid length 3, expected 2 elements in sequence"},
    {fs_frame(R"({"t":"NewWrite","c":{"files":[["a"]]}})"),
     "invalid length 1, expected a tuple of size 2"},
    {fs_frame(R"({"c":{"files":[["a"]]},"t":"NewWrite"})"),
     "invalid length 1, expected a tuple of size 2"},
    {fs_frame(R"([1,{"dir":"/","include_hidden":false}])"),
     "invalid type: integer `1`, expected variant identifier"},
    {R"({"c":[18,{}],"t":"FS"})",
     "invalid value: integer `18`, expected variant index 0 <= i < 18"},
    {R"({"c":{"t":{"ReadDir":1},"c":{}},"t":"FS"})", "invalid type: integer `1`, expected unit"},
    {R"({"c":{"t":{"A":null,"B":null}},"t":"FS"})",
     "invalid value: map, expected map with a single key"},
    {R"({"c":{"t":5},"t":"FS"})", "invalid type: integer `5`, expected string or map"},
    {R"({"c":"x","t":"FS"})", "invalid type: string \"x\", expected adjacently tagged enum FS"},
    {R"({"c":[5],"t":"Close"})", "invalid type: sequence, expected unit variant Data::Close"},
    {R"({"c":{"t":"Refresh","c":3},"t":"Mouse"})",
     "invalid type: integer `3`, expected unit variant DataMouse::Refresh"},
    {R"({"c":{"t":"Clear"},"t":"PrivacyModeState"})",
     "invalid type: map, expected a tuple of size 3"},
    {R"({"c":null,"t":"Theme"})", "invalid type: unit value, expected a string"},
};

TEST(DataReader, RefusalsCarryTheirFixedTexts) {
  for (const auto& c : kRefusals) {
    auto decoded = decode_data(c.json);
    ASSERT_FALSE(decoded) << c.json;
    EXPECT_EQ(decoded.error().message, c.message) << c.json;
  }
}

TEST(DataReader, ErrorsCarryLineAndColumn) {
  auto decoded = decode_data("{\n  \"t\": \"Close\",\n  \"c\": 5\n}");
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().line, 3u);
  EXPECT_GT(decoded.error().column, 0u);
  EXPECT_EQ(
      decoded.error().to_string().rfind(
          "invalid type: integer `5`, expected unit variant Data::Close at line 3 column ", 0),
      0u);
}

struct Same {
  std::string json;
  std::string canonical;
};

// Accepted variations read to the same value as the canonical form.
const std::vector<Same> kEquivalents = {
    {R"({"t":"Close","c":null})", R"({"t":"Close"})"},
    {R"({"c":null,"t":"Close"})", R"({"t":"Close"})"},
    {R"({"t":{"Close":null}})", R"({"t":"Close"})"},
    {R"( {"zz":[1,{"a":2}], "t" : "Close" ,"yy":"q"} )", R"({"t":"Close"})"},
    {"{\"t\":\"Close\"}  \n", R"({"t":"Close"})"},
    {R"({"t":"Theme","c":"dark","x":[1,{"y":2}]})", R"({"t":"Theme","c":"dark"})"},
    {R"({"t":"SystemInfo"})", R"({"t":"SystemInfo","c":null})"},
    {R"({"t":"SyncConfig"})", R"({"t":"SyncConfig","c":null})"},
    {R"(["SyncConfig",null])", R"({"t":"SyncConfig","c":null})"},
    {R"({"t":"ClickTime","c":9223372036854775807})", R"(["ClickTime",9223372036854775807])"},
    {R"({"t":"SwitchPermission","c":{"enabled":true,"name":"a"}})",
     R"({"t":"SwitchPermission","c":{"name":"a","enabled":true}})"},
    {R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":0,"data":[1,2],"compressed":false,"conn_id":2}})",
     R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":0,"compressed":false,"conn_id":2}})"},
    {R"({"t":"Options","c":{"a":"1","a":"2"}})", R"({"t":"Options","c":{"a":"2"}})"},
    {R"({"t":"Socks","c":{"proxy":5,"username":"u"}})",
     R"({"t":"Socks","c":{"proxy":"","username":"u","password":""}})"},
    {R"({"t":"Socks","c":{"proxy":null,"username":"u","extra":[1,2]}})",
     R"({"t":"Socks","c":{"proxy":"","username":"u","password":""}})"},
    {R"({"t":"Socks","c":["p"]})",
     R"({"t":"Socks","c":{"proxy":"p","username":"","password":""}})"},
    {R"({"t":"Socks","c":{"Proxy":"a"}})",
     R"({"t":"Socks","c":{"proxy":"","username":"","password":""}})"},
    {R"({"t":"SocksWs","c":[{"proxy":"p"},"Y"]})",
     R"({"t":"SocksWs","c":[{"proxy":"p","username":"","password":""},"Y"]})"},
    {R"({"t":"PrivacyModeState","c":[7,["OffByPeer",null],"x"]})",
     R"({"t":"PrivacyModeState","c":[7,{"t":"OffByPeer"},"x"]})"},
    {R"({"t":"PrivacyModeState","c":[7,{"t":{"OffByPeer":null}},"x"]})",
     R"({"t":"PrivacyModeState","c":[7,{"t":"OffByPeer"},"x"]})"},
    {R"({"c":{"c":[3,4],"t":"MoveRelative"},"t":"Mouse"})",
     R"({"t":"Mouse","c":{"t":"MoveRelative","c":[3,4]}})"},
    {R"({"t":"Mouse","c":{"t":{"MoveTo":null},"c":[1,2]}})",
     R"({"t":"Mouse","c":{"t":"MoveTo","c":[1,2]}})"},
    {R"({"t":"Mouse","c":{"t":"Down","c":{"Left":null}}})",
     R"({"t":"Mouse","c":{"t":"Down","c":"Left"}})"},
    {R"({"t":"Control","c":{"t":"Resolution","c":{"maxy":1079,"miny":0,"scale":2,"maxx":1919,"minx":0}}})",
     R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"maxx":1919,"miny":0,"maxy":1079}}})"},
    {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Shift":null}}})",
     R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Shift"}})"},
    {R"({"t":"DataPortableService","c":{"t":"ConnCount"}})",
     R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})"},
    {R"({"t":"Whiteboard","c":["k",{"c":{"z":0,"text":"","btns":0,"argb":4294967295,"y":2.5,"x":1},"t":"Cursor"}]})",
     R"({"t":"Whiteboard","c":["k",{"t":"Cursor","c":{"x":1.0,"y":2.5,"argb":4294967295,"btns":0,"text":""}}]})"},
    {R"({"t":"Whiteboard","c":["k",{"t":"Cursor","c":[1,2.5,4294967295,0,""]}]})",
     R"({"t":"Whiteboard","c":["k",{"t":"Cursor","c":{"x":1.0,"y":2.5,"argb":4294967295,"btns":0,"text":""}}]})"},
    {R"({"t":"Whiteboard","c":["k",["Clear",null]]})",
     R"({"t":"Whiteboard","c":["k",{"t":"Clear"}]})"},
    {R"({"t":"Whiteboard","c":["k",{"t":{"Clear":null}}]})",
     R"({"t":"Whiteboard","c":["k",{"t":"Clear"}]})"},
    {R"({"t":"FS","c":{"c":{"include_hidden":true,"dir":"/"},"t":"ReadDir"}})",
     R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/","include_hidden":true}}})"},
    {R"({"c":{"t":{"ReadDir":{}},"c":{"dir":"/","include_hidden":false}},"t":"FS"})",
     R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/","include_hidden":false}}})"},
    {R"({"c":[1,{"dir":"/","include_hidden":false}],"t":"FS"})",
     R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/","include_hidden":false}}})"},
    {R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1,"file_num":0,"data":"abc","compressed":false}}})",
     R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1,"file_num":0,"data":[97,98,99],"compressed":false}}})"},
    {R"({"c":{"t":"WriteBlock","c":{"id":1,"file_num":0,"data":"abc","compressed":false}},"t":"FS"})",
     R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1,"file_num":0,"data":[97,98,99],"compressed":false}}})"},
    {R"({"t":"RemoveTrustedDevices","c":["ab"]})", R"({"t":"RemoveTrustedDevices","c":[[97,98]]})"},
    {R"({"t":"Theme","c":"\u00e9\ud83d\ude00\/"})",
     "{\"t\":\"Theme\",\"c\":\"\xc3\xa9\xf0\x9f\x98\x80/\"}"},
    {nested(126), R"({"t":"Theme","c":"x"})"},
};

TEST(DataReader, AcceptedVariationsReadAsTheCanonicalForm) {
  for (const auto& c : kEquivalents) {
    auto a = decode_data(c.json);
    auto b = decode_data(c.canonical);
    ASSERT_TRUE(a) << c.json << ": " << a.error().to_string();
    ASSERT_TRUE(b) << c.canonical << ": " << b.error().to_string();
    EXPECT_TRUE(*a == *b) << c.json;
  }
}

TEST(DataReader, FramesThatAreNotValuesGiveNoValue) {
  const std::vector<std::vector<std::uint8_t>> frames = {
      {}, {0xFF}, {'{', '"', 't', '"', ':', '"', 0xC3, '"', '}'}, {'n', 'u', 'l', 'l'}};
  for (const auto& f : frames) EXPECT_FALSE(decode_frame(f).has_value());
  std::string ok = R"({"t":"Close"})";
  EXPECT_TRUE(decode_frame(std::span(reinterpret_cast<const std::uint8_t*>(ok.data()), ok.size())));
}

}  // namespace
}  // namespace libquorvane::ipc
