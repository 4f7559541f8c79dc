// Writer bytes of every `Data` variant against the exact JSON, and each read back (tag first,
// content first and array form) to the same value.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/base/utf8_text.h"
#include "src/ipc/data/data.h"

namespace libquorvane::ipc {
namespace {

struct WireCase {
  Data value;
  std::string json;
};

Key key(Key::Name name) { return Key{name, 0, 0}; }

Config2 sample_config2() {
  Config2 c;
  c.rendezvous_server = "rs.example:21116";
  c.nat_type = 1;
  c.serial = 3;
  c.unlock_pin = "1234";
  c.trusted_devices = "td";
  c.socks = Socks5Server{"127.0.0.1:1080", "u", "p"};
  c.options = {{"allow-websocket", "Y"}};
  return c;
}

Config sample_config() {
  Config c;
  c.enc_id = "enc";
  c.password = "pw";
  c.salt = "sa";
  c.key_pair = KeyPair{{1, 2}, {3}};
  c.key_confirmed = true;
  c.keys_confirmed = {{"h", true}};
  return c;
}

std::vector<WireCase> wire_cases() {
  data::Login login{7,     true, false, true, "123", "Ann \"A\"", "",    true, "",   true,
                    false, true, false, true, false, true,        false, true, false};
  return {
      {{login},
       R"({"t":"Login","c":{"id":7,"is_file_transfer":true,"is_view_camera":false,)"
       R"("is_terminal":true,"peer_id":"123","name":"Ann \"A\"","avatar":"","authorized":true,)"
       R"("port_forward":"","keyboard":true,"clipboard":false,"audio":true,"file":false,)"
       R"("file_transfer_enabled":true,"restart":false,"recording":true,"block_input":false,)"
       R"("privacy_mode":true,"from_switch":false}})"},
      {{data::ChatMessage{"hi\n\t\x01"}}, R"({"t":"ChatMessage","c":{"text":"hi\n\t\u0001"}})"},
      {{data::SwitchPermission{"audio", true}},
       R"({"t":"SwitchPermission","c":{"name":"audio","enabled":true}})"},
      {{data::SystemInfo{}}, R"({"t":"SystemInfo","c":null})"},
      {{data::SystemInfo{"log_path: /x"}}, R"({"t":"SystemInfo","c":"log_path: /x"})"},
      {{data::ClickTime{-5}}, R"({"t":"ClickTime","c":-5})"},
      {{data::MouseMoveTime{9223372036854775807}},
       R"({"t":"MouseMoveTime","c":9223372036854775807})"},
      {{data::Authorize{}}, R"({"t":"Authorize"})"},
      {{data::Close{}}, R"({"t":"Close"})"},
      {{data::UserSid{4294967295u}}, R"({"t":"UserSid","c":4294967295})"},
      {{data::OnlineStatus{std::pair<std::int64_t, bool>{1, true}}},
       R"({"t":"OnlineStatus","c":[1,true]})"},
      {{data::Config{{"id", std::nullopt}}}, R"({"t":"Config","c":["id",null]})"},
      {{data::Config{{"id", "123"}}}, R"({"t":"Config","c":["id","123"]})"},
      {{data::Options{}}, R"({"t":"Options","c":null})"},
      {{data::Options{StringMap{}}}, R"({"t":"Options","c":{}})"},
      {{data::Options{StringMap{{"a", "1"}}}}, R"({"t":"Options","c":{"a":"1"}})"},
      {{data::NatType{-1}}, R"({"t":"NatType","c":-1})"},
      {{data::ConfirmedKey{std::pair<ByteVector, ByteVector>{{1}, {2, 3}}}},
       R"({"t":"ConfirmedKey","c":[[1],[2,3]]})"},
      {{data::RawMessage{{0, 1, 255}}}, R"({"t":"RawMessage","c":[0,1,255]})"},
      {{data::Socks{}}, R"({"t":"Socks","c":null})"},
      {{data::Socks{Socks5Server{"p", "u", "w"}}},
       R"({"t":"Socks","c":{"proxy":"p","username":"u","password":"w"}})"},
      {{data::FS{FS{fs::ReadDir{"/home", false}}}},
       R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/home","include_hidden":false}}})"},
      {{data::Test{}}, R"({"t":"Test"})"},
      {{data::SyncConfig{}}, R"({"t":"SyncConfig","c":null})"},
      {{data::SyncConfig{std::pair{sample_config(), sample_config2()}}},
       R"({"t":"SyncConfig","c":[{"enc_id":"enc","password":"pw","salt":"sa",)"
       R"("key_pair":[[1,2],[3]],"key_confirmed":true,"keys_confirmed":{"h":true}},)"
       R"({"rendezvous_server":"rs.example:21116","nat_type":1,"serial":3,"unlock_pin":"1234",)"
       R"("trusted_devices":"td","socks":{"proxy":"127.0.0.1:1080","username":"u",)"
       R"("password":"p"},"options":{"allow-websocket":"Y"}}]})"},
      {{data::ClipboardFileEnabled{true}}, R"({"t":"ClipboardFileEnabled","c":true})"},
      {{data::PrivacyModeState{{5, PrivacyModeState{privacy::OffByPeer{}}, ""}}},
       R"({"t":"PrivacyModeState","c":[5,{"t":"OffByPeer"},""]})"},
      {{data::TestRendezvousServer{}}, R"({"t":"TestRendezvousServer"})"},
      {{data::Deployed{}}, R"({"t":"Deployed"})"},
      {{data::Keyboard{DataKeyboard{keyboard::KeyDown{key(Key::Name::Alt)}}}},
       R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Alt"}})"},
      {{data::Keyboard{DataKeyboard{keyboard::KeyUp{Key{Key::Name::Layout, U'\u00e9', 0}}}}},
       "{\"t\":\"Keyboard\",\"c\":{\"t\":\"KeyUp\",\"c\":{\"Layout\":\"\xc3\xa9\"}}}"},
      {{data::Keyboard{DataKeyboard{keyboard::KeyClick{Key{Key::Name::Raw, 0, 38}}}}},
       R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Raw":38}}})"},
      {{data::Keyboard{DataKeyboard{keyboard::Sequence{"abc"}}}},
       R"({"t":"Keyboard","c":{"t":"Sequence","c":"abc"}})"},
      {{data::KeyboardResponse{DataKeyboardResponse{keyboard_response::GetKeyState{true}}}},
       R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}})"},
      {{data::Mouse{DataMouse{mouse::MoveTo{100, 200}}}},
       R"({"t":"Mouse","c":{"t":"MoveTo","c":[100,200]}})"},
      {{data::Mouse{DataMouse{mouse::Down{MouseButton::Left}}}},
       R"({"t":"Mouse","c":{"t":"Down","c":"Left"}})"},
      {{data::Mouse{DataMouse{mouse::ScrollY{-1}}}}, R"({"t":"Mouse","c":{"t":"ScrollY","c":-1}})"},
      {{data::Mouse{DataMouse{mouse::Refresh{}}}}, R"({"t":"Mouse","c":{"t":"Refresh"}})"},
      {{data::Control{DataControl{control::Resolution{0, 1919, 0, 1079}}}},
       R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"maxx":1919,"miny":0,"maxy":1079}}})"},
      {{data::Theme{"dark"}}, R"({"t":"Theme","c":"dark"})"},
      {{data::Language{"de"}}, R"({"t":"Language","c":"de"})"},
      {{data::Empty{}}, R"({"t":"Empty"})"},
      {{data::Disconnected{}}, R"({"t":"Disconnected"})"},
      {{data::DataPortableService{DataPortableService{portable::ConnCount{}}}},
       R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})"},
      {{data::DataPortableService{DataPortableService{portable::ConnCount{7}}}},
       R"({"t":"DataPortableService","c":{"t":"ConnCount","c":7}})"},
      {{data::DataPortableService{
           DataPortableService{portable::Mouse{PortableMouse{{1, 2}, -5, "u", 7, true, false}}}}},
       R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1,2],-5,"u",7,true,false]}})"},
      {{data::DataPortableService{DataPortableService{portable::Pointer{{{9}, 3}}}}},
       R"({"t":"DataPortableService","c":{"t":"Pointer","c":[[9],3]}})"},
      {{data::DataPortableService{DataPortableService{portable::Ping{}}}},
       R"({"t":"DataPortableService","c":{"t":"Ping"}})"},
      {{data::DataPortableService{DataPortableService{portable::CmShowElevation{true}}}},
       R"({"t":"DataPortableService","c":{"t":"CmShowElevation","c":true}})"},
      {{data::UrlLink{"https://x"}}, R"({"t":"UrlLink","c":"https://x"})"},
      {{data::VoiceCallIncoming{}}, R"({"t":"VoiceCallIncoming"})"},
      {{data::StartVoiceCall{}}, R"({"t":"StartVoiceCall"})"},
      {{data::VoiceCallResponse{false}}, R"({"t":"VoiceCallResponse","c":false})"},
      {{data::CloseVoiceCall{"bye"}}, R"({"t":"CloseVoiceCall","c":"bye"})"},
      {{data::FileTransferLog{{"a", "b"}}}, R"({"t":"FileTransferLog","c":["a","b"]})"},
      {{data::CmErr{"e"}}, R"({"t":"CmErr","c":"e"})"},
      {{data::ReadJobInitResult{3, 0, false, 7, std::unexpected(std::string("no such file"))}},
       R"({"t":"ReadJobInitResult","c":{"id":3,"file_num":0,"include_hidden":false,)"
       R"("conn_id":7,"result":{"Err":"no such file"}}})"},
      {{data::ReadJobInitResult{3, 1, true, 7, ByteVector{10, 0}}},
       R"({"t":"ReadJobInitResult","c":{"id":3,"file_num":1,"include_hidden":true,)"
       R"("conn_id":7,"result":{"Ok":[10,0]}}})"},
      {{data::FileBlockFromCM{3, 0, {}, true, 7}},
       R"({"t":"FileBlockFromCM","c":{"id":3,"file_num":0,"compressed":true,"conn_id":7}})"},
      {{data::FileReadDone{3, 0, 7}},
       R"({"t":"FileReadDone","c":{"id":3,"file_num":0,"conn_id":7}})"},
      {{data::FileReadError{3, 0, "x", 7}},
       R"({"t":"FileReadError","c":{"id":3,"file_num":0,"err":"x","conn_id":7}})"},
      {{data::FileDigestFromCM{3, 0, 18446744073709551615ull, 5, true, 7}},
       R"({"t":"FileDigestFromCM","c":{"id":3,"file_num":0,"last_modified":18446744073709551615,)"
       R"("file_size":5,"is_resume":true,"conn_id":7}})"},
      {{data::AllFilesResult{1, 2, "/p", ByteVector{}}},
       R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"/p","result":{"Ok":[]}}})"},
      {{data::CheckHwcodec{}}, R"({"t":"CheckHwcodec"})"},
      {{data::WaylandScreencastRestoreToken{{"k", "get"}}},
       R"({"t":"WaylandScreencastRestoreToken","c":["k","get"]})"},
      {{data::HwCodecConfig{}}, R"({"t":"HwCodecConfig","c":null})"},
      {{data::RemoveTrustedDevices{{ByteBuffer{{1, 2, 3}}, ByteBuffer{{4, 5}}}}},
       R"({"t":"RemoveTrustedDevices","c":[[1,2,3],[4,5]]})"},
      {{data::ClearTrustedDevices{}}, R"({"t":"ClearTrustedDevices"})"},
      {{data::InstallOption{StringPair{"k", "v"}}}, R"({"t":"InstallOption","c":["k","v"]})"},
      {{data::TerminalSessionCount{2}}, R"({"t":"TerminalSessionCount","c":2})"},
      {{data::SocksWs{}}, R"({"t":"SocksWs","c":null})"},
      {{data::SocksWs{std::pair{std::optional<Socks5Server>{}, std::string("N")}}},
       R"({"t":"SocksWs","c":[null,"N"]})"},
      {{data::Whiteboard{{"k", CustomEvent{custom_event::Cursor{Cursor{10.5f, 20, 255, 1, ""}}}}}},
       R"({"t":"Whiteboard","c":["k",{"t":"Cursor","c":{"x":10.5,"y":20.0,"argb":255,"btns":1,"text":""}}]})"},
      {{data::Whiteboard{{"k", CustomEvent{custom_event::Clear{}}}}},
       R"({"t":"Whiteboard","c":["k",{"t":"Clear"}]})"},
      {{data::ControlPermissionsRemoteModify{}},
       R"({"t":"ControlPermissionsRemoteModify","c":null})"},
      {{data::ControlPermissionsRemoteModify{false}},
       R"({"t":"ControlPermissionsRemoteModify","c":false})"},
      {{data::CmWindowClosed{}}, R"({"t":"CmWindowClosed"})"},
  };
}

