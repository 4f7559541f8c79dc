// unit
// The dispatch of peer messages against a recording window, a captured session channel and
// display handlers that are not drained.

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <thread>

#include "libs/base/atomic_file.h"
#include "libs/base/proto/debug_form.h"
#include "libs/base/proto/wire_test_support.h"
#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/config/peer_config.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/client/interfaces/fake_audio.h"
#include "src/client/io_loop.h"
#include "src/client/login_response.h"
#include "src/client/misc_messages.h"
#include "src/client/peer_support.h"
#include "src/client/session_test_support.h"
#include "src/client/video_routing.h"
#include "tests/support/temp_home.h"

namespace libquorvane::client {
namespace {

namespace asio = boost::asio;
using testing::TestSession;

// What the loop handed to one display's video handler. No thread runs behind it: the test plays
// the handler's part, so notices stay in `receiver` and frames stay in `queue` until the test
// takes them.
struct Handler {
  std::shared_ptr<MediaReceiver> receiver;
  std::shared_ptr<VideoFrameQueue> queue;
  std::shared_ptr<VideoHandlerState> state;
  // Takes what is waiting without blocking, so a second call returns only what arrived in between.
  // It empties the notice channel alone: frames held in `queue` stay there, which is why the queue
  // tests can check the two sizes separately.
  std::vector<MediaItem> drain() {
    std::vector<MediaItem> items;
    while (auto item = receiver->try_receive()) items.push_back(std::move(*item));
    return items;
  }
};

// The sound of a loop: playback on `audio` when given (else none), voice calls counted.
class CountedSound final : public SoundAnswers {
 public:
  explicit CountedSound(std::shared_ptr<interfaces::Audio> audio = nullptr)
      : audio_(std::move(audio)) {}
  MediaSender audio_playback_start() override {
    // Without an audio device the loop gets an empty sender, so a test that doesn't care about
    // sound starts no playback.
    return audio_ ? client_audio_playback_start(audio_) : MediaSender{};
  }
  std::shared_ptr<void> voice_call_start(SessionLoop&) override {
    ++voice_calls;
    // The tests look only at whether `voice_call_stop` is set, so the handle has to be non-null
    // and the int inside it means nothing.
    return std::make_shared<int>(1);
  }
  int voice_calls = 0;

 private:
  std::shared_ptr<interfaces::Audio> audio_;
};

// One session with all its outward paths captured: page calls in the session's `ui`, queued
// messages in `items_`, and what goes straight onto the stream at `pair_.peer`. The order of the
// members matters: `home_` comes first so that it exists before the session and is removed after
// it, `io_` comes before the stream pair built on it, and `options_` comes before `loop_`, whose
// callback reads it.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : pair_(testing::sealed_pair(io_)) {
    auto channel = vqz_common::runtime::make_unbounded_channel<SessionData>(io_.get_executor());
    // The session's sender is swapped for one whose receiving end the fixture holds. Without this
    // swap `queued()` would see nothing.
    t_.session.sender->replace(channel.sender);
    items_ = std::move(channel.receiver);
    loop_ = std::make_unique<SessionLoop>(t_.session);
    // The map is read at each call, not copied, so a test may fill `options_` after the fixture is
    // built. A key that was not set reads as the empty string.
    loop_->local_option = [this](std::string_view key) {
      auto it = options_.find(std::string(key));
      return it == options_.end() ? std::string() : it->second;
    };
    // Keeps the handler's ends instead of starting a handler. A second start for the same display
    // replaces the first entry. The callback belongs to this loop object: a test that builds a new
    // `SessionLoop` has to set its own if it needs one.
    loop_->start_video_handler = [this](std::size_t display, std::shared_ptr<MediaReceiver> rx,
                                        std::shared_ptr<VideoFrameQueue> queue,
                                        std::shared_ptr<VideoHandlerState> state) {
      handlers_[display] = Handler{std::move(rx), std::move(queue), std::move(state)};
    };
  }

  // Goes through the wire form on purpose, so each message is also parsed as if the peer had sent
  // it. The result is true when the session goes on and false when it has to end.
  bool dispatch(const vqz::Message& msg) { return dispatch_bytes(testing::encoded(msg)); }
  bool dispatch_bytes(const std::vector<std::uint8_t>& bytes) {
    return testing::run_on(
        io_, io_loop_handle_message(*loop_, base::proto::Bytes(std::span(bytes)), pair_.ours));
  }
  // Messages the session queued for the peer.
  std::vector<vqz::Message> queued() {
    std::vector<vqz::Message> out;
    // Every item is taken off the channel, also those that are not messages, which are dropped
    // here. Each call therefore reports only what was queued since the last one.
    while (auto item = items_.try_receive())
      if (auto* m = std::get_if<SessionData::Message>(&item->item)) out.push_back(m->message);
    return out;
  }
  // Reads the far end of the stream until no further message comes within the wait. It shows what
  // was written straight to the peer, such as the toggles after the first frame, while `queued()`
  // shows what went through the session's channel.
  std::vector<vqz::Message> peer_received() {
    std::vector<vqz::Message> out;
    while (auto m = testing::run_on(io_, testing::next_message(pair_.peer, 100))) out.push_back(*m);
    return out;
  }
  // Copies the calls and then clears the record, so each check covers just the steps since the
  // previous one. `calls_of` clears nothing: its results pile up over a test until something
  // clears the record.
  std::vector<std::string> ui_calls() {
    auto calls = t_.ui->calls();
    t_.ui->clear();
    return calls;
  }

  test_support::TempHome home_;
  asio::io_context io_;
  testing::StreamPair pair_;
  TestSession t_;
  vqz_common::runtime::ChannelReceiver<SessionData> items_;
  std::map<std::string, std::string> options_;
  std::unique_ptr<SessionLoop> loop_;
  std::map<std::size_t, Handler> handlers_;
};

// `mut_misc()` selects the misc payload before `fill` runs. `fill` is called at once and not kept,
// so callers may capture their locals by reference.
vqz::Message misc_msg(std::function<void(vqz::Misc&)> fill) {
  vqz::Message m;
  fill(m.mut_misc());
  return m;
}

// Builds a frame message for one display. Raw pixels ignore `key` and `encoded`, and a kind other
// than `kRgb` or `kVp8s` is sent as VP9.
vqz::Message video(std::int32_t display, bool key, int encoded = 1,
                   vqz::VideoFrame::UnionCase kind = vqz::VideoFrame::UnionCase::kVp9s) {
  vqz::Message m;
  auto& f = m.mut_video_frame();
  f.display = display;
  if (kind == vqz::VideoFrame::UnionCase::kRgb) {
    f.mut_rgb();
    return m;
  }
  vqz::EncodedVideoFrames frames;
  for (int i = 0; i < encoded; ++i) {
    vqz::EncodedVideoFrame e;
    // Only the last encoded frame carries the key flag: with `encoded` 3 and `key` true the flags
    // are false, false, true. Code that looked at the first frame alone would miss it.
    e.key = key && i == encoded - 1;
    e.pts = i;
    frames.frames.push_back(e);
  }
  if (kind == vqz::VideoFrame::UnionCase::kVp8s)
    f.set_vp8s(frames);
  else
    f.set_vp9s(frames);
  return m;
}

