#include "libs/base/proto/dynamic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/message.pb.h"

namespace base::proto {
namespace {

using vqz::DisplayInfo;

const FieldAccess& field_of(const MessageTable& table, std::string_view name) {
  for (const auto& accessor : message_descriptor_data(table).fields) {
    if (const auto* f = std::get_if<FieldAccess>(&accessor); f && f->name() == name) return *f;
  }
  ADD_FAILURE() << "no singular field " << name;
  std::abort();
}

const ListFieldAccess& list_of(const MessageTable& table, std::string_view name) {
  for (const auto& accessor : message_descriptor_data(table).fields) {
    if (const auto* f = std::get_if<ListFieldAccess>(&accessor); f && f->name() == name) return *f;
  }
  ADD_FAILURE() << "no repeated field " << name;
  std::abort();
}

TEST(DynamicMessage, DescriptorDataCoversEverySchemaType) {
  const auto& all = message_descriptor_data(vqz::message_proto_file());
  ASSERT_EQ(all.size(), 121u);
  EXPECT_EQ(all.back().table->name, "Message");
  // KeyEvent: five oneof members not holding a message, one enum list, declaration order.
  const MessageDescriptorData& key = message_descriptor_data(vqz::KeyEvent::table());
  std::vector<std::string_view> names;
  int lists = 0;
  for (const auto& accessor : key.fields) {
    std::visit([&](const auto& a) { names.push_back(a.name()); }, accessor);
    lists += std::holds_alternative<ListFieldAccess>(accessor);
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"down", "press", "control_key", "chr", "unicode",
                                                  "seq", "win2win_hotkey", "modifiers", "mode"}));
  EXPECT_EQ(lists, 1);
  EXPECT_EQ(key.oneofs, std::vector<std::string_view>{"union"});
}

TEST(DynamicMessage, GetGivesAbsentForDefaultsButOneofMembersWhenSet) {
  vqz::PortForwardOpen open;
  auto msg = GenericMessage::of(open);
  const FieldAccess& channel = field_of(vqz::PortForwardOpen::table(), "channel_id");
  const FieldAccess& host = field_of(vqz::PortForwardOpen::table(), "host");
  EXPECT_FALSE(channel.get(msg).has_value());
  EXPECT_EQ(channel.get(msg).kind().type, ValueKind::kInt32);
  EXPECT_FALSE(host.get(msg).has_value());
  EXPECT_EQ(host.get(msg).kind().type, ValueKind::kString);
  open.channel_id = -1;
  EXPECT_EQ(channel.get(msg).value().get<int32_t>(), -1);

  vqz::ElevationRequest elevation;
  auto emsg = GenericMessage::of(elevation);
  const FieldAccess& direct = field_of(vqz::ElevationRequest::table(), "direct");
  EXPECT_FALSE(direct.get(emsg).has_value());
  elevation.set_direct(false);
  ASSERT_TRUE(direct.get(emsg).has_value());
  EXPECT_FALSE(direct.get(emsg).value().get<bool>());

  vqz::SupportedDecoding decoding;
  decoding.prefer = static_cast<vqz::SupportedDecoding::PreferCodec>(7);
  const auto value =
      field_of(vqz::SupportedDecoding::table(), "prefer").get(GenericMessage::of(decoding));
  EXPECT_EQ(value.value().get<EnumValue>().number, 7);
}

TEST(DynamicMessage, SetAndClearPlainAndOneofFields) {
  vqz::PortForwardOpen open;
  auto msg = GenericMessage::of_mut(open);
  field_of(vqz::PortForwardOpen::table(), "host").set(msg, FieldValue::of("example"));
  field_of(vqz::PortForwardOpen::table(), "window").set(msg, FieldValue::of(uint32_t{262144}));
  EXPECT_EQ(open.host, "example");
  EXPECT_EQ(open.window, 262144u);
  field_of(vqz::PortForwardOpen::table(), "host").clear(msg);
  EXPECT_EQ(open.host, "");

  vqz::ProcessRequest request;
  auto rmsg = GenericMessage::of_mut(request);
  const FieldAccess& cancel = field_of(vqz::ProcessRequest::table(), "cancel");
  const FieldAccess& start = field_of(vqz::ProcessRequest::table(), "start");
  cancel.set(rmsg, FieldValue::of(uint64_t{7}));
  EXPECT_EQ(request.cancel(), 7u);
  // Clearing a member that is not held changes nothing; clearing the held one keeps it set.
  start.clear(rmsg);
  EXPECT_TRUE(request.has_cancel());
  cancel.clear(rmsg);
  EXPECT_TRUE(request.has_cancel());
  EXPECT_EQ(request.cancel(), 0u);

  vqz::ProcessStart s;
  s.command = "ls";
  start.set(rmsg,
            FieldValue::of(MessageTypeOps(vqz::ProcessStart::table()).copy(GenericMessage::of(s))));
  ASSERT_TRUE(request.has_start());
  EXPECT_EQ(request.start().command, "ls");

  GenericMessage inner = start.mutable_or_default(rmsg);
  EXPECT_EQ(inner.as<vqz::ProcessStart>(), &request.start());
  cancel.set(rmsg, FieldValue::of(uint64_t{1}));
  GenericMessage fresh = start.mutable_or_default(rmsg);
  EXPECT_TRUE(request.has_start());
  EXPECT_EQ(request.start().command, "");
}

