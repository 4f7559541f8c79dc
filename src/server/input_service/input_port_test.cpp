#include "src/server/input_service/input_port.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/server/input_service/input_service_fixture.h"

namespace libquorvane::server::input_service {
namespace {

using fixture::executor;
using fixture::Rig;
using vqz::ControlKey;
using namespace std::chrono_literals;
using Ops = std::vector<std::string>;

TEST(InputPortTest, KeyNumbersOfTheModifierKeyCodes) {
  Rig rig;
  auto port = input_port(*rig.service);
  const std::vector<std::pair<std::uint32_t, std::int32_t>> cases = {
      {64, 5},   {108, 6},  {37, 9},  {105, 10}, {50, 41},         {62, 42},
      {133, 47}, {134, 48}, {38, -1}, {0, -1},   {0xFFFFFFFFu, -1}};
  for (const auto& [code, number] : cases) EXPECT_EQ(port->key_number(code), number) << code;
}

TEST(InputPortTest, ThreadRunsTheServiceAndTheLockStartsItsThread) {
  Rig rig;
  auto port = input_port(*rig.service);
  auto in = interfaces::make_input_queue();
  in.writer.reset();
  auto out = vqz_common::runtime::make_unbounded_channel<service::QueuedMessage>(executor());
  port->start_input_thread(std::move(in.receiver), std::move(out.sender));
  interfaces::KeyInput key;
  key.event.set_control_key(ControlKey::Escape);
  key.press = true;
  in.sender.send(key);
  in.sender = {};
  // The thread drops the outbound sender as its last use of the service.
  for (int i = 0; i < 500 && !out.receiver.closed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(out.receiver.closed());
  EXPECT_EQ(rig.desk->take(), (Ops{"down Escape", "up Escape"}));

  boost::asio::io_context io;
  boost::asio::co_spawn(io, port->lock_screen(), boost::asio::detached);
  io.run();
  EXPECT_EQ(rig.desk->threads.size(), 1u);
}

}  // namespace
}  // namespace libquorvane::server::input_service