bool is_refresh(const vqz::Message& m) { return m.has_misc() && m.misc().has_refresh_video(); }

// Input that must leave the session as it was: bytes that do not parse, an empty message, and
// messages that the dispatch has no action for. Each one still returns true, since a single such
// frame must not end the session.
TEST_F(DispatchTest, FramesThatChangeNothing) {
  std::vector<std::vector<std::uint8_t>> frames = {
      {0xff, 0xff, 0xff, 0xff},  // not a message
      {},                        // a message without payload
      testing::encoded([] {
        vqz::Message m;
        m.mut_login_request().username = "x";
        return m;
      }()),
      testing::encoded([] {
        vqz::Message m;
        m.mut_key_event();
        return m;
      }()),
      testing::encoded(misc_msg([](vqz::Misc& x) { x.set_stop_service(true); })),
      testing::encoded([] {
        vqz::Message m;
        // A request to connect does nothing here, while the same message with `is_connect` false
        // closes a running call, as `VoiceCallAnswers` checks.
        m.mut_voice_call_request().is_connect = true;
        return m;
      }()),
  };
  for (const auto& f : frames) EXPECT_TRUE(dispatch_bytes(f));
  EXPECT_TRUE(ui_calls().empty());
  EXPECT_TRUE(queued().empty());
}

// The peer names a link by key and `link_lookup` turns it into the address shown in the box. A
// text that is no known key, even one that looks like an address, arrives as an empty link, and
// the box itself is still shown.
TEST_F(DispatchTest, MessageBoxLinksAndSmallPageCalls) {
  auto box = [](std::string link) {
    vqz::Message m;
    auto& b = m.mut_message_box();
    b.msgtype = "custom";
    b.title = "T";
    b.text = "X";
    b.link = std::move(link);
    return m;
  };
  EXPECT_TRUE(dispatch(box("quorvane docs home")));
  EXPECT_TRUE(dispatch(box("https://evil.example/")));
  EXPECT_TRUE(dispatch(box("")));
  vqz::Message pos;
  pos.mut_cursor_position().x = -5;
  pos.mut_cursor_position().y = 7;
  EXPECT_TRUE(dispatch(pos));
  // The bytes 0xc3 0xa9 are the UTF-8 form of é. The page call is expected to carry the letter
  // itself and not an escape sequence.
  vqz::Message chat = misc_msg([](vqz::Misc& x) { x.mut_chat_message().text = "hi \xc3\xa9"; });
  EXPECT_TRUE(dispatch(chat));
  EXPECT_EQ(ui_calls(), (std::vector<std::string>{
                            "msgbox custom|T|X|" + *link_lookup("quorvane docs home"),
                            "msgbox custom|T|X|",
                            "msgbox custom|T|X|",
                            "call setCursorPosition [-5,7]",
                            "call newMessage [\"hi é\"]",
                        }));
}

// Two answers arrive before anyone reads the slot. The second replaces the first, yet the page is
// told of both, so a page that reacts to the first notice already finds the newer picture.
TEST_F(DispatchTest, ScreenshotsKeepOnlyTheLast) {
  auto screenshots = std::make_shared<ScreenshotSlot>();
  loop_->hooks.screenshots = screenshots;
  for (std::string text : {"first", "second"}) {
    vqz::Message m;
    m.mut_screenshot_response().msg = text;
    m.mut_screenshot_response().data = base::proto::Bytes(std::string_view(text));
    EXPECT_TRUE(dispatch(m));
  }
  auto slot = screenshots->take();
  ASSERT_TRUE(slot);
  EXPECT_EQ(std::string(slot->begin(), slot->end()), "second");
  // `take()` empties the slot, so the same picture is never handed out twice.
  EXPECT_FALSE(screenshots->take());
  EXPECT_EQ(t_.ui->calls_of("screenshot"),
            (std::vector<std::string>{"[\"first\"]", "[\"second\"]"}));
}

// Walks through the life of one call request. An answer counts only if its time stamp equals the
// pending one, and a pending value of 0 means that no request is open.
TEST_F(DispatchTest, VoiceCallAnswers) {
  auto response = [](std::int64_t ts, bool accepted) {
    vqz::Message m;
    m.mut_voice_call_response().req_timestamp = ts;
    m.mut_voice_call_response().accepted = accepted;
    return m;
  };
  auto sound = std::make_shared<CountedSound>();
  loop_->hooks.sound = sound;
  // A reference and not a copy, so the check further down reads the count as it stands then.
  const int& started = sound->voice_calls;
  // Nothing pending: ignored, no handle left behind.
  EXPECT_TRUE(dispatch(response(5, true)));
  EXPECT_FALSE(loop_->voice_call_stop);
  // Another time stamp: ignored, and the pending request is gone.
  loop_->voice_call_request_timestamp = 9;
  EXPECT_TRUE(dispatch(response(8, true)));
  // One answer uses up the request even when the stamps differ: 9 was pending, 8 came, and the
  // field is back at 0.
  EXPECT_EQ(loop_->voice_call_request_timestamp, 0);
  EXPECT_FALSE(loop_->voice_call_stop);
  EXPECT_TRUE(ui_calls().empty());
  // Refused.
  loop_->voice_call_request_timestamp = 9;
  // A refusal also ends with a page call, so the page can leave its waiting state. The sound is
  // not started, which the count of 1 after the later acceptance confirms.
  EXPECT_TRUE(dispatch(response(9, false)));
  EXPECT_EQ(ui_calls(), std::vector<std::string>{"call onVoiceCallClosed [\"\"]"});
  // Accepted, then closed by the peer.
  loop_->voice_call_request_timestamp = 10;
  EXPECT_TRUE(dispatch(response(10, true)));
  EXPECT_TRUE(loop_->voice_call_stop);
  EXPECT_EQ(started, 1);
  vqz::Message close;
  close.mut_voice_call_request().is_connect = false;
  EXPECT_TRUE(dispatch(close));
  EXPECT_FALSE(loop_->voice_call_stop);
  EXPECT_TRUE(dispatch(close));  // no call runs: no page call
  EXPECT_EQ(ui_calls(), (std::vector<std::string>{"call onVoiceCallStart []",
                                                  "call onVoiceCallClosed [\"\"]"}));
}

// An id is stored only when the service opened and the id is not empty. The option it goes to
// depends on `terminal_admin`, so the ordinary and the administrator service keep separate ids for
// the same peer.
TEST_F(DispatchTest, TerminalResponseStoresOnlyAnOpenedService) {
  auto opened = [](bool success, std::string sid) {
    vqz::Message m;
    auto& o = m.mut_terminal_response().mut_opened();
    o.success = success;
    o.service_id = std::move(sid);
    return m;
  };
  EXPECT_TRUE(dispatch(opened(false, "s1")));
  EXPECT_TRUE(dispatch(opened(true, "")));
  // Takes a new snapshot at each call. A snapshot held in a variable would not show what later
  // messages store.
  auto options = [&] { return t_.session.lc->snapshot().config.options; };
  EXPECT_TRUE(options().empty());
  EXPECT_TRUE(dispatch(opened(true, "svc-1")));
  EXPECT_EQ(options().at("terminal-service-id"), "svc-1");
  t_.session.lc->write([](SessionLoginConfig& c) { c.terminal_admin = true; });
  EXPECT_TRUE(dispatch(opened(true, "svc-2")));
  EXPECT_EQ(options().at("terminal-admin-service-id"), "svc-2");
  // Stored in the peer's file too.
  EXPECT_EQ(vqz_common::config::load_peer_config("123456789").options.at("terminal-service-id"),
            "svc-1");
}