// Moves "c" before "t" in a writer's output: {"t":X,"c":Y} -> {"c":Y,"t":X}.
std::string content_first(const std::string& json) {
  auto c = json.find(",\"c\":", 5);
  if (c == std::string::npos) return json;
  std::string tag = json.substr(1, c - 1);
  std::string content = json.substr(c + 1, json.size() - c - 2);
  return "{" + content + "," + tag + "}";
}

// {"t":X,"c":Y} -> [X,Y]; {"t":X} -> [X,null].
std::string array_form(const std::string& json) {
  auto c = json.find(",\"c\":", 5);
  if (c == std::string::npos) return "[" + json.substr(5, json.size() - 6) + ",null]";
  return "[" + json.substr(5, c - 5) + "," + json.substr(c + 5, json.size() - c - 6) + "]";
}

TEST(DataCodec, EveryVariantIsCovered) {
  std::vector<bool> seen(std::variant_size_v<Data::Variant>);
  for (const auto& c : wire_cases()) seen[c.value.index()] = true;
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant " << i;
}

TEST(DataCodec, WriterBytesAndRoundTrips) {
  for (const auto& c : wire_cases()) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(encode_data(c.value), c.json);
    for (const std::string& form : {c.json, content_first(c.json), array_form(c.json)}) {
      auto decoded = decode_data(form);
      ASSERT_TRUE(decoded) << form << ": " << decoded.error().to_string();
      EXPECT_TRUE(*decoded == c.value) << form;
    }
  }
}