TEST(DynamicMessage, PlainMessageFieldIsCreatedSetAndRemoved) {
  DisplayInfo info;
  auto msg = GenericMessage::of_mut(info);
  const FieldAccess& original = field_of(DisplayInfo::table(), "original_resolution");
  EXPECT_FALSE(original.get(msg).has_value());
  EXPECT_EQ(original.get(msg).kind().message, &vqz::Resolution::table());

  GenericMessage created = original.mutable_or_default(msg);
  ASSERT_TRUE(info.original_resolution.has_value());
  field_of(vqz::Resolution::table(), "width").set(created, FieldValue::of(int32_t{1920}));
  EXPECT_EQ(info.original_resolution->width, 1920);

  vqz::Resolution other;
  other.height = 1080;
  original.set(msg, FieldValue::of(
                        MessageTypeOps(vqz::Resolution::table()).copy(GenericMessage::of(other))));
  EXPECT_EQ(info.original_resolution->width, 0);
  EXPECT_EQ(info.original_resolution->height, 1080);

  original.clear(msg);
  EXPECT_FALSE(info.original_resolution.has_value());
  EXPECT_FALSE(original.get(msg).has_value());
}

TEST(DynamicMessage, ListViews) {
  vqz::CaptureDisplays capture;
  auto msg = GenericMessage::of_mut(capture);
  ListView add = list_of(vqz::CaptureDisplays::table(), "add").mutable_list(msg);
  add.push(FieldValue::of(int32_t{0}));
  add.push(FieldValue::of(int32_t{2}));
  EXPECT_EQ(capture.add, (std::vector<int32_t>{0, 2}));
  add.set(0, FieldValue::of(int32_t{5}));
  EXPECT_EQ(add.get(0).get<int32_t>(), 5);
  ASSERT_EQ(add.as_array<int32_t>().size(), 2u);
  EXPECT_EQ(add.as_array<int32_t>()[1], 2);
  add.append_all(add);
  EXPECT_EQ(capture.add, (std::vector<int32_t>{5, 2, 5, 2}));
  std::vector<FieldValue> taken = add.take_all();
  EXPECT_EQ(taken.size(), 4u);
  EXPECT_TRUE(capture.add.empty());

  vqz::MouseEvent mouse;
  auto mmsg = GenericMessage::of_mut(mouse);
  ListView modifiers = list_of(vqz::MouseEvent::table(), "modifiers").mutable_list(mmsg);
  const EnumTable& control_key = *modifiers.element_kind().enumeration;
  modifiers.push(FieldValue::of_enum(control_key, 1));
  modifiers.push(FieldValue::of_enum(control_key, 90));
  ASSERT_EQ(mouse.modifiers.size(), 2u);
  EXPECT_EQ(mouse.modifiers[0], vqz::ControlKey::Alt);
  EXPECT_EQ(static_cast<int32_t>(mouse.modifiers[1]), 90);

  vqz::PeerInfo peer;
  auto pmsg = GenericMessage::of_mut(peer);
  ListView displays = list_of(vqz::PeerInfo::table(), "displays").mutable_list(pmsg);
  DisplayInfo d;
  d.name = "screen";
  displays.push(FieldValue::of(MessageTypeOps(DisplayInfo::table()).copy(GenericMessage::of(d))));
  ASSERT_EQ(peer.displays.size(), 1u);
  EXPECT_EQ(peer.displays[0].name, "screen");
  int seen = 0;
  for (FieldValueRef e : displays)
    seen += e.get<GenericMessage>().as<DisplayInfo>()->name == "screen";
  EXPECT_EQ(seen, 1);
}

TEST(DynamicMessage, TypeOpsMakeCopyAndCompare) {
  MessageTypeOps ops(vqz::Message::table());
  GenericMessage fresh = ops.new_instance();
  EXPECT_TRUE(fresh.owns_record());
  EXPECT_TRUE(ops.equals(fresh, ops.default_instance()));
  vqz::Message m;
  m.set_cursor_id(0);
  GenericMessage copy = ops.copy(GenericMessage::of(m));
  EXPECT_TRUE(copy.as<vqz::Message>()->has_cursor_id());
  EXPECT_FALSE(ops.equals(copy, fresh));
  EXPECT_TRUE(fresh.is_initialized());

  vqz::Resolution r;
  r.width = 3;
  GenericMessage handle = GenericMessage::of_mut(r);
  EXPECT_EQ(handle.compute_size(), 2u);
  EXPECT_EQ(handle.extras().cached_size(), 2u);
  std::vector<uint8_t> out;
  {
    WireWriter writer(out);
    handle.write_with_cached_sizes(writer);
  }
  EXPECT_EQ(out, (std::vector<uint8_t>{0x08, 0x03}));
  vqz::Resolution read;
  WireReader reader{std::span<const uint8_t>(out)};
  ASSERT_TRUE(GenericMessage::of_mut(read).merge_from_stream(reader));
  EXPECT_EQ(read.width, 3);
  EXPECT_EQ(GenericMessage::of(r).descriptor().name(), "Resolution");
}