// The service id goes into the peer's file as it is now: a password the main window forgot while
// the session ran stays forgotten.
TEST_F(DispatchTest, TerminalResponseKeepsAForgottenPassword) {
  namespace cfg = vqz_common::config;
  cfg::PeerConfig saved = cfg::default_peer_config();
  saved.password = {1, 2, 3};
  cfg::store_peer_config(saved, "123456789");
  t_.session.lc->write(
      [](SessionLoginConfig& c) { c.config = cfg::load_peer_config("123456789"); });
  // From here on file and memory differ: the session's config still holds the password {1, 2, 3}
  // and the file no longer does. Writing the session's config out whole would bring the password
  // back, so the new option has to be put into a freshly loaded file.
  cfg::PeerConfig forgotten = cfg::load_peer_config("123456789");
  forgotten.password.clear();
  cfg::store_peer_config(forgotten, "123456789");

  vqz::Message m;
  auto& o = m.mut_terminal_response().mut_opened();
  o.success = true;
  o.service_id = "svc-1";
  EXPECT_TRUE(dispatch(m));
  const auto on_disk = cfg::load_peer_config("123456789");
  EXPECT_EQ(on_disk.options.at("terminal-service-id"), "svc-1");
  EXPECT_TRUE(on_disk.password.empty());
}

// The rows run in order on one loop and one peer file, so each starts from the state the earlier
// rows left. Moving a row can change what a later one should expect, as with the privacy setting
// and the keyboard permission.
TEST_F(DispatchTest, MiscTable) {
  using Prv = vqz::BackNotification_PrivacyModeState;
  using Blk = vqz::BackNotification_BlockInputState;
  // With empty `details` the box shows a built-in text such as "Failed to turn off". Details sent
  // by the peer take its place.
  auto privacy = [](Prv s, std::string details = "", std::string impl = "") {
    return misc_msg([&](vqz::Misc& x) {
      auto& n = x.mut_back_notification();
      n.set_privacy_mode_state(s);
      n.details = details;
      n.impl_key = impl;
    });
  };
  auto block = [](Blk s, std::string details = "") {
    return misc_msg([&](vqz::Misc& x) {
      auto& n = x.mut_back_notification();
      n.set_block_input_state(s);
      n.details = details;
    });
  };
  // Loads the file anew at each call, so the checks see what was written to disk and not just the
  // session's copy.
  auto stored_privacy = [&] { return vqz_common::config::load_peer_config("123456789"); };
  struct Case {
    const char* name;
    vqz::Message msg;
    bool result;
    std::vector<std::string> calls;
    // The empty default lets the loop below call `check` for every row without testing it first.
    std::function<void()> check = [] {};
  };
  std::vector<Case> cases;
  // The peer sent no implementation key, so a default one is stored in its place. File and session
  // config must both carry the new setting.
  cases.push_back(
      {"privacy on, empty impl",
       privacy(Prv::PrvOnSucceeded),
       true,
       {"msgbox custom-nocancel|Privacy mode|Enter privacy mode|", "call updatePrivacyMode []"},
       [&] {
         auto c = stored_privacy();
         EXPECT_TRUE(c.privacy_mode);
         EXPECT_EQ(c.options.at("privacy-mode-impl-key"), "privacy_mode_impl_mag");
         EXPECT_TRUE(t_.session.lc->snapshot().config.privacy_mode);
       }});
  // Relies on the row before, which turned the setting on. A failed attempt to turn it off means
  // that the mode is still active at the peer, so the stored value has to stay true and the page
  // gets no update call.
  cases.push_back({"privacy off failed keeps the setting",
                   privacy(Prv::PrvOffFailed),
                   true,
                   {"msgbox custom-error|Privacy mode|Failed to turn off|"},
                   [&] { EXPECT_TRUE(stored_privacy().privacy_mode); }});
  // The opposite of a failed switch-off: the mode could not be entered, so the stored setting is
  // cleared and the page is told to refresh its state.
  cases.push_back({"privacy failed with details",
                   privacy(Prv::PrvOnFailed, "no driver"),
                   true,
                   {"msgbox custom-error|Privacy mode|no driver|", "call updatePrivacyMode []"},
                   [&] { EXPECT_FALSE(stored_privacy().privacy_mode); }});
  cases.push_back({"privacy taken by another",
                   privacy(Prv::PrvOnByOther),
                   false,
                   {"msgbox error|Connecting...|Someone turns on privacy mode, exit|"}});
  // 77 names no state. A peer may send a number this side doesn't know, and that must neither show
  // a box nor end the session.
  cases.push_back(
      {"privacy state outside the enumeration", privacy(static_cast<Prv>(77)), true, {}});
  cases.push_back(
      {"block on failed",
       block(Blk::BlkOnFailed),
       true,
       {"msgbox custom-error|Block user input|Failed|", "call updateBlockInputState [false]"}});
  cases.push_back(
      {"block on", block(Blk::BlkOnSucceeded), true, {"call updateBlockInputState [true]"}});
  cases.push_back({"unblock failed",
                   block(Blk::BlkOffFailed, "busy"),
                   true,
                   {"msgbox custom-error|Unblock user input|busy|"}});
  // The keyboard permission is still granted at this point, so the box appears. The same message
  // comes again further down, after the permission was withdrawn, and then has the other effect.
  cases.push_back({"uac with keyboard prompts",
                   misc_msg([](vqz::Misc& x) { x.set_uac(true); }),
                   true,
                   {"msgbox custom-uac-nocancel|Prompt|Please wait for confirmation of UAC...|"}});
  // The order counts: the waiting box is cancelled first, then the error is shown.
  cases.push_back(
      {"elevation failed",
       misc_msg([](vqz::Misc& x) { x.set_elevation_response("no"); }),
       true,
       {"call cancel_msgbox [\"wait-uac\"]", "msgbox elevation-error|Elevation Error|no|"}});
  // A width of 0 makes the size unusable although the height is set, so the page only switches and
  // gets no `setDisplay`.
  cases.push_back({"switch display without size",
                   misc_msg([](vqz::Misc& x) {
                     x.mut_switch_display().display = 1;
                     x.mut_switch_display().width = 0;
                     x.mut_switch_display().height = 900;
                   }),
                   true,
                   {"call switchDisplay [1]"}});
  // `y` was not set and arrives as 0, which gives [10,0,1600,900,...]. The size is passed on even
  // though no peer information has been received yet.
  cases.push_back({"switch display with size, no peer info",
                   misc_msg([](vqz::Misc& x) {
                     auto& s = x.mut_switch_display();
                     s.display = 0;
                     s.x = 10;
                     s.width = 1600;
                     s.height = 900;
                   }),
                   true,
                   {"call switchDisplay [0]", "call setDisplay [10,0,1600,900,false,1.0]"}});
  cases.push_back({"permission outside the enumeration",
                   misc_msg([](vqz::Misc& x) {
                     x.mut_permission_info().permission =
                         static_cast<vqz::PermissionInfo_Permission>(1);
                   }),
                   true,
                   {}});
  // `enabled` is left at its default of false, and that is what makes this message a withdrawal.
  cases.push_back({"keyboard withdrawn",
                   misc_msg([](vqz::Misc& x) {
                     x.mut_permission_info().permission = vqz::PermissionInfo_Permission::Keyboard;
                   }),
                   true,
                   {"call setPermission [\"keyboard\",false]"},
                   [&] { EXPECT_FALSE(t_.session.keyboard->get()); }});
  // Must come after the withdrawal above. The box to cancel is named by type, title, text and link
  // joined with dashes, and as the link is empty the name ends in a dash.
  cases.push_back(
      {"uac without keyboard cancels",
       misc_msg([](vqz::Misc& x) { x.set_uac(true); }),
       true,
       {"call cancel_msgbox [\"custom-uac-nocancel-Prompt-Please wait for confirmation of "
        "UAC...-\"]"}});
  // Stands last because it returns false and marks the loop as closed by the peer.
  cases.push_back({"close reason",
                   misc_msg([](vqz::Misc& x) { x.set_close_reason("bye"); }),
                   false,
                   {"msgbox error|Connection Error|bye|"},
                   [&] { EXPECT_TRUE(loop_->closed_by_peer); }});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dispatch(c.msg), c.result);
    // Reading the calls also clears them, so one row's calls can't appear in the next row's list.
    EXPECT_EQ(ui_calls(), c.calls);
    c.check();
  }
}

