#include "src/ipc/ipc_value_transfer.h"

#include "libs/vqz_common/transport/framed_stream.h"

namespace libquorvane::ipc {

namespace asio = boost::asio;

namespace {

// The end of the stream between frames, as every receiver reports it.
constexpr const char* kPeerReset = "reset by the peer";

ByteBuffer* block_of(Data& value) {
  if (auto* block = std::get_if<data::FileBlockFromCM>(&value.value)) return &block->data;
  if (auto* fs = std::get_if<data::FS>(&value.value)) {
    if (auto* write = std::get_if<fs::WriteBlock>(&fs->value.value)) return &write->data;
  }
  return nullptr;
}

}  // namespace

asio::awaitable<base::Result<void>> send_value(FrameConnection& connection, const Data& value) {
  std::string text = encode_data(value);
  co_return co_await connection.send(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

asio::awaitable<base::Result<std::optional<Data>>> receive_value(FrameConnection& connection) {
  auto frame = co_await connection.next();
  if (!frame) co_return std::unexpected(frame.error());
  if (!*frame) co_return base::make_error(kPeerReset, base::ErrorKind::kIo);
  co_return decode_frame(**frame);
}

asio::awaitable<base::Result<std::optional<Data>>> receive_value_within(FrameConnection& connection,
                                                                        std::uint64_t ms) {
  co_return co_await vqz_common::transport::timeout_future<std::optional<Data>>(
      ms, receive_value(connection));
}

asio::awaitable<base::Result<void>> send_raw_frame(FrameConnection& connection,
                                                   std::span<const std::uint8_t> bytes) {
  co_return co_await connection.send(bytes);
}

asio::awaitable<base::Result<ByteVector>> receive_raw_frame(FrameConnection& connection) {
  auto frame = co_await connection.next();
  if (!frame || !*frame) co_return base::make_error(kPeerReset, base::ErrorKind::kIo);
  co_return std::move(**frame);
}

asio::awaitable<base::Result<void>> send_with_block(FrameConnection& connection, Data value) {
  ByteBuffer* block = block_of(value);
  ByteVector bytes;
  if (block) bytes = std::exchange(block->bytes, {});
  if (!block) co_return co_await send_value(connection, value);
  co_return co_await send_value_and_raw(connection, value, bytes);
}

asio::awaitable<base::Result<void>> send_value_and_raw(FrameConnection& connection,
                                                       const Data& value,
                                                       std::span<const std::uint8_t> bytes) {
  const std::string text = encode_data(value);
  auto queued =
      connection.queue(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!queued) co_return queued;
  co_return co_await connection.send(bytes);
}

asio::awaitable<base::Result<std::optional<Data>>> receive_with_block(FrameConnection& connection) {
  auto received = co_await receive_value(connection);
  if (!received || !*received) co_return received;
  if (ByteBuffer* block = block_of(**received)) {
    auto bytes = co_await receive_raw_frame(connection);
    if (!bytes) co_return std::unexpected(bytes.error());
    block->bytes = std::move(*bytes);
  }
  co_return received;
}

}  // namespace libquorvane::ipc
