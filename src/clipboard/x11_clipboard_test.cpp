// ctest-label: integration
#include "src/clipboard/x11_clipboard.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "src/clipboard/clipboard_test_support.h"
#include "src/clipboard/x11_selection_reply.h"
#include "tests/support/wait_until.h"

namespace libquorvane::clipboard {
namespace {

// Runs a shell command on the test's display and returns its standard output.
std::string run(const std::string& command) { return testing::run_shell(command); }

// Another X client holding CLIPBOARD with answers of our choosing, by target name: a property of
// any type and format, or the bytes sent by INCR in one chunk as large as they are.
class ScriptedOwner {
 public:
  struct Answer {
    std::string type;  // atom name of the property's type
    std::uint8_t format = 8;
    std::vector<std::uint8_t> bytes;
    bool incr = false;
  };

  explicit ScriptedOwner(const std::map<std::string, Answer>& answers) {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    incr_ = atom("INCR");
    for (const auto& [target, answer] : answers) answers_[atom(target)] = answer;
    clipboard_ = atom("CLIPBOARD");
    xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME);
    auto* reply =
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr);
    owns_ = reply && reply->owner == window_;
    std::free(reply);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    xcb_disconnect(c_);
  }
  bool owns() const { return owns_; }

 private:
  xcb_atom_t atom(const std::string& name) {
    auto* reply = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return a;
  }
  void put(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, std::uint8_t format,
           const std::vector<std::uint8_t>& bytes) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, property, type, format,
                        static_cast<std::uint32_t>(bytes.size() / (format / 8)), bytes.data());
  }
  void serve() {
    struct Incr {
      xcb_window_t window;
      xcb_atom_t property;
      xcb_atom_t type;
      const std::vector<std::uint8_t>* bytes;
      int sent = 0;  // chunks: the whole bytes, then the empty one
    };
    std::vector<Incr> transfers;
    pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
    while (!stop_) {
      xcb_generic_event_t* event = xcb_poll_for_event(c_);
      if (!event) {
        if (xcb_connection_has_error(c_)) return;
        ::poll(&fd, 1, 20);
        continue;
      }
      std::uint8_t kind = event->response_type & 0x7f;
      if (kind == XCB_SELECTION_REQUEST) {
        auto* e = reinterpret_cast<xcb_selection_request_event_t*>(event);
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = e->time;
        notify.requestor = e->requestor;
        notify.selection = e->selection;
        notify.target = e->target;
        if (auto it = answers_.find(e->target); it != answers_.end()) {
          const Answer& answer = it->second;
          xcb_atom_t type = atom(answer.type);
          if (answer.incr) {
            std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_change_window_attributes(c_, e->requestor, XCB_CW_EVENT_MASK, &mask);
            std::vector<std::uint8_t> size(4);
            auto n = static_cast<std::uint32_t>(answer.bytes.size());
            std::memcpy(size.data(), &n, 4);
            put(e->requestor, e->property, incr_, 32, size);
            transfers.push_back({e->requestor, e->property, type, &answer.bytes});
          } else {
            put(e->requestor, e->property, type, answer.format, answer.bytes);
          }
          notify.property = e->property;
        }
        xcb_send_event(c_, 0, e->requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
      } else if (kind == XCB_PROPERTY_NOTIFY) {
        auto* e = reinterpret_cast<xcb_property_notify_event_t*>(event);
        for (auto it = transfers.begin(); e->state == XCB_PROPERTY_DELETE && it != transfers.end();
             ++it) {
          if (it->window != e->window || it->property != e->atom) continue;
          static const std::vector<std::uint8_t> kEnd;
          put(it->window, it->property, it->type, 8, it->sent == 0 ? *it->bytes : kEnd);
          if (++it->sent == 2) transfers.erase(it);
          break;
        }
      }
      std::free(event);
      xcb_flush(c_);
    }
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_atom_t incr_ = 0, clipboard_ = 0;
  std::map<xcb_atom_t, Answer> answers_;
  bool owns_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<std::uint8_t> atom_list(const std::vector<std::string>& names) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  std::vector<std::uint8_t> bytes;
  for (const auto& name : names) {
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    std::uint32_t a = reply ? reply->atom : 0;
    std::free(reply);
    bytes.resize(bytes.size() + 4);
    std::memcpy(bytes.data() + bytes.size() - 4, &a, 4);
  }
  xcb_disconnect(c);
  return bytes;
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::xclip_installed()) GTEST_SKIP() << "xclip is not installed";
    auto started = testing::XvfbClipboard::start();
    ASSERT_TRUE(started) << started.error().message();
    xvfb = std::move(*started);
  }
  std::unique_ptr<testing::XvfbClipboard> xvfb;
  ClipboardAccess access{x11_clipboard_backend(), false};
};