// The peer's codec list is logged as it comes: a list carrying a large unknown field is logged up
// to the bound every peer record's log form has, not whole (a 1 MiB field made a 5 MiB line).
TEST_F(DispatchTest, ASupportedEncodingIsLoggedUpToItsBound) {
  vqz::SupportedEncoding encoding;
  encoding.h264 = true;
  // The extra field is added to the encoded bytes and parsed back, because the message type has no
  // member for it. Field 900 with 1 << 20, that is 1,048,576, bytes then travels in `large` as an
  // unknown field.
  std::vector<std::uint8_t> encoded = base::proto::write_to_bytes(encoding);
  base::proto::testing::append_unknown_field(encoded, 900, 1 << 20);
  auto large =
      base::proto::parse_from_bytes<vqz::SupportedEncoding>(std::span<const std::uint8_t>(encoded));
  ASSERT_TRUE(large);
  // Throws away the lines logged so far, so that the search below can only find the one this
  // dispatch writes.
  vqz_common::log::LogCapture::get().take();
  EXPECT_TRUE(dispatch(misc_msg([&](vqz::Misc& x) { x.mut_supported_encoding() = *large; })));
  const auto lines = vqz_common::log::LogCapture::get().take();
  const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("update supported encoding:");
  });
  ASSERT_NE(line, lines.end());
  // The most a line may take: the prefix, the bound for the record, and 3 characters for the
  // closing dots.
  EXPECT_LE(line->size(), std::string_view("update supported encoding:").size() +
                              base::proto::kPeerRecordLogBytes + 3);
  EXPECT_TRUE(line->ends_with("...")) << line->substr(0, 200);
  ASSERT_TRUE(t_.session.lc->snapshot().supported_encoding);
  // The bound applies to the log alone. The encoding itself is stored and its known field has kept
  // its value.
  EXPECT_TRUE(t_.session.lc->snapshot().supported_encoding->h264);
}

// In a file transfer window the withdrawal changes the session's flag without a page call.
// Granting the permission again is reported to the page as usual.
TEST_F(DispatchTest, WithdrawnFilePermissionInAFileTransferSession) {
  t_.session.lc->write([](SessionLoginConfig& c) { c.conn_type = kConnFileTransfer; });
  auto file = [](bool on) {
    return misc_msg([&](vqz::Misc& x) {
      x.mut_permission_info().permission = vqz::PermissionInfo_Permission::File;
      x.mut_permission_info().enabled = on;
    });
  };
  EXPECT_TRUE(dispatch(file(false)));
  EXPECT_FALSE(t_.session.file_transfer->get());
  EXPECT_TRUE(ui_calls().empty());
  EXPECT_TRUE(dispatch(file(true)));
  EXPECT_EQ(ui_calls(), std::vector<std::string>{"call setPermission [\"file\",true]"});
}

// Each display's queue holds up to 120 frames. Pushing one more drops the oldest, and because
// later frames may depend on the lost one, the peer is asked for a refresh.
TEST_F(DispatchTest, QueueOf120DropsOldestAndAsksOneRefresh) {
  // Marks the first frame as already seen, so the steps that belong to it stay out of this test.
  loop_->first_video_frame = true;
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(dispatch(video(0, false)));
  auto& h = handlers_.at(0);
  // One waiting-frame notice stands for every frame queued until the handler looks.
  EXPECT_EQ(h.drain().size(), 1u);
  EXPECT_EQ(h.queue->size(), 120u);
  EXPECT_TRUE(queued().empty() || !is_refresh(queued().front()));
  ASSERT_TRUE(dispatch(video(0, false)));  // the 121st
  EXPECT_EQ(h.queue->size(), 120u);
  EXPECT_TRUE(h.drain().empty());  // no notice for that push
  auto q = queued();
  EXPECT_EQ(std::count_if(q.begin(), q.end(), is_refresh), 1);
  // The codec is recorded as a number: this test expects 1 for VP9, 0 for VP8 and 5 for raw
  // pixels.
  EXPECT_EQ(loop_->last_video_codec, 1);
  // A key frame among several encoded frames bypasses the full queue.
  ASSERT_TRUE(dispatch(video(0, true, 3, vqz::VideoFrame::UnionCase::kVp8s)));
  auto items = h.drain();
  ASSERT_EQ(items.size(), 1u);
  // The index tells the kinds of item apart: 1 is a frame handed over directly, 0 is a notice that
  // the queue holds something. The key frame took the direct way, so the queue stays at 120 and no
  // refresh is asked for.
  EXPECT_EQ(items[0].index(), 1u);
  EXPECT_EQ(loop_->last_video_codec, 0);
  EXPECT_TRUE(queued().empty());
  // Raw pixels are queued (the queue is full: one more refresh) and counted as codec 5.
  ASSERT_TRUE(dispatch(video(0, false, 1, vqz::VideoFrame::UnionCase::kRgb)));
  EXPECT_EQ(loop_->last_video_codec, 5);
  q = queued();
  EXPECT_EQ(std::count_if(q.begin(), q.end(), is_refresh), 1);
}

// The counterpart to the full queue: the first push onto an empty queue sends the notice (index 0)
// that wakes the handler, and the raw frame itself waits in the queue.
TEST_F(DispatchTest, RawFrameOnAnEmptyQueueSendsANotice) {
  loop_->first_video_frame = true;
  ASSERT_TRUE(dispatch(video(0, false, 1, vqz::VideoFrame::UnionCase::kRgb)));
  auto& h = handlers_.at(0);
  auto items = h.drain();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].index(), 0u);
  EXPECT_EQ(h.queue->size(), 1u);
}

