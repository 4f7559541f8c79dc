#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "libs/base/proto/message_codec.h"

namespace base::proto {
namespace {

std::vector<std::string> field_names(const MessageDescriptor& d) {
  std::vector<std::string> names;
  for (const FieldDescriptor& f : d.fields()) names.push_back(f.name);
  return names;
}

TEST(Registry, EmbeddedDescriptorDescribesTheSchema) {
  EXPECT_EQ(vqz::message_proto_file().descriptor.size(), 22495u);
  const descriptor::FileDescriptorProto& parsed = message_file_descriptor();
  EXPECT_EQ(&parsed, &file_descriptor_proto(vqz::message_proto_file()));  // read once
  EXPECT_EQ(parsed.name, "message.proto");
  EXPECT_EQ(parsed.package, "vqz");
  EXPECT_EQ(parsed.syntax, "proto3");
  EXPECT_EQ(parsed.message_type.size(), 121u);
  EXPECT_EQ(parsed.message_type.back().name, "Message");
  EXPECT_EQ(parsed.enum_type.size(), 6u);
  EXPECT_TRUE(parsed.dependency.empty());

  size_t fields = 0, oneofs = 0, nested_enums = 0, with_options = 0;
  for (const auto& m : parsed.message_type) {
    fields += m.field.size();
    oneofs += m.oneof_decl.size();
    nested_enums += m.enum_type.size();
    for (const auto& o : m.oneof_decl) EXPECT_EQ(o.name, "union");
    for (const auto& f : m.field) {
      if (f.options.has_value()) {
        ++with_options;
        EXPECT_EQ(f.options->jstype, 1) << f.name;
      }
    }
  }
  EXPECT_EQ(fields, 483u);
  EXPECT_EQ(oneofs, 19u);
  EXPECT_EQ(nested_enums, 6u);
  EXPECT_EQ(with_options, 2u);
}

TEST(Registry, MessagesAndEnumsByName) {
  const FileDescriptor& file = pb_file_descriptor_get();
  EXPECT_EQ(&file, &pb_file_descriptor_get());
  EXPECT_EQ(file.message_count(), 121u);
  EXPECT_EQ(file.enum_count(), 12u);
  EXPECT_FALSE(file.find_message("NoSuchMessage"));
  EXPECT_FALSE(file.find_message("keyevent"));

  MessageDescriptor key = vqz::KeyEvent::descriptor();
  EXPECT_EQ(key.name(), "KeyEvent");
  EXPECT_EQ(&key.table(), &vqz::KeyEvent::table());
  EXPECT_EQ(field_names(key),
            (std::vector<std::string>{"down", "press", "control_key", "chr", "unicode", "seq",
                                      "win2win_hotkey", "modifiers", "mode"}));
  ASSERT_EQ(key.oneofs().size(), 1u);
  EXPECT_EQ(key.oneofs()[0], "union");
  for (int n = 3; n <= 7; ++n) EXPECT_EQ(key.find_field(n)->oneof_index, 0) << n;
  EXPECT_FALSE(key.find_field(1)->oneof_index);

  std::vector<std::string> login = field_names(vqz::LoginRequest::descriptor());
  auto at = [&](const std::string& n) {
    return std::find(login.begin(), login.end(), n) - login.begin();
  };
  EXPECT_LT(at("port_forward"), at("view_camera"));
  EXPECT_LT(at("terminal"), at("video_ack_required"));

  auto nested = file.find_enum("FileTransferSendRequest.FileType");
  auto top = file.find_enum("FileType");
  ASSERT_TRUE(nested && top);
  EXPECT_NE(*nested, *top);
  EXPECT_EQ(nested->value_name(1), "Printer");
  EXPECT_EQ(&nested->table(), &vqz::proto_tables::FileTransferSendRequest_FileType_enum);
  EXPECT_EQ(file.enumeration(11).name(), "BackNotification.PrivacyModeState");
  EXPECT_EQ(file.enumeration(0).name(), "Chroma");
  EXPECT_EQ(enum_descriptor_of(vqz::proto_tables::ControlKey_enum).value_name(90), "");

  const FieldDescriptor* cursor = vqz::Message::descriptor().find_field("cursor_id");
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(cursor->json_name, "cursorId");
  EXPECT_EQ(cursor->jstype, 1);
  EXPECT_EQ(vqz::CursorData::descriptor().find_field("id")->jstype, 1);
  EXPECT_EQ(vqz::VideoFrame::descriptor().find_field("vp9s")->type_name, ".vqz.EncodedVideoFrames");
}

TEST(Registry, RegistrationDataFollowsSchemaOrder) {
  DescriptorData data = build_message_descriptor_data();
  ASSERT_EQ(data.messages.size(), 121u);
  ASSERT_EQ(data.enums.size(), 12u);
  EXPECT_EQ(data.messages.back()->name, "Message");
  const char* enums[] = {"Chroma",
                         "KeyboardMode",
                         "ControlKey",
                         "ClipboardFormat",
                         "FileType",
                         "ImageQuality",
                         "FileTransferSendRequest.FileType",
                         "PermissionInfo.Permission",
                         "SupportedDecoding.PreferCodec",
                         "OptionMessage.BoolOption",
                         "BackNotification.BlockInputState",
                         "BackNotification.PrivacyModeState"};
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(data.enums[i]->name, enums[i]);
  for (size_t i = 0; i < data.messages.size(); ++i) {
    EXPECT_EQ(pb_file_descriptor_get().message(static_cast<uint32_t>(i)).name(),
              data.messages[i]->name);
  }
}

TEST(Registry, RendezvousSchemaHasItsOwnDescriptor) {
  const FileDescriptor& file = file_descriptor(vqz::rendezvous_proto_file());
  EXPECT_NE(&file, &pb_file_descriptor_get());
  EXPECT_TRUE(file.find_message("RendezvousMessage"));
  EXPECT_FALSE(file.find_message("Message"));
  EXPECT_EQ(vqz::RendezvousMessage::descriptor().name(), "RendezvousMessage");
}

TEST(Registry, ConcurrentFirstRequestsGetOneDescriptor) {
  std::vector<MessageDescriptor> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = vqz::PeerInfo::descriptor(); });
  }
  for (std::thread& t : threads) t.join();
  for (const MessageDescriptor& d : seen) EXPECT_EQ(d, seen[0]);
  EXPECT_EQ(&seen[0].file(), &pb_file_descriptor_get());
}

}  // namespace
}  // namespace base::proto