TEST_F(X11ClipboardTest, APeersWriteIsReadableByOthersWithTheMarkerAndIsNotReadBack) {
  vqz::Clipboard text;
  text.content = base::proto::Bytes(std::string_view("from the peer"));
  access.update_clipboard({text}, false);
  EXPECT_EQ(run("xclip -selection clipboard -o -t UTF8_STRING"), "from the peer");
  EXPECT_EQ(run("xclip -selection clipboard -o -t dyn.com.quorvane.owner | od -An -tu1"), "   1\n");
  // PRIMARY is written only by typed text.
  EXPECT_NE(run("xclip -selection primary -o 2>/dev/null"), "from the peer");
  std::unique_ptr<ClipboardContext> reader;
  EXPECT_FALSE(access.get_clipboard_content(reader, false));
  auto own = access.get_clipboard_content(reader, true);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->clipboards.clipboards.size(), 1u);

  ASSERT_TRUE(access.set_clipboard_content("typed"));
  EXPECT_EQ(run("xclip -selection primary -o"), "typed");
  EXPECT_EQ(run("xclip -selection clipboard -o"), "typed");
}

TEST_F(X11ClipboardTest, ACopyByAnotherProgramIsReadLargeOnesByIncr) {
  run("printf 'copied text' | xclip -selection clipboard -i -loops 1 >/dev/null 2>&1 &");
  std::unique_ptr<ClipboardContext> reader;
  // xclip owns the selection once it has started, which a loaded machine may take seconds for.
  auto content =
      test_support::take_within([&] { return access.get_clipboard_content(reader, false); },
                                std::chrono::seconds(30), std::chrono::milliseconds(20));
  ASSERT_TRUE(content);
  auto& first = content->clipboards.clipboards.at(0);
  EXPECT_EQ(first.format, vqz::ClipboardFormat::Text);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.content.data()), first.content.size()),
            "copied text");

  // 3 MiB through our own owner thread (INCR both ways), then read by xclip.
  std::string big(3 * 1024 * 1024, 'z');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  vqz::Clipboard message;
  message.content = base::proto::Bytes(std::string_view(big));
  access.update_clipboard({message}, true);
  EXPECT_EQ(run("xclip -selection clipboard -o -t UTF8_STRING"), big);
  auto own = access.get_clipboard_content(reader, true);
  ASSERT_TRUE(own);
  auto raw = own->clipboards.clipboards.at(0);
  ASSERT_TRUE(raw.compress);
}

// Readers that ask for a large content by INCR and then go away (a paste cancelled, a program
// ended) leave their transfers behind: they are bounded, and a new reader is still served.
TEST_F(X11ClipboardTest, AbandonedIncrTransfersAreBounded) {
  auto opened = x11_clipboard_backend()->open();
  ASSERT_TRUE(opened) << opened.error().message();
  auto& context = *opened;
  const std::string big(1024 * 1024, 'q');
  ASSERT_TRUE(context->write({TextEntry{big}}, Selection::kClipboard));

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  auto atom = [&](const std::string& name) {
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return a;
  };
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  const xcb_atom_t clipboard = atom("CLIPBOARD");
  const xcb_atom_t utf8 = atom("UTF8_STRING");
  const xcb_atom_t incr = atom("INCR");
  for (int i = 0; i < 40; ++i) {
    const xcb_atom_t property = atom("ABANDONED_" + std::to_string(i));
    xcb_convert_selection(c, window, clipboard, utf8, property, XCB_CURRENT_TIME);
    xcb_flush(c);
    bool notified = false;
    while (!notified) {
      xcb_generic_event_t* event = xcb_wait_for_event(c);
      ASSERT_NE(event, nullptr);
      notified = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
      std::free(event);
    }
    // The INCR start is there; its property is never deleted, so no chunk is ever asked for.
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->type, incr);
    std::free(reply);
  }
  EXPECT_LE(x11_incr_transfers(*context), kIncrTransferLimit);
  EXPECT_EQ(run("xclip -selection clipboard -o -t UTF8_STRING"), big);
  xcb_disconnect(c);
}