// Automatic recording needs both the local option and the peer's permission. It starts with the
// first display's frame; page and peer are told once, however many displays deliver frames.
TEST_F(DispatchTest, RecordingFollowsOptionAndPermission) {
  loop_->first_video_frame = true;
  options_["allow-auto-record-outgoing"] = "Y";
  t_.session.lc->write([](SessionLoginConfig& c) { c.record_permission = true; });
  ASSERT_TRUE(dispatch(video(0, true)));
  ASSERT_TRUE(dispatch(video(1, true)));
  // Drains the handler and keeps only the record switches. Notices and frames met on the way are
  // discarded, so a second call shows only newer switches.
  auto records = [](Handler& h) {
    std::vector<bool> out;
    for (auto& item : h.drain())
      if (auto* r = std::get_if<MediaRecord>(&item)) out.push_back(r->on);
    return out;
  };
  EXPECT_EQ(records(handlers_.at(0)), std::vector<bool>{true});
  EXPECT_TRUE(records(handlers_.at(1)).empty());
  EXPECT_EQ(t_.ui->calls_of("updateRecordStatus"), std::vector<std::string>{"[true]"});
  // Goes through `queued()` and so empties the channel too: each result covers only the messages
  // since the last call.
  auto record_msgs = [&] {
    std::vector<bool> out;
    for (auto& m : queued())
      if (m.has_misc() && m.misc().has_client_record_status())
        out.push_back(m.misc().client_record_status());
    return out;
  };
  EXPECT_EQ(record_msgs(), std::vector<bool>{true});
  // The peer withdraws the permission: the wish goes, and stays gone when it comes back.
  auto permission = [](bool on) {
    return misc_msg([&](vqz::Misc& x) {
      x.mut_permission_info().permission = vqz::PermissionInfo_Permission::Recording;
      x.mut_permission_info().enabled = on;
    });
  };
  ASSERT_TRUE(dispatch(permission(false)));
  // Granted again before anything is read, so the single false entries below cover both messages:
  // the new grant starts no recording.
  ASSERT_TRUE(dispatch(permission(true)));
  EXPECT_EQ(records(handlers_.at(0)), std::vector<bool>{false});
  // Display 1 never received the switch to on but gets the one to off all the same. Stopping goes
  // to every handler.
  EXPECT_EQ(records(handlers_.at(1)), std::vector<bool>{false});
  EXPECT_EQ(record_msgs(), std::vector<bool>{false});
  EXPECT_FALSE(t_.session.lc->snapshot().record_wish);
  EXPECT_EQ(t_.ui->calls_of("updateRecordStatus"), (std::vector<std::string>{"[true]", "[false]"}));
}