TEST(DataCodec, SyncConfigLeavesOutAnEmptyIdAndWritesAPresentOne) {
  Config with_id = sample_config();
  with_id.id = "123456789";
  Config2 no_socks;
  std::string json = encode_data({data::SyncConfig{std::pair{with_id, no_socks}}});
  EXPECT_NE(json.find(R"([{"id":"123456789","enc_id":"enc")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("socks":null)"), std::string::npos) << json;
}

TEST(DataCodec, FsRequestsWriteInDeclarationOrder) {
  struct Case {
    FS request;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{fs::RemoveDir{"/tmp/x", 7, true}},
       R"({"t":"RemoveDir","c":{"path":"/tmp/x","id":7,"recursive":true}})"},
      {{fs::NewWrite{"/home/user/in", 3, 0, {{"a.txt", 12}, {"sub/b.bin", 4096}}, true, 4108, 1}},
       R"({"t":"NewWrite","c":{"path":"/home/user/in","id":3,"file_num":0,"files":[["a.txt",12],)"
       R"(["sub/b.bin",4096]],"overwrite_detection":true,"total_size":4108,"conn_id":1}})"},
      {{fs::WriteBlock{3, 1, ByteBuffer{{0, 255, 16}}, false}},
       R"({"t":"WriteBlock","c":{"id":3,"file_num":1,"data":[0,255,16],"compressed":false}})"},
      {{fs::SendConfirm{{10, 20, 30}}}, R"({"t":"SendConfirm","c":[10,20,30]})"},
      {{fs::CheckDigest{1, 2, 3, 4, true, false}},
       R"({"t":"CheckDigest","c":{"id":1,"file_num":2,"file_size":3,"last_modified":4,)"
       R"("is_upload":true,"is_resume":false}})"},
      {{fs::Rename{1, "/a", "b"}}, R"({"t":"Rename","c":{"id":1,"path":"/a","new_name":"b"}})"},
      {{fs::ReadFile{"/f", 1, 2, true, 3, false}},
       R"({"t":"ReadFile","c":{"path":"/f","id":1,"file_num":2,"include_hidden":true,)"
       R"("conn_id":3,"overwrite_detection":false}})"},
      {{fs::SendConfirmForRead{1, 2, false, 9, 3}},
       R"({"t":"SendConfirmForRead","c":{"id":1,"file_num":2,"skip":false,"offset_blk":9,)"
       R"("conn_id":3}})"},
      {{fs::ReadAllFiles{"/p", 1, false, 2}},
       R"({"t":"ReadAllFiles","c":{"path":"/p","id":1,"include_hidden":false,"conn_id":2}})"},
      {{fs::ReadDir{"/home/user", false}},
       R"({"t":"ReadDir","c":{"dir":"/home/user","include_hidden":false}})"},
      {{fs::ReadEmptyDirs{"/", true}},
       R"({"t":"ReadEmptyDirs","c":{"dir":"/","include_hidden":true}})"},
      {{fs::RemoveFile{"/f", 1, 2}}, R"({"t":"RemoveFile","c":{"path":"/f","id":1,"file_num":2}})"},
      {{fs::CreateDir{"/d", 1}}, R"({"t":"CreateDir","c":{"path":"/d","id":1}})"},
      {{fs::CancelWrite{1}}, R"({"t":"CancelWrite","c":{"id":1}})"},
      {{fs::WriteDone{1, 2}}, R"({"t":"WriteDone","c":{"id":1,"file_num":2}})"},
      {{fs::WriteError{1, 2, "e"}}, R"({"t":"WriteError","c":{"id":1,"file_num":2,"err":"e"}})"},
      {{fs::WriteOffset{1, 2, 3}},
       R"({"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":3}})"},
      {{fs::CancelRead{1, 2}}, R"({"t":"CancelRead","c":{"id":1,"conn_id":2}})"},
  };
  std::vector<bool> seen(18);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    seen[c.request.value.index()] = true;
    EXPECT_EQ(encode_json(c.request), c.json);
    for (const std::string& form : {c.json, content_first(c.json), array_form(c.json)}) {
      auto decoded = decode_json<FS>(form);
      ASSERT_TRUE(decoded) << form << ": " << decoded.error().to_string();
      EXPECT_TRUE(*decoded == c.request) << form;
    }
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "FS variant " << i;
}

