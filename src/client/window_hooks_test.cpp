// The hooks this side gives the session loop, reached the way the loop reaches them: peer frames
// through the dispatch, window items through the loop's data hook.

#include <gtest/gtest.h>

#include "libs/base/proto/message_codec.h"
#include "src/client/window_data.h"
#include "src/client/window_data_fixture.h"
#include "tests/support/wait_until.h"

namespace libquorvane::client {
namespace {

using testing::WindowRig;
using D = SessionData;
using namespace std::chrono_literals;

base::proto::Bytes frame_of(const vqz::Message& message) {
  auto bytes = base::proto::message_write_to_bytes(message);
  return base::proto::Bytes(std::span<const std::uint8_t>(*bytes));
}

bool dispatch(WindowRig& rig, const vqz::Message& message) {
  return rig.run(io_loop_handle_message(*rig.loop, frame_of(message), rig.peer));
}

TEST(WindowHooks, PeerFileAnswersReachTheJobs) {
  WindowRig rig;
  ASSERT_TRUE(rig.run(rig.loop->hooks.items->handle_data(
      *rig.loop, D::SendFiles{"/r/dir", "/l/dir", 0, 4, 0, false, true}, rig.peer)));
  rig.peer_log->sent.clear();
  vqz::Message listing;
  auto& dir = listing.mut_file_response().mut_dir();
  dir.id = 4;
  dir.path = "/r/dir";
  vqz::FileEntry hostile;
  hostile.name = "../../.ssh/authorized_keys";
  dir.entries.push_back(hostile);
  EXPECT_TRUE(dispatch(rig, listing));
  EXPECT_TRUE(rig.jobs().write_jobs.empty());
  ASSERT_EQ(rig.sent().size(), 1u);
  EXPECT_EQ(rig.sent()[0].file_action().cancel().id, 4);

  // A peer's confirmation for an upload reaches its job.
  rig.engine->set_read_files({vqz::FileEntry{}});
  rig.run(rig.loop->hooks.items->handle_data(
      *rig.loop, D::SendFiles{"/l/up", "/r/up", 0, 5, 0, false, false}, rig.peer));
  rig.engine->clear();
  vqz::Message confirm;
  confirm.mut_file_action().mut_send_confirm().id = 5;
  confirm.mut_file_action().mut_send_confirm().set_skip(true);
  EXPECT_TRUE(dispatch(rig, confirm));
  EXPECT_EQ(rig.engine->calls(), std::vector<std::string>{"job 5 confirm 0 skip"});
}

TEST(WindowHooks, BlockAsLargeAsAPeerSendsReachesItsJob) {
  WindowRig rig;
  rig.run(rig.loop->hooks.items->handle_data(
      *rig.loop, D::SendFiles{"/r/big.bin", "/l/big.bin", 0, 2, 0, false, true}, rig.peer));
  rig.engine->clear();
  vqz::Message block;
  block.mut_file_response().mut_block().id = 2;
  block.mut_file_response().mut_block().data =
      base::proto::Bytes(std::string(4 * 1024 * 1024 - 64, '\x5a'));
  EXPECT_TRUE(dispatch(rig, block));
  EXPECT_EQ(rig.engine->calls(), std::vector<std::string>{"job 2 write_block 0 " +
                                                          std::to_string(4 * 1024 * 1024 - 64)});
}

TEST(WindowHooks, TestDelayAndReceivedClipboard) {
  WindowRig rig;
  vqz::Message delay;
  delay.mut_test_delay().time = 9;
  delay.mut_test_delay().last_delay = 30;
  EXPECT_TRUE(dispatch(rig, delay));
  ASSERT_EQ(rig.sent().size(), 1u);
  EXPECT_EQ(rig.sent()[0].test_delay().time, 9);

  // The peer's clipboard is written in a remote-control session its login answer let in.
  rig.loop->peer_info_handled = true;
  vqz::Message clipboard;
  clipboard.mut_clipboard().content = base::proto::Bytes(std::string_view("pasted"));
  EXPECT_TRUE(dispatch(rig, clipboard));
  // Written on a thread of its own.
  test_support::wait_until([&] { return !rig.clipboard->calls().empty(); }, 5s, 1ms);
  EXPECT_EQ(rig.clipboard->calls(), std::vector<std::string>{"write 1"});
}

TEST(WindowHooks, ThePeersSoundPlaysThroughTheAudioPortInOrder) {
  WindowRig rig;
  vqz::Message format;
  format.mut_misc().mut_audio_format().sample_rate = 48000;
  format.mut_misc().mut_audio_format().channels = 2;
  EXPECT_TRUE(dispatch(rig, format));
  for (std::size_t size : {3u, 120u}) {
    vqz::Message frame;
    frame.mut_audio_frame().data = base::proto::Bytes(std::string(size, 'a'));
    EXPECT_TRUE(dispatch(rig, frame));
  }
  // Played on a thread of the loop's own.
  test_support::wait_until([&] { return rig.audio->calls().size() >= 3; }, 5s, 1ms);
  EXPECT_EQ(rig.audio->calls(),
            (std::vector<std::string>{"play_format 48000/2", "play_frame 3", "play_frame 120"}));
}

TEST(WindowHooks, CloseThroughTheDataHookEndsTheLoop) {
  WindowRig rig;
  EXPECT_FALSE(rig.run(rig.loop->hooks.items->handle_data(*rig.loop, D::Close{}, rig.peer)));
  ASSERT_EQ(rig.sent().size(), 1u);
  EXPECT_TRUE(rig.sent()[0].misc().has_close_reason());
}

TEST(WindowHooks, LoginItemRunsTheLoginStep) {
  WindowRig rig;
  rig.session().lc->write([](SessionLoginConfig& lc) {
    lc.hash.salt = "salt";
    lc.hash.challenge = "challenge";
  });
  EXPECT_TRUE(rig.handle(D::Login{"os-user", "os-pass", "typed", true}));
  ASSERT_EQ(rig.sent().size(), 1u);
  ASSERT_TRUE(rig.sent()[0].has_login_request());
  EXPECT_EQ(rig.sent()[0].login_request().password.size(), 32u);
  EXPECT_TRUE(rig.session().lc->read([](const SessionLoginConfig& lc) { return lc.remember; }));
}

}  // namespace
}  // namespace libquorvane::client