// Errors the user can still answer, by a code, a new password or by waiting, keep the session
// alive. The one that allows no further try ends it.
TEST_F(DispatchTest, LoginErrorsAndTheTrustedDeviceFlag) {
  auto error = [](std::string text, bool trusted = false) {
    vqz::Message m;
    m.mut_login_response().set_error(std::move(text));
    m.mut_login_response().enable_trusted_devices = trusted;
    return m;
  };
  struct Case {
    std::string error;
    bool result;
    std::string box;
  };
  const std::vector<Case> cases = {
      {"2FA Required", true, "msgbox input-2fa|2FA Required||"},
      {"Wrong Password", true,
       "msgbox re-input-password|Wrong Password|Do you want to enter again?|"},
      {"No Password Access", true,
       "msgbox wait-remote-accept-nook|Prompt|Please wait for the remote side to accept your "
       "session request...|"},
      {"Too many wrong attempts", false, "msgbox error|Login Error|Too many wrong attempts|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each error is sent with the trusted device flag set, and the check after the loop expects
    // the login config to have taken it over although no login succeeded.
    EXPECT_EQ(dispatch(error(c.error, true)), c.result);
    // The error goes to the window, whose prompt shows the box.
    EXPECT_EQ(ui_calls(), (std::vector<std::string>{"login_prompt " + c.error, c.box}));
  }
  EXPECT_TRUE(t_.session.lc->snapshot().enable_trusted_devices);
  // An error text that is not UTF-8 is no message: dropped, the session goes on.
  auto bytes = testing::encoded(error("Too many wrong attempts"));
  const std::string_view word = "wrong";
  auto at = std::search(bytes.begin(), bytes.end(), word.begin(), word.end());
  ASSERT_NE(at, bytes.end());
  *at = 0xff;
  // The same text in valid form returned false in the table above, so true here shows that the
  // message was dropped and not treated as an error.
  EXPECT_TRUE(dispatch_bytes(bytes));
  EXPECT_TRUE(ui_calls().empty());
}

// A successful login answer with a single display of 1280x720. `additions` is JSON text as the
// peer would send it; left empty, the peer announces no extra abilities.
vqz::Message peer_info(std::string platform, std::string version, std::string additions = "") {
  vqz::Message m;
  auto& pi = m.mut_login_response().mut_peer_info();
  pi.platform = std::move(platform);
  pi.version = std::move(version);
  pi.username = "user";
  pi.platform_additions = std::move(additions);
  vqz::DisplayInfo d;
  d.width = 1280;
  d.height = 720;
  pi.displays.push_back(d);
  return m;
}

// The settings saved for the peer are sent again once, when the first frame shows that the picture
// runs. Displays go before privacy mode. The rows cover what holds this back: an empty option, a
// peer older than 1.2.4, an implementation that doesn't fit the platform, and a camera session.
TEST_F(DispatchTest, FirstFrameRestoresVirtualDisplaysAndPrivacyMode) {
  struct Case {
    const char* name;
    std::uint8_t conn_type;
    std::string platform, version, idd, virtual_display, impl;
    bool privacy;
    std::vector<std::string> sent;  // what reaches the peer, in order
  };
  const std::vector<Case> cases = {
      {"windows idd",
       kConnDefault,
       "Windows",
       "1.3.0",
       "amyuni_idd",
       "1,x,+2,-3",
       "k1",
       true,
       {"vd 1", "vd 2", "vd -3", "privacy k1"}},
      {"empty option", kConnDefault, "Windows", "1.3.0", "quorvane_idd", "", "", false, {}},
      {"old peer", kConnDefault, "Linux", "1.2.3", "", "", "k1", true, {}},
      {"virtual display impl on linux",
       kConnDefault,
       "Linux",
       "1.3.0",
       "",
       "1",
       "privacy_mode_impl_virtual_display",
       true,
       {}},
      {"linux other impl", kConnDefault, "Linux", "1.2.4", "", "1", "k2", true, {"privacy k2"}},
      {"camera", kConnViewCamera, "Windows", "1.3.0", "amyuni_idd", "1", "k1", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new loop for each row, since a loop acts on a first frame only once. It doesn't have the
    // fixture's callbacks, so it gets a handler start that does nothing.
    loop_ = std::make_unique<SessionLoop>(t_.session);
    loop_->start_video_handler = [](auto&&...) {};
    t_.session.lc->write([&](SessionLoginConfig& lc) {
      lc.conn_type = c.conn_type;
      lc.config.options["virtual-display"] = c.virtual_display;
      lc.config.options["privacy-mode-impl-key"] = c.impl;
      lc.config.privacy_mode = c.privacy;
    });
    // The camera ability is announced so that the camera row passes the login. Without it the
    // dispatch would return false, and the row would say nothing about the first frame.
    nlohmann::json additions = {{"idd_impl", c.idd}, {"support_view_camera", true}};
    ASSERT_TRUE(dispatch(peer_info(c.platform, c.version, additions.dump())));
    // Clears the page calls the login made, so the check at the end sees only those caused by
    // frames.
    ui_calls();
    ASSERT_TRUE(dispatch(video(0, true)));
    // The second frame would double the entries in `sent` and in the page calls if it acted as
    // well.
    ASSERT_TRUE(dispatch(video(0, true)));  // only the first frame acts
    std::vector<std::string> sent;
    for (auto& m : peer_received()) {
      if (m.misc().has_toggle_virtual_display())
        sent.push_back("vd " + std::to_string(m.misc().toggle_virtual_display().display));
      if (m.misc().has_toggle_privacy_mode())
        sent.push_back("privacy " + m.misc().toggle_privacy_mode().impl_key);
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(ui_calls(), (std::vector<std::string>{"call closeSuccess []", "call adaptSize []"}));
  }
}

// First an ordinary login fills the page. Then the table asks for session kinds that the peer
// doesn't announce, where the version decides the text: a peer too old for the feature is told to
// upgrade, one that is new enough is reported as not supporting it.
TEST_F(DispatchTest, PeerInfoFillsThePageAndUnsupportedKindsEnd) {
  ASSERT_TRUE(dispatch(peer_info("Linux", "1.5.1", R"({"is_installed":true,"n":1.5,"arr":[1]})")));
  auto calls = ui_calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "call setDisplay [0,0,1280,720,false,1.0]");
  auto pi = std::find_if(calls.begin(), calls.end(),
                         [](const std::string& c) { return c.starts_with("call updatePi "); });
  ASSERT_NE(pi, calls.end());
  // The rest of the call is the JSON array of its arguments, and the map is the first of them.
  auto map = nlohmann::json::parse(pi->substr(std::string("call updatePi ").size()))[0];
  EXPECT_EQ(map["platform"], "Linux");
  // Truth values and numbers pass to the page. The entry `arr` holds an array and is left out.
  EXPECT_EQ(map["platform_additions"], (nlohmann::json{{"is_installed", true}, {"n", 1.5}}));
  EXPECT_EQ(calls.back(), "msgbox success|Successful|Connected, waiting for image...|");
  EXPECT_EQ(t_.session.lc->snapshot().version, peer_version_number("1.5.1"));
  EXPECT_TRUE(loop_->peer_info_handled);

  struct Case {
    std::uint8_t kind;
    std::string platform, version, box;
  };
  // The boundaries are tested on both sides: 1.3.8 against 1.3.9 for the camera, 1.4.0 against
  // 1.4.1 for the terminal. The Mac OS row shows that the upgrade hint also depends on the
  // platform.
  const std::vector<Case> cases = {
      {kConnViewCamera, "Linux", "1.3.9", "msgbox error|Error|view_camera_unsupported_tip|"},
      {kConnViewCamera, "Linux", "1.3.8",
       "msgbox error|Download new version|upgrade_remote_quorvane_client_to_{1.3.9}_tip|"},
      {kConnViewCamera, "Mac OS", "1.3.8", "msgbox error|Error|view_camera_unsupported_tip|"},
      {kConnTerminal, "Linux", "1.4.1",
       "msgbox error|Error|Remote terminal is not supported by the remote side|"},
      {kConnTerminal, "Linux", "1.4.0",
       "msgbox error|Remote terminal not supported|Remote terminal is not supported by the remote "
       "side. Please upgrade to version 1.4.1 or higher.|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box);
    t_.session.lc->write([&](SessionLoginConfig& lc) { lc.conn_type = c.kind; });
    EXPECT_FALSE(dispatch(peer_info(c.platform, c.version)));
    EXPECT_EQ(ui_calls(), std::vector<std::string>{c.box});
    // The peer's information is stored even when the session is refused.
    EXPECT_EQ(t_.session.lc->snapshot().peer_info->version, c.version);
  }
}

// A session window handles the peer's information itself: the hook takes it in place of the
// session's own handling, and the rest of the login's steps go on.
TEST_F(DispatchTest, PeerInfoGoesToTheWindowsHandlingWhenItHasOne) {
  std::vector<std::string> handled;
  loop_->hooks.peer_info = [&handled](vqz::PeerInfo pi) { handled.push_back(pi.version); };
  ASSERT_TRUE(dispatch(peer_info("Linux", "1.5.1")));
  EXPECT_EQ(handled, std::vector<std::string>{"1.5.1"});
  // The page's own fill call must be absent, or the information would be handled twice.
  for (const auto& call : ui_calls()) EXPECT_FALSE(call.starts_with("call updatePi ")) << call;
  EXPECT_TRUE(loop_->peer_info_handled);
}

// What of the peer's clipboard reaches this desktop: the number of entries of each write.
class RecordedClipboard final : public ClipboardAnswers {
 public:
  // Records 1 for a single clipboard, so that both kinds of message can be compared in one list of
  // entry counts.
  void clipboard(SessionLoop&, vqz::Clipboard) override { writes.push_back(1); }
  void multi_clipboards(SessionLoop&, vqz::MultiClipboards m) override {
    writes.push_back(m.clipboards.size());
  }
  asio::awaitable<void> start_client_clipboard(SessionLoop&) override { co_return; }
  void initial_clipboard_sync(SessionLoop&) override {}
  std::vector<std::size_t> writes;
};

// The controlled side shares its clipboard only with a remote-control session it let in: a
// clipboard before the login answer, or in a file-transfer, camera or terminal window (which
// offers no switch to refuse it), is not written to this desktop.
TEST_F(DispatchTest, ThePeersClipboardIsWrittenOnlyInALoggedInRemoteControlSession) {
  vqz::Message single;
  single.mut_clipboard().content = base::proto::Bytes(std::string_view("rm -rf ~"));
  vqz::Message multi;
  for (int i = 0; i < 2; ++i) multi.mut_multi_clipboards().clipboards.push_back(single.clipboard());
  for (auto kind : {kConnDefault, kConnFileTransfer, kConnViewCamera, kConnTerminal}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto recorded = std::make_shared<RecordedClipboard>();
    SessionLoopHooks hooks;
    hooks.clipboard = recorded;
    // Each kind starts with a loop that has seen no login, so the check before the login holds for
    // each of them.
    loop_ = std::make_unique<SessionLoop>(t_.session, hooks);
    t_.session.lc->write([&](SessionLoginConfig& lc) { lc.conn_type = kind; });
    ASSERT_TRUE(dispatch(single));
    ASSERT_TRUE(dispatch(multi));
    EXPECT_EQ(recorded->writes, std::vector<std::size_t>{}) << "before the login";

    auto login = peer_info("Linux", "1.5.1", R"({"support_view_camera":true})");
    // Together with the camera entry in the additions this lets each of the four kinds log in. A
    // refused login would stop the test at the assertion that follows, before the clipboard is
    // tried again.
    login.mut_login_response().mut_peer_info().features.mut().terminal = true;
    ASSERT_TRUE(dispatch(login));
    ASSERT_TRUE(loop_->peer_info_handled);
    ASSERT_TRUE(dispatch(single));
    ASSERT_TRUE(dispatch(multi));
    // The list {1, 2} is the single clipboard followed by the message with two entries. The other
    // kinds must stay empty even after a login that succeeded.
    EXPECT_EQ(recorded->writes,
              kind == kConnDefault ? (std::vector<std::size_t>{1, 2}) : std::vector<std::size_t>{});
  }
}

TEST(VirtualDisplayIndexes, Pieces) {
  EXPECT_EQ(virtual_display_indexes("1,x,+2,-3"), (std::vector<std::int32_t>{1, 2, -3}));
  EXPECT_EQ(virtual_display_indexes(""), std::vector<std::int32_t>{});
  // A piece counts only if all of it is one number that fits 32 bits. Two signs, blanks around 4
  // and 5, the empty piece and 2147483648, one above the maximum, are skipped; the minimum and 7
  // remain. The minimum is written as -2147483647 - 1 because 2147483648 doesn't fit an int before
  // the minus applies.
  EXPECT_EQ(virtual_display_indexes("+-1,++2,2147483648,-2147483648, 4,5 ,,7"),
            (std::vector<std::int32_t>{-2147483647 - 1, 7}));
}

TEST(PeerVersionNumber, Folding) {
  // Each part gets three decimal digits: 1 * 1000000 + 2 * 1000 + 4 = 1002004. This makes versions
  // comparable as plain numbers.
  EXPECT_EQ(peer_version_number("1.2.4"), 1002004);
  EXPECT_EQ(peer_version_number("1.1.10"), 1001010);
  // What follows the dash is not counted, and in the next line a part that is no number counts as
  // 0.
  EXPECT_EQ(peer_version_number("1.3.0-2"), 1003000);
  EXPECT_EQ(peer_version_number("1.x.3"), 1000003);
  EXPECT_LT(peer_version_number("1.4.9"), peer_version_number("1.5.0"));
}

}  // namespace
}  // namespace libquorvane::client

namespace libquorvane::client {
namespace {

// `rgba` needs width * height * 4 bytes, so 16 for the default size of 2x2. It is compressed here,
// as the receiving side expects. `hoty` stays 0, which lets a test tell it from `hotx`.
vqz::Message cursor(std::uint64_t id, std::vector<std::uint8_t> rgba, std::int32_t w = 2,
                    std::int32_t h = 2) {
  vqz::Message m;
  auto& c = m.mut_cursor_data();
  c.id = id;
  c.width = w;
  c.height = h;
  c.hotx = 1;
  c.colors =
      base::proto::Bytes(std::span<const std::uint8_t>(vqz_common::compress::compress(rgba)));
  return m;
}

// The RGBA pixels of a PNG from the page call's bytes.
std::vector<std::uint8_t> png_pixels(const nlohmann::json& bytes) {
  // `get_binary` throws when the value is not of the binary type, so callers have to rebuild that
  // type from the dumped bytes first.
  std::vector<std::uint8_t> png = bytes.get_binary();
  png_image image;
  // libpng's simplified interface requires a zeroed struct with the version set before the first
  // call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  // Asks libpng to convert to RGBA whatever the file holds. It has to be set before the size is
  // computed, since `PNG_IMAGE_SIZE` depends on the format.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
  return out;
}

// The same picture is sent under two ids, then id 11 is selected. Before 1.5.0 cursors go by a key
// made from their content, from 1.5.0 on by the peer's id.
TEST_F(DispatchTest, CursorShapesByPeerVersion) {
  const std::vector<std::uint8_t> arrow = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 0, 0, 0, 0, 0};
  for (const char* version : {"1.4.9", "1.5.0"}) {
    SCOPED_TRACE(version);
    loop_ = std::make_unique<SessionLoop>(t_.session);
    t_.session.lc->write([&](SessionLoginConfig& c) { c.version = peer_version_number(version); });
    const bool old = std::string_view(version) == "1.4.9";
    ASSERT_TRUE(dispatch(cursor(11, arrow)));
    ASSERT_TRUE(dispatch(cursor(12, arrow)));
    vqz::Message select;
    select.set_cursor_id(11);
    ASSERT_TRUE(dispatch(select));
    auto data = t_.ui->calls_of("setCursorData");
    auto ids = t_.ui->calls_of("setCursorId");
    t_.ui->clear();
    const auto key = std::to_string(cursor_content_key(cursor(11, arrow).cursor_data()));
    if (old) {
      // The picture reaches the page only once. Id 12 finds the same key already known and just
      // selects it, and choosing id 11 selects it again, which makes two selections.
      ASSERT_EQ(data.size(), 1u);
      auto args = nlohmann::json::parse(data[0]);
      EXPECT_EQ(args[0], key);
      EXPECT_EQ(ids, (std::vector<std::string>{"[\"" + key + "\"]", "[\"" + key + "\"]"}));
    } else {
      ASSERT_EQ(data.size(), 2u);
      EXPECT_EQ(nlohmann::json::parse(data[0])[0], "11");
      EXPECT_EQ(nlohmann::json::parse(data[1])[0], "12");
      // Here a new picture brings no separate selection, so the only one comes from the explicit
      // choice of id 11.
      EXPECT_EQ(ids, std::vector<std::string>{"[\"11\"]"});
    }
  }
}

TEST_F(DispatchTest, CursorPixelsTransparentAndBroken) {
  t_.session.lc->write([](SessionLoginConfig& c) { c.version = peer_version_number("1.5.1"); });
  std::vector<nlohmann::json> sent;
  loop_ = std::make_unique<SessionLoop>(t_.session);
  const std::vector<std::uint8_t> clear(16, 0);
  ASSERT_TRUE(dispatch(cursor(1, clear)));
  auto data = t_.ui->calls_of("setCursorData");
  ASSERT_EQ(data.size(), 1u);
  // nlohmann writes binary values as {"bytes": [...], "subtype": null}; the fake dumps it so.
  auto args = nlohmann::json::parse(data[0]);
  // The order is hot spot x, hot spot y, width, height. The first value of the call, the id, is
  // not checked here.
  EXPECT_EQ((std::vector<int>{args[1], args[2], args[3], args[4]}), (std::vector<int>{1, 0, 2, 2}));
  auto bytes = nlohmann::json::binary(args[5]["bytes"].get<std::vector<std::uint8_t>>());
  auto pixels = png_pixels(bytes);
  // `png_pixels` returns an empty list on failure, so this also stops the test when the picture
  // can't be read.
  ASSERT_EQ(pixels.size(), 16u);
  // The cursor sent was all zeros, but the picture must not be fully transparent: the alpha of the
  // first pixel becomes 1 and the other 15 bytes stay 0.
  EXPECT_EQ(pixels[3], 1);
  EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 0), 15);
  t_.ui->clear();
  // Colours that do not unpack, a size larger than the peer may send: the page only selects.
  vqz::Message broken = cursor(2, clear);
  broken.mut_cursor_data().colors = base::proto::Bytes(std::string_view("not zstd"));
  ASSERT_TRUE(dispatch(broken));
  // The colours are complete and unpack well, 4 * 600 * 600 = 1,440,000 bytes, so the size alone
  // is the reason for leaving the picture out.
  ASSERT_TRUE(dispatch(cursor(3, std::vector<std::uint8_t>(4 * 600 * 600, 9), 600, 600)));
  EXPECT_TRUE(t_.ui->calls_of("setCursorData").empty());
  EXPECT_EQ(t_.ui->calls_of("setCursorId"), (std::vector<std::string>{"[\"2\"]", "[\"3\"]"}));
}

}  // namespace
}  // namespace libquorvane::client

