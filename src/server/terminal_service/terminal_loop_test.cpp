#include "src/server/terminal_service/terminal_loop.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <functional>
#include <thread>
#include <utility>

#include "libs/base/clock.h"
#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/service/fake_message_sender.h"
#include "src/server/terminal_service/pty_service.h"
#include "src/server/terminal_service/terminal_service.h"

namespace libquorvane::server::terminal_service {
namespace {
using vqz_common::log::LogCapture;

std::vector<std::size_t> sizes(const std::vector<std::string>& v) {
  std::vector<std::size_t> out;
  for (const auto& s : v) out.push_back(s.size());
  return out;
}

TEST(TerminalLoop, CoalescesChunksUpToSixtyFourKiB) {
  struct Case {
    std::vector<std::size_t> in;
    std::vector<std::size_t> out;
  };
  const std::vector<Case> cases = {
      {{30'000, 30'000}, {60'000}}, {{40'000, 30'000}, {40'000, 30'000}}, {{100'000}, {100'000}},
      {{65'536, 1}, {65'536, 1}},   {{1, 65'535, 1}, {65'536, 1}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> chunks;
    for (auto n : c.in) chunks.emplace_back(n, 'a');
    EXPECT_EQ(sizes(coalesce_chunks(chunks)), c.out);
  }
}

TEST(TerminalLoop, CompressesOnlyAbove512BytesAndOnlyWhenShorter) {
  const std::string repeat512(512, 'r'), repeat513(513, 'r');
  auto at512 = terminal_data_response(4, repeat512).data();
  EXPECT_FALSE(at512.compressed);
  EXPECT_EQ(at512.data.view(), repeat512);
  auto at513 = terminal_data_response(4, repeat513).data();
  ASSERT_TRUE(at513.compressed);
  auto back = vqz_common::compress::decompress(
      {reinterpret_cast<const std::uint8_t*>(at513.data.view().data()), at513.data.size()});
  EXPECT_EQ(std::string(back.begin(), back.end()), repeat513);
  // Bytes that do not shrink go out as they are.
  std::string noise;
  std::uint32_t x = 12345;
  for (int i = 0; i < 2000; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  auto raw = terminal_data_response(4, noise).data();
  EXPECT_FALSE(raw.compressed);
  EXPECT_EQ(raw.data.view(), noise);
}

struct RedrawFixture {
  TerminalHost host;
  std::string id;
  SessionPtr session;
  std::optional<PtyPair> probe;
  explicit RedrawFixture(std::string service_id, std::uint16_t rows) : id(std::move(service_id)) {
    auto service = terminal_service_get_or_create(host, id, true);
    EXPECT_TRUE(service.has_value());
    session = std::make_shared<TerminalSession>();
    auto pty = open_pty(rows, 80);
    EXPECT_TRUE(pty.has_value());
    session->pty = std::move(*pty);
    session->rows = rows;
    session->cols = 80;
    session->redraw_phase = 1;
    session->redraw_attempts = 3;
    std::lock_guard lock((*service)->mutex);
    (*service)->sessions[1] = session;
  }
  ~RedrawFixture() { terminal_service_remove(host, id); }
  std::uint16_t rows_now() {
    winsize ws{};
    ::ioctl(session->pty->slave.get(), TIOCGWINSZ, &ws);
    return ws.ws_row;
  }
};

TEST(TerminalLoop, RedrawShrinksThenRestoresInTwoPasses) {
  for (auto [rows, temp] : {std::pair<std::uint16_t, std::uint16_t>{24, 23}, {2, 3}}) {
    RedrawFixture f("redraw-" + std::to_string(rows), rows);
    terminal_service_pass(f.host, f.id);
    EXPECT_EQ(f.rows_now(), temp);
    terminal_service_pass(f.host, f.id);
    EXPECT_EQ(f.rows_now(), rows);
    EXPECT_EQ(f.session->redraw_phase, 0);
  }
}

TEST(TerminalLoop, RedrawOfZeroRowsUsesUpItsAttemptsThenGivesUp) {
  RedrawFixture f("redraw-0", 0);
  LogCapture::get().take();
  for (int i = 0; i < 3; ++i) terminal_service_pass(f.host, f.id);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "SIGWINCH"), 0u);
  EXPECT_EQ(f.session->redraw_phase, 1);
  terminal_service_pass(f.host, f.id);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(),
                              "Terminal 1 SIGWINCH phase 1 (temp resize) failed after 3 attempts, "
                              "giving up"),
            1u);
  EXPECT_EQ(f.session->redraw_phase, 0);
}

TEST(TerminalLoop, DetachedTerminalKeepsOutputButSendsNothingUntilReopened) {
  RedrawFixture f("detached", 24);
  f.session->redraw_phase = 0;
  f.session->output_queue = std::make_shared<TerminalOutputQueue>();
  f.session->pending_replay = PendingReplay{PendingReplay::State::kDetached, {}};
  f.session->output_queue->push("kept\r\n", 1);
  EXPECT_TRUE(terminal_service_pass(f.host, f.id).empty());
  EXPECT_EQ(recent_output_text(f.session->output_buffer), "kept\r\n");
  // A replay goes before new output of the same pass.
  f.session->pending_replay = PendingReplay{PendingReplay::State::kReplay, "old"};
  f.session->output_queue->push("new", 1);
  auto out = terminal_service_pass(f.host, f.id);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].data().data.view(), "old");
  EXPECT_EQ(out[1].data().data.view(), "new");
}