TEST(DataCodec, FloatsWriteTheShortestFormThatReadsBack) {
  struct Case {
    float value;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{{0.0f, "0.0"},
                                         {20.0f, "20.0"},
                                         {10.5f, "10.5"},
                                         {0.1f, "0.1"},
                                         {-3.25f, "-3.25"},
                                         {1e20f, "1e20"},
                                         {1e-7f, "1e-7"}}) {
    JsonWriter w;
    w.f32(c.value);
    EXPECT_EQ(w.text(), c.text);
  }
  JsonWriter nan;
  nan.f32(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(nan.text(), "null");
}

TEST(DataCodec, EveryKeyNameRoundTrips) {
  for (int i = 0; i < 80; ++i) {
    Key k{static_cast<Key::Name>(i), 0, 0};
    std::string json = encode_json(k);
    auto back = decode_json<Key>(json);
    ASSERT_TRUE(back) << json;
    EXPECT_EQ(*back, k);
  }
  EXPECT_EQ(encode_json(Key{Key::Name::F10, 0, 0}), "\"F10\"");
  EXPECT_EQ(static_cast<int>(decode_json<Key>("\"F10\"")->name), 10);
  EXPECT_EQ(static_cast<int>(decode_json<Key>("\"F2\"")->name), 13);
}

// Every written frame must read back: a reader drops a frame that is not UTF-8 without a word,
// which left a job waiting for a read error that named a Latin-1 file name.
TEST(DataCodec, TextThatIsNotUtf8IsWrittenLossilyAndReadsBack) {
  const std::vector<std::string> texts = {
      "caf\xe9.txt",  // Latin-1
      "\xe2\x82",     // a sequence cut short at the end
      "a\xc0\xaf"
      "b",                 // overlong form
      "\xed\xa0\x80",      // surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xff\"\\\n",        // broken byte next to escapes
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    StringMap options{{text, text}, {"ok", "v"}};
    const std::vector<Data> values = {
        {data::FileReadError{3, 1, "failed to open /home/u/" + text, 7}},
        {data::ChatMessage{text}},
        {data::Options{options}},
    };
    for (const Data& value : values) {
      const std::string json = encode_data(value);
      auto decoded =
          decode_frame({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
      ASSERT_TRUE(decoded) << json;
      EXPECT_EQ(encode_data(*decoded), json);
    }
    auto read = decode_data(encode_data({data::FileReadError{3, 1, text, 7}}));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->get<data::FileReadError>()->err, base::utf8_lossy(text));
  }
}

// Equal maps give identical frames whatever the hash table's layout (bucket count, insertion
// order), so a frame can be compared or hashed as the value it carries.
TEST(DataCodec, EqualOptionMapsEncodeToIdenticalBytes) {
  StringMap forward;
  StringMap backward;
  backward.rehash(4096);
  for (int i = 0; i < 64; ++i) forward.emplace("key-" + std::to_string(i), std::to_string(i));
  for (int i = 63; i >= 0; --i) backward.emplace("key-" + std::to_string(i), std::to_string(i));
  ASSERT_EQ(forward, backward);
  const std::string a = encode_data({data::Options{forward}});
  EXPECT_EQ(a, encode_data({data::Options{backward}}));
  // Sorted: "key-0" < "key-1" < "key-10" < ... < "key-9".
  EXPECT_LT(a.find("\"key-0\""), a.find("\"key-1\""));
  EXPECT_LT(a.find("\"key-1\""), a.find("\"key-10\""));
  EXPECT_LT(a.find("\"key-63\""), a.find("\"key-7\""));
  EXPECT_LT(a.find("\"key-7\""), a.find("\"key-9\""));
}

}  // namespace
}  // namespace libquorvane::ipc