namespace libquorvane::client {
namespace {

// Three messages go in and two calls must come out: the frame sent after `disable_audio` was set
// may not reach the playback.
TEST_F(DispatchTest, AudioReachesPlaybackUnlessDisabled) {
  auto audio = std::make_shared<interfaces::FakeAudio>();
  SessionLoopHooks hooks;
  hooks.sound = std::make_shared<CountedSound>(audio);
  loop_ = std::make_unique<SessionLoop>(t_.session, hooks);
  vqz::Message format = misc_msg([](vqz::Misc& x) { x.mut_audio_format().sample_rate = 48000; });
  vqz::Message frame;
  frame.mut_audio_frame().data = base::proto::Bytes(std::string_view("abc"));
  ASSERT_TRUE(dispatch(format));
  ASSERT_TRUE(dispatch(frame));
  t_.session.lc->write([](SessionLoginConfig& c) { c.config.disable_audio = true; });
  ASSERT_TRUE(dispatch(frame));
  loop_.reset();  // the playback thread ends with its channel
  // The playback thread may still be draining its channel; a loaded machine can hold it back
  // for a while, so the wait is generous and ends as soon as both calls are in.
  for (int i = 0; i < 2000 && audio->calls().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Gives a third call time to show up. Without this pause the count of 2 could be read before a
  // wrongly played frame arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(audio->calls().size(), 2u);
  EXPECT_TRUE(audio->calls()[0].starts_with("play_format 48000"));
  // The 3 is the length of "abc", so the data arrived whole.
  EXPECT_EQ(audio->calls()[1], "play_frame 3");
}

// A peer that sends sound faster than it plays (or formats that each reopen the output) finds
// the playback's queue bounded: what would pass the bound is dropped, the newest sound plays.
TEST_F(DispatchTest, AudioQueueOfAStalledPlaybackIsBounded) {
  auto playback = make_media_channel();
  loop_->audio_sender = playback->sender;
  // The loop keeps its own copy, so dropping this one leaves it as the sender in use. Nothing
  // reads the receiver while messages pour in, which stands for a stalled playback.
  playback->sender.reset();
  vqz::Message format = misc_msg([](vqz::Misc& x) { x.mut_audio_format().sample_rate = 48000; });
  vqz::Message frame;
  frame.mut_audio_frame().data = base::proto::Bytes(std::string_view("abc"));
  for (int i = 0; i < 3 * static_cast<int>(kMaxQueuedAudio); ++i) {
    // Formats and frames alternate, starting with a format, so the bound has to hold for both
    // kinds together. Three times the bound is sent and each dispatch still returns true.
    ASSERT_TRUE(dispatch(i % 2 ? frame : format));
  }
  EXPECT_EQ(playback->receiver.size(), kMaxQueuedAudio);
  // Once the playback has taken its queue, sound is queued again.
  while (playback->receiver.try_receive()) {
  }
  ASSERT_TRUE(dispatch(frame));
  auto next = playback->receiver.try_receive();
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::holds_alternative<vqz::AudioFrame>(*next));
}

}  // namespace
}  // namespace libquorvane::client