TEST_F(X11ClipboardTest, AnRgbaPictureIsOfferedOnceAsPng) {
  vqz::Clipboard rgba;
  rgba.format = vqz::ClipboardFormat::ImageRgba;
  rgba.width = 2;
  rgba.height = 1;
  rgba.content = base::proto::Bytes(std::vector<std::uint8_t>{255, 0, 0, 255, 0, 255, 0, 255});
  access.update_clipboard({rgba}, false);
  auto targets = run("xclip -selection clipboard -o -t TARGETS");
  EXPECT_NE(targets.find("image/png"), std::string::npos);
  EXPECT_EQ(run("xclip -selection clipboard -o -t image/png | head -c 4 | tail -c 3"), "PNG");
  std::unique_ptr<ClipboardContext> reader;
  auto own = access.get_clipboard_content(reader, true);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->clipboards.clipboards.size(), 1u);
  EXPECT_EQ(own->clipboards.clipboards[0].format, vqz::ClipboardFormat::ImagePng);
  EXPECT_FALSE(own->clipboards.clipboards[0].compress);
}

// Owners that answer in their own ways: a Latin-1 STRING for UTF8_STRING, a picture in one INCR
// chunk larger than our owner's chunks, and a TARGETS list that is not of atoms.
TEST_F(X11ClipboardTest, RepliesOfAnotherOwnerAreTakenInTheirEncodingAndOddListsRefused) {
  std::vector<std::uint8_t> picture(5 * 1024 * 1024 + 3);
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 7);
  auto targets = atom_list({"TARGETS", "UTF8_STRING", "image/png"});
  auto opened = x11_clipboard_backend()->open();
  ASSERT_TRUE(opened) << opened.error().message();
  auto& context = *opened;
  const std::vector<FormatRequest> formats = {{ReadFormat::kText, {}}, {ReadFormat::kPng, {}}};
  {
    ScriptedOwner owner({{"TARGETS", {"ATOM", 32, targets}},
                         {"UTF8_STRING", {"STRING", 8, {'c', 'a', 'f', 0xe9}}},
                         {"image/png", {"image/png", 8, picture, true}}});
    ASSERT_TRUE(owner.owns());
    auto read = context->read(formats);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0], ClipboardEntry(TextEntry{"caf\xc3\xa9"}));
    auto* png = std::get_if<PngEntry>(&(*read)[1]);
    ASSERT_NE(png, nullptr);
    EXPECT_TRUE(png->bytes == picture);
  }
  {
    ScriptedOwner owner(
        {{"TARGETS", {"ATOM", 8, targets}}, {"UTF8_STRING", {"UTF8_STRING", 8, {'x'}}}});
    ASSERT_TRUE(owner.owns());
    auto read = context->read(formats);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "the owner sent a bad target list");
  }
  {
    ScriptedOwner owner({{"TARGETS", {"ATOM", 32, targets}},
                         {"UTF8_STRING", {"UTF8_STRING", 8, {'c', 'a', 'f', 0xe9}}}});
    ASSERT_TRUE(owner.owns());
    auto read = context->read(formats);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ((*read)[0], ClipboardEntry(AbsentEntry{}));  // not UTF-8
    EXPECT_EQ((*read)[1], ClipboardEntry(AbsentEntry{}));  // refused by the owner
  }
}

// Another program takes the clipboard just as a peer's content is written: the notice that we
// lost it waits on the owner thread while the write takes the clipboard back. Handled late, it no
// longer means the clipboard is lost, and the peer's content stays served.
TEST_F(X11ClipboardTest, ALossNoticedAfterTheClipboardWasTakenBackKeepsTheNewContent) {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  auto opened = x11_clipboard_backend([&](std::uint8_t kind) {
                  if (kind != XCB_SELECTION_CLEAR) return;
                  std::unique_lock lock(mutex);
                  held = true;
                  changed.notify_all();
                  changed.wait(lock, [&] { return released; });
                })->open();
  ASSERT_TRUE(opened) << opened.error().message();
  auto& context = *opened;
  // Whatever the test's end, the owner thread is let go before the context joins it.
  struct Release {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& released;
    void operator()() {
      {
        std::lock_guard lock(mutex);
        released = true;
      }
      changed.notify_all();
    }
    ~Release() { (*this)(); }
  } release{mutex, changed, released};
  ASSERT_TRUE(context->write({TextEntry{"before"}}, Selection::kClipboard));
  {
    ScriptedOwner other({{"UTF8_STRING", {"UTF8_STRING", 8, {'o', 't', 'h', 'e', 'r'}}}});
    ASSERT_TRUE(other.owns());
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
    }
    ASSERT_TRUE(context->write({TextEntry{"from the peer"}}, Selection::kClipboard));
    release();
  }
  EXPECT_EQ(run("xclip -selection clipboard -o -t UTF8_STRING"), "from the peer");
}

}  // namespace
}  // namespace libquorvane::clipboard
