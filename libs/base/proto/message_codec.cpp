#include "libs/base/proto/message_codec.h"

namespace base::proto {

Result<vqz::Message> parse_message_from_bytes(std::span<const uint8_t> frame) {
  return parse_from_bytes<vqz::Message>(frame);
}

Result<vqz::Message> parse_message_from_bytes(const Bytes& frame) {
  return parse_from_bytes<vqz::Message>(frame);
}

Result<EncodedBytes> message_write_to_bytes(const vqz::Message& msg) {
  // Written in place: the bytes are never moved on their way out.
  Result<EncodedBytes> result{std::in_place};
  write_to_bytes(vqz::Message::table(), &msg, *result);
  return result;
}

uint64_t message_compute_size(const vqz::Message& msg) { return msg.compute_size(); }

Result<void> message_write_to(const vqz::Message& msg, WireWriter& out) {
  write_to(vqz::Message::table(), &msg, out);
  return {};
}

Result<void> message_merge_from(vqz::Message& msg, WireReader& in) {
  if (!merge_from(vqz::Message::table(), &msg, in)) return std::unexpected(in.error_value());
  return {};
}

Result<vqz::RendezvousMessage> rendezvous_message_parse(std::span<const uint8_t> frame) {
  return parse_from_bytes<vqz::RendezvousMessage>(frame);
}

Result<vqz::RendezvousMessage> rendezvous_message_parse(const Bytes& frame) {
  return parse_from_bytes<vqz::RendezvousMessage>(frame);
}

Result<std::vector<uint8_t>> rendezvous_message_write_to_bytes(const vqz::RendezvousMessage& msg) {
  Result<std::vector<uint8_t>> result{std::in_place};
  write_to_bytes(vqz::RendezvousMessage::table(), &msg, *result);
  return result;
}

const FileDescriptor& pb_file_descriptor_get() {
  return file_descriptor(vqz::message_proto_file());
}

const descriptor::FileDescriptorProto& message_file_descriptor() {
  return file_descriptor_proto(vqz::message_proto_file());
}

DescriptorData build_message_descriptor_data() {
  return descriptor_data(vqz::message_proto_file());
}

}  // namespace base::proto