// A clock that runs `hook` once, at the first read after it was set (an output queue reads it
// at every take).
class HookClock final : public base::Clock {
 public:
  mutable std::function<void()> hook;
  std::chrono::steady_clock::time_point now() const override {
    if (auto run = std::exchange(hook, nullptr)) run();
    return base::system_clock().now();
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return base::system_clock().wall_now();
  }
};

// Ends the service loop at its first pause.
struct UnsubscribeAtPause final : service::Sleeper {
  std::function<void()> on_pause;
  void sleep(std::chrono::nanoseconds) override { on_pause(); }
};

// The peer closes terminal 1 while the loop's pass is under way, after the pass took that
// terminal's last output: the output still reaches the subscriber's queue before the close's
// answer, which the connection queues behind it, and never after the TerminalClosed.
TEST(TerminalLoop, OutputTakenBeforeAClosePrecedesTheClosedAnswer) {
  TerminalHost host;
  const std::string id = "closed-mid-pass";
  auto service = terminal_service_get_or_create(host, id, true);
  ASSERT_TRUE(service.has_value());
  auto closing = std::make_shared<TerminalSession>();
  closing->output_queue = std::make_shared<TerminalOutputQueue>();
  closing->output_queue->push("last words", 1);
  HookClock clock;
  auto later = std::make_shared<TerminalSession>();
  later->output_queue = std::make_shared<TerminalOutputQueue>(clock);
  {
    std::lock_guard lock((*service)->mutex);
    (*service)->sessions[1] = closing;
    (*service)->sessions[2] = later;
  }
  auto queue = std::make_shared<service::testing::RecordingSender>();
  UnsubscribeAtPause sleeper;
  auto handle = service::PlainServiceHandle::create(
      id, false, service::LoopTiming{&base::system_clock(), &sleeper});
  handle.service()->subscribe(service::ServiceSubscriber{7, queue, nullptr});
  sleeper.on_pause = [&] { handle.service()->unsubscribe(7); };
  // Taking terminal 2's output: the close of terminal 1 is handled meanwhile on another thread.
  clock.hook = [&] {
    std::thread([&] {
      vqz::TerminalAction close;
      close.mut_close().terminal_id = 1;
      auto answer = pty_service_run(host, {id, true}, close);
      ASSERT_TRUE(answer && *answer);
      auto message = std::make_shared<vqz::Message>();
      message->set_terminal_response(std::move(**answer));
      queue->try_send({std::chrono::steady_clock::now(), std::move(message)});
    }).join();
  };

  ASSERT_TRUE(terminal_service_run(host, handle, id));
  const auto messages = queue->messages();
  ASSERT_EQ(messages.size(), 2u);
  ASSERT_TRUE(messages[0]->terminal_response().has_data());
  EXPECT_EQ(messages[0]->terminal_response().data().data.view(), "last words");
  ASSERT_TRUE(messages[1]->terminal_response().has_closed());
  EXPECT_EQ(messages[1]->terminal_response().closed().terminal_id, 1);
  terminal_service_remove(host, id);
}