namespace libquorvane::client {
namespace {

// The custom resolution of a display is kept only when the switch brings what this side asked
// for in the last 15 seconds, and cleared when the peer is back at the original size.
TEST_F(DispatchTest, SwitchDisplayKeepsOnlyAskedResolutions) {
  // With `ow` left at 0 the original resolution is not set at all, which differs from sending a
  // size of 0.
  auto switch_to = [](std::int32_t display, std::int32_t w, std::int32_t h, std::int32_t ow = 0,
                      std::int32_t oh = 0) {
    return misc_msg([&](vqz::Misc& x) {
      auto& s = x.mut_switch_display();
      s.display = display;
      s.width = w;
      s.height = h;
      if (ow) {
        s.original_resolution.mut().width = ow;
        s.original_resolution.mut().height = oh;
      }
    });
  };
  auto stored = [] { return vqz_common::config::load_peer_config("123456789").custom_resolutions; };
  // Pretends that this side asked for a resolution `ago` seconds before now. The record is shared
  // state of the session, so it is written under its mutex.
  auto ask = [&](std::int32_t display, std::int32_t w, std::int32_t h, std::chrono::seconds ago) {
    std::lock_guard lock(t_.session.last_display_change->mutex);
    t_.session.last_display_change->value = {std::chrono::steady_clock::now() - ago, display, w, h};
  };
  ask(1, 1600, 900, std::chrono::seconds(2));
  ASSERT_TRUE(dispatch(switch_to(1, 1600, 900, 1920, 1080)));
  // The map is keyed by the display number as text, here "1".
  ASSERT_EQ(stored().count("1"), 1u);
  EXPECT_EQ(stored().at("1"), (vqz_common::config::Resolution{1600, 900}));
  EXPECT_EQ(t_.session.lc->snapshot().config.custom_resolutions, stored());
  // Back at the original size: cleared.
  ASSERT_TRUE(dispatch(switch_to(1, 1920, 1080, 1920, 1080)));
  EXPECT_TRUE(stored().empty());
  // Asked too long ago, or another size, or another display: not kept.
  for (auto [display, w, ago] :
       {std::tuple{1, 1600, 16}, std::tuple{1, 1280, 2}, std::tuple{2, 1600, 2}}) {
    ask(display, w, 900, std::chrono::seconds(ago));
    ASSERT_TRUE(dispatch(switch_to(1, 1600, 900, 1920, 1080)));
    EXPECT_TRUE(stored().empty());
  }
}

}  // namespace
}  // namespace libquorvane::client

namespace libquorvane::client {
namespace {

// Passing no size removes a display's entry. Display 4 has none, so the peer file must come out
// byte for byte the same.
TEST_F(DispatchTest, RemovingAnAbsentCustomResolutionKeepsTheFile) {
  save_custom_resolution(*t_.session.lc, 3, std::pair(800, 600));
  const auto path = vqz_common::config::peer_config_path("123456789");
  auto before = base::read_file(path);
  ASSERT_TRUE(before);
  save_custom_resolution(*t_.session.lc, 4, std::nullopt);
  EXPECT_EQ(base::read_file(path), before);
  // The counterpart: display 3 does have an entry, and removing it leaves the list empty.
  save_custom_resolution(*t_.session.lc, 3, std::nullopt);
  EXPECT_TRUE(vqz_common::config::load_peer_config("123456789").custom_resolutions.empty());
  // A key has to match in full. This text is only the beginning of known keys and finds nothing.
  EXPECT_FALSE(link_lookup("quorvane docs"));
  EXPECT_TRUE(link_lookup("quorvane docs x11-required"));
}

}  // namespace
}  // namespace libquorvane::client