TEST(DynamicMessage, TextDisplay) {
  DisplayInfo info;
  EXPECT_EQ(text_display_string(info), "");
  info.x = -1;
  info.width = 1920;
  info.name = "HDMI \"1\"";
  info.original_resolution.mut().width = 800;
  info.scale = 1.5;
  EXPECT_EQ(fmt::format("Display {} changed", text_of(info)),
            "Display x: -1 width: 1920 name: \"HDMI \\\"1\\\"\" original_resolution {width: 800} "
            "scale: 1.5 changed");
  EXPECT_EQ(fmt::format("{:#}", text_of(info)),
            "x: -1\nwidth: 1920\nname: \"HDMI \\\"1\\\"\"\noriginal_resolution {\n  width: 800\n}\n"
            "scale: 1.5\n");

  vqz::KeyEvent key;
  key.set_control_key(static_cast<vqz::ControlKey>(90));
  key.modifiers = {vqz::ControlKey::Shift};
  EXPECT_EQ(text_display_string(key), "control_key: 90 modifiers: Shift");

  vqz::Message m;
  m.set_cursor_id(18446744073709551615ull);
  m.mutable_unknown_fields().add_length_delimited(1006, "a\x01");
  EXPECT_EQ(text_display_string(m), "cursor_id: 18446744073709551615 1006: \"a\\001\"");
}

TEST(DynamicMessageDeath, ContractBreachesStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vqz::Resolution r;
  vqz::PortForwardOpen open;
  MessageTypeOps ops(vqz::Message::table());
  EXPECT_DEATH(ops.copy(GenericMessage::of(r)), "wrong message type");
  EXPECT_DEATH(ops.equals(ops.new_instance(), GenericMessage::of(r)), "wrong message type");

  auto msg = GenericMessage::of_mut(open);
  const FieldAccess& window = field_of(vqz::PortForwardOpen::table(), "window");
  EXPECT_DEATH(window.set(msg, FieldValue::of("x")), "wrong type: String\\(\"x\"\\)");
  EXPECT_DEATH(window.mutable_or_default(msg), "not implemented");
  // The type check comes first.
  auto other = GenericMessage::of_mut(r);
  EXPECT_DEATH(window.mutable_or_default(other), "another type");

  vqz::ProcessRequest request;
  auto rmsg = GenericMessage::of_mut(request);
  EXPECT_DEATH(
      field_of(vqz::ProcessRequest::table(), "start")
          .set(rmsg, FieldValue::of(MessageTypeOps(vqz::Resolution::table()).new_instance())),
      "message: Message\\(Resolution \\{");

  vqz::CaptureDisplays capture;
  auto cmsg = GenericMessage::of_mut(capture);
  ListView add = list_of(vqz::CaptureDisplays::table(), "add").mutable_list(cmsg);
  EXPECT_DEATH(add.get(0), "index out of bounds");
  EXPECT_DEATH(add.push(FieldValue::of(uint32_t{1})), "wrong type");
  EXPECT_DEATH(add.as_array<uint32_t>(), "array type");
}

// A value's kind is only a label: what the value holds decides. A record of another type, or a
// number under a text's kind, must be refused as if it were labelled truthfully, and never stored
// in the field.
TEST(DynamicMessageDeath, ValuesWhoseKindMisstatesTheirContentAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto record_labelled_as = [](const MessageTable& claimed, const MessageTable& held) {
    return FieldValue({ValueKind::kMessage, nullptr, &claimed},
                      MessageTypeOps(held).new_instance());
  };
  const MessageTable& resolution = vqz::Resolution::table();
  const MessageTable& peer = vqz::PeerInfo::table();

  DisplayInfo info;
  auto imsg = GenericMessage::of_mut(info);
  EXPECT_DEATH(field_of(DisplayInfo::table(), "original_resolution")
                   .set(imsg, record_labelled_as(resolution, peer)),
               "wrong type: Message\\(PeerInfo \\{");

  vqz::ProcessRequest request;
  auto rmsg = GenericMessage::of_mut(request);
  EXPECT_DEATH(field_of(vqz::ProcessRequest::table(), "start")
                   .set(rmsg, record_labelled_as(vqz::ProcessStart::table(), peer)),
               "message: Message\\(PeerInfo \\{");

  vqz::PeerInfo list_holder;
  auto pmsg = GenericMessage::of_mut(list_holder);
  ListView displays = list_of(peer, "displays").mutable_list(pmsg);
  EXPECT_DEATH(displays.push(record_labelled_as(DisplayInfo::table(), resolution)),
               "wrong type: Message\\(Resolution \\{");

  vqz::PortForwardOpen open;
  auto omsg = GenericMessage::of_mut(open);
  EXPECT_DEATH(field_of(vqz::PortForwardOpen::table(), "host")
                   .set(omsg, FieldValue({ValueKind::kString}, uint32_t{7})),
               "wrong type");
}

}  // namespace
}  // namespace base::proto