TEST(TerminalLabels, InputAsTheHostViewShowsIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ls\r", "ls"},
      {"\r", "«Eingabetaste»"},
      {"\x1b[A", "«Pfeil hoch»"},
      {"\x03", "«Strg+C»"},
      {"\x1bx", "«Esc»x"},
      {"\x7f\t", "«Rücktaste»«Tab»"},
      {"a\r\nb", "a\nb"},
      {"\x1b[", "«Esc»"},
      {"\x1b[Z", "«Esc»"},
      {"\xff"
       "ok",
       "\xEF\xBF\xBDok"},
      // An overlong form: none of its bytes starts a character.
      {"\xE0\x80\x80"
       "ok",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDok"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(label_input(in), out) << in;
  std::uint64_t printable = 0;
  label_input("ab\x01\xC2\x85", &printable);
  EXPECT_EQ(printable, 2u);
}

TEST(TerminalViews, NinthViewPushesOutTheOldestAndClosedViewsAreNotReused) {
  TerminalViews views;
  std::lock_guard lock(views.mutex);
  views.views.clear();
  for (int i = 0; i < 9; ++i) terminal_view_get_or_create(views, "v", i, 24, 80);
  ASSERT_EQ(views.views.size(), kMaxTerminalViews);
  EXPECT_EQ(views.views.front().terminal_id, 1);
  TerminalView& v = terminal_view_get_or_create(views, "v", 5, 24, 80);
  v.closed = true;
  TerminalView& again = terminal_view_get_or_create(views, "v", 5, 24, 80);
  EXPECT_FALSE(again.closed);
  views.views.clear();
}

TEST(TerminalViews, FeedCarriesSplitCharactersAcrossChunks) {
  const std::string text = "\xE2\x82\xAC\xF0\x9F\x98\x80z";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    TerminalView view{"s", "", TerminalScreen(2, 10), {}, {}, {}, 0, std::nullopt, 1, false};
    terminal_view_feed(view, text.substr(0, cut));
    terminal_view_feed(view, text.substr(cut));
    EXPECT_EQ(view.screen.cursor_line_text(), text) << cut;
  }
}

TEST(TerminalViews, FeedReplacesBytesThatAreNotUtf8) {
  TerminalView view{"s", "", TerminalScreen(2, 20), {}, {}, {}, 0, std::nullopt, 1, false};
  terminal_view_feed(view,
                     "a\xFF\xC3(b\xED\xA0\x80"
                     "c\xE2\x82");
  EXPECT_EQ(view.screen.cursor_line_text(),
            "a\uFFFD\uFFFD(b\uFFFD\uFFFD\uFFFD"
            "c");
  EXPECT_EQ(view.utf8_pending, "\xE2\x82");
  terminal_view_feed(view, "\xAC");
  EXPECT_EQ(view.screen.cursor_line_text().substr(view.screen.cursor_line_text().size() - 3),
            "\u20AC");
  EXPECT_TRUE(view.screen.lines()[0].time.has_value());
}

// The input records the bare prompt it was typed at and marks the screen line it was typed on.
TEST(TerminalViews, InputRecordsThePromptItWasTypedAt) {
  TerminalHost host;
  {
    std::lock_guard lock(host.views.mutex);
    TerminalView& view = terminal_view_get_or_create(host.views, "s", 1, 24, 80);
    terminal_view_feed(view, "Welcome\r\nuser@host:~/src$ ");
  }
  terminal_view_record_input(host, "s", 1, 24, 80, "ls\r");
  {
    std::lock_guard lock(host.views.mutex);
    TerminalView& view = host.views.views.back();
    const InputRecord& first = view.input_log.back();
    EXPECT_TRUE(first.has_prompt);
    EXPECT_EQ(first.prompt, "~/src");
    EXPECT_EQ(first.shell, "bash");
    EXPECT_EQ(view.screen.lines()[1].mark, first.sequence);
    EXPECT_EQ(view.screen.kept_mark(), first.sequence);
    EXPECT_EQ(view.input_line, std::optional<std::size_t>(1));
    terminal_view_feed(view, "ls\r\nfile\r\nuser@host:~/src$ ech");
  }
  // Something is typed after the prompt already: no prompt to record.
  terminal_view_record_input(host, "s", 1, 24, 80, "o\r");
  std::lock_guard lock(host.views.mutex);
  const TerminalView& view = host.views.views.back();
  const InputRecord& second = view.input_log.back();
  EXPECT_FALSE(second.has_prompt);
  EXPECT_TRUE(second.prompt.empty());
  EXPECT_EQ(view.screen.lines()[3].mark, second.sequence);
  EXPECT_EQ(view.screen.lines()[1].mark, view.input_log.front().sequence);
  host.views.views.clear();
}

}  // namespace
}  // namespace libquorvane::server::terminal_service
