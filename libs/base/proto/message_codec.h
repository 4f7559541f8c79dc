#pragma once

// The entry points other subsystems call: one session frame to a Message and back, one
// rendezvous frame or datagram to a RendezvousMessage and back, and the session schema's registry.

#include <cstdint>
#include <span>
#include <vector>

#include "libs/base/proto/bytes.h"
#include "libs/base/proto/engine.h"
#include "libs/base/proto/registry.h"
#include "libs/base/result.h"
#include "proto/descriptor.pb.h"
#include "proto/message.pb.h"
#include "proto/rendezvous.pb.h"

namespace base::proto {

// Decodes one received frame (recursion limit 100). On failure only the error is returned.
Result<vqz::Message> parse_message_from_bytes(std::span<const uint8_t> frame);
// The same; byte fields of the result share the frame's buffer instead of copying it.
Result<vqz::Message> parse_message_from_bytes(const Bytes& frame);

// Encodes the frame: held inline when short, otherwise in one block of the exact size. Writing
// into memory cannot fail; the Result is kept so that callers treat every encoder alike.
Result<EncodedBytes> message_write_to_bytes(const vqz::Message& msg);

uint64_t message_compute_size(const vqz::Message& msg);
// Appends the encoding (no size computation needs to run first).
Result<void> message_write_to(const vqz::Message& msg, WireWriter& out);
// Merges fields read until the end of the input (or of the reader's limit) into `msg`.
Result<void> message_merge_from(vqz::Message& msg, WireReader& in);

Result<vqz::RendezvousMessage> rendezvous_message_parse(std::span<const uint8_t> frame);
Result<vqz::RendezvousMessage> rendezvous_message_parse(const Bytes& frame);
Result<std::vector<uint8_t>> rendezvous_message_write_to_bytes(const vqz::RendezvousMessage& msg);

// The session schema's registry, built on first use.
const FileDescriptor& pb_file_descriptor_get();
// The embedded descriptor of message.proto, read once.
const descriptor::FileDescriptorProto& message_file_descriptor();
// The registration data: 121 message tables in schema order, then the 12 enum tables.
DescriptorData build_message_descriptor_data();

}  // namespace base::proto
