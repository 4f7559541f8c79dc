#include "src/clipboard/clipboard_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/clipboard/clipboard_writer.h"

namespace libquorvane::clipboard {
namespace {

using vqz::ClipboardFormat;
using vqz_common::log::LogCapture;

// A desktop clipboard in memory: what a read returns, what each selection was written.
struct FakeDesktop {
  std::mutex mutex;
  std::vector<ClipboardEntry> held;  // returned by reads (one entry a request is not enforced)
  std::map<Selection, std::vector<ClipboardEntry>> written;
  int writes = 0;
  int opens = 0;
  int failing_opens = 0;
  int occupied_reads = 0;
  bool read_fails = false;
  bool clipboard_write_fails = false;
  bool primary_write_fails = false;
};

class FakeContext : public ClipboardContext {
 public:
  explicit FakeContext(std::shared_ptr<FakeDesktop> desktop) : desktop_(std::move(desktop)) {}
  base::Result<std::vector<ClipboardEntry>> read(const std::vector<FormatRequest>&) override {
    std::lock_guard lock(desktop_->mutex);
    if (desktop_->occupied_reads > 0) {
      --desktop_->occupied_reads;
      return base::make_error("held", kClipboardOccupied);
    }
    if (desktop_->read_fails) return base::make_error("no display");
    return desktop_->held;
  }
  base::Result<void> write(std::vector<ClipboardEntry> entries, Selection selection) override {
    std::lock_guard lock(desktop_->mutex);
    if (selection == Selection::kClipboard && desktop_->clipboard_write_fails) {
      return base::make_error("refused");
    }
    if (selection == Selection::kPrimary && desktop_->primary_write_fails) {
      return base::make_error("refused");
    }
    ++desktop_->writes;
    desktop_->written[selection] = entries;
    if (selection == Selection::kClipboard) desktop_->held = std::move(entries);
    return {};
  }

 private:
  std::shared_ptr<FakeDesktop> desktop_;
};

class FakeBackend : public ClipboardBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeDesktop> desktop) : desktop_(std::move(desktop)) {}
  base::Result<std::unique_ptr<ClipboardContext>> open() override {
    std::lock_guard lock(desktop_->mutex);
    ++desktop_->opens;
    if (desktop_->failing_opens > 0) {
      --desktop_->failing_opens;
      return base::make_error("no display");
    }
    return std::make_unique<FakeContext>(desktop_);
  }

 private:
  std::shared_ptr<FakeDesktop> desktop_;
};

// A clock that moves only when told to (sleeps advance it too) and notes every sleep.
struct FakeTime {
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  std::vector<int> sleeps;
  ClipboardClock clock() {
    return {[this] { return now; },
            [this](std::chrono::milliseconds d) {
              sleeps.push_back(static_cast<int>(d.count()));
              now += d;
            }};
  }
};

SpecialEntry marker(std::vector<std::uint8_t> data) {
  return SpecialEntry{std::string(kOwnerFormat), std::move(data)};
}

vqz::Clipboard text_message(std::string_view text, bool compress = false) {
  vqz::Clipboard c;
  c.format = ClipboardFormat::Text;
  std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(text.data()),
                                    text.size());
  if (compress) {
    c.compress = true;
    c.content = base::proto::Bytes::from_vector(vqz_common::compress::compress(raw));
  } else {
    c.content = base::proto::Bytes(raw);
  }
  return c;
}

class ClipboardAccessTest : public ::testing::Test {
 protected:
  ClipboardAccess make(bool wayland) {
    return ClipboardAccess(std::make_shared<FakeBackend>(desktop), wayland, time.clock());
  }
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  FakeTime time;
};

TEST(ClipboardMapping, EveryEntryKindMapsToItsFormatAndOnlyShorterFormsAreCompressed) {
  std::string long_text(5000, 'a');
  std::vector<std::uint8_t> png(5000, 0);  // compresses well, yet is never compressed
  struct Case {
    ClipboardEntry entry;
    ClipboardFormat format;
    bool compressed;
  } cases[] = {
      {TextEntry{"abc"}, ClipboardFormat::Text, false},
      {TextEntry{long_text}, ClipboardFormat::Text, true},
      {RtfEntry{long_text}, ClipboardFormat::Rtf, true},
      {HtmlEntry{"<b>"}, ClipboardFormat::Html, false},
      {RgbaEntry{std::vector<std::uint8_t>(4 * 100 * 100, 7), 100, 100}, ClipboardFormat::ImageRgba,
       true},
      {PngEntry{png}, ClipboardFormat::ImagePng, false},
      {SvgEntry{long_text}, ClipboardFormat::ImageSvg, true},
      {SpecialEntry{"XML Spreadsheet", {1, 2}}, ClipboardFormat::Special, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    auto message = entry_to_message(c.entry);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->format, c.format);
    EXPECT_EQ(message->compress, c.compressed);
    // Back again: the same entry.
    auto back = message_to_entry(*message);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.entry);
  }
  auto rgba = entry_to_message(RgbaEntry{{1, 2, 3, 4}, 1, 1});
  EXPECT_EQ(rgba->width, 1);
  EXPECT_EQ(rgba->height, 1);
  EXPECT_EQ(rgba->content.size(), 4u);
  EXPECT_EQ(entry_to_message(SpecialEntry{"n", {1}})->special_name, "n");
  EXPECT_FALSE(entry_to_message(FileListEntry{{"/etc/passwd"}}));
  EXPECT_FALSE(entry_to_message(AbsentEntry{}));
}

TEST(ClipboardMapping, ReceivedEntriesThatCannotBeWrittenAreSkipped) {
  auto rgba = [](std::int32_t w, std::int32_t h, std::size_t n) {
    vqz::Clipboard c;
    c.format = ClipboardFormat::ImageRgba;
    c.width = w;
    c.height = h;
    c.content = base::proto::Bytes(std::vector<std::uint8_t>(n, 1));
    return c;
  };
  EXPECT_TRUE(message_to_entry(rgba(1, 1, 4)));
  EXPECT_FALSE(message_to_entry(rgba(1, 1, 5)));
  EXPECT_FALSE(message_to_entry(rgba(0, 1, 0)));
  EXPECT_FALSE(message_to_entry(rgba(1, -1, 4)));
  EXPECT_FALSE(message_to_entry(rgba(-1, -1, 4)));
  // The largest sizes a peer can name do not wrap round to the byte count.
  EXPECT_FALSE(message_to_entry(rgba(INT32_MAX, INT32_MAX, 4)));
  EXPECT_FALSE(message_to_entry(rgba(65536, 65536, 0)));

  auto bad = text_message("\xff\xfe");
  EXPECT_FALSE(message_to_entry(bad));
  bad.format = ClipboardFormat::Html;
  EXPECT_FALSE(message_to_entry(bad));
  bad.format = ClipboardFormat::ImageSvg;
  EXPECT_EQ(message_to_entry(bad), ClipboardEntry(SvgEntry{""}));
  bad.format = static_cast<ClipboardFormat>(9);
  EXPECT_FALSE(message_to_entry(bad));
  // Compressed content that does not decompress reads as empty bytes.
  auto broken = text_message("abc");
  broken.compress = true;
  EXPECT_EQ(message_to_entry(broken), ClipboardEntry(TextEntry{""}));
  EXPECT_EQ(message_to_entry(text_message(std::string(3000, 'x'), true)),
            ClipboardEntry(TextEntry{std::string(3000, 'x')}));
}

// A peer names a special entry freely, and the layers offer it under that name: a file list a
// file manager pastes ("cut" moves the named local files), a text form that skips the UTF-8
// check, or a name of the selection protocol itself. Only the special formats a read sends are
// taken; the marker is this side's own.
TEST_F(ClipboardAccessTest, ReceivedSpecialEntriesAreOnlyTheFormatsAReadSends) {
  auto special = [](std::string name, std::string_view data) {
    vqz::Clipboard c;
    c.format = ClipboardFormat::Special;
    c.special_name = std::move(name);
    c.content = base::proto::Bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    return c;
  };
  const std::string cut = "cut\nfile:///home/user/thesis.odt";
  for (const char* name :
       {"x-special/gnome-copied-files", "text/uri-list", "application/x-kde-cutselection",
        "UTF8_STRING", "text/plain", "TARGETS", "MULTIPLE", "", kOwnerFormat.data()}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(message_to_entry(special(name, cut)));
  }
  auto access = make(false);
  access.update_clipboard({special("x-special/gnome-copied-files", cut), text_message("note"),
                           special("text/uri-list", "file:///etc/shadow"),
                           special(std::string(kOwnerFormat), std::string_view("\0", 1)),
                           special("XML Spreadsheet", "<xml/>")},
                          false);
  EXPECT_EQ(desktop->held,
            (std::vector<ClipboardEntry>{
                TextEntry{"note"}, SpecialEntry{"XML Spreadsheet", {'<', 'x', 'm', 'l', '/', '>'}},
                marker({kOwnerHost})}));
  // Nothing left but names that are not taken: the clipboard stays as it was.
  desktop->writes = 0;
  access.update_clipboard({special("text/uri-list", "file:///etc/shadow")}, true);
  EXPECT_EQ(desktop->writes, 0);
}

TEST_F(ClipboardAccessTest, OwnMarkersKeepContentBackUnlessIncludeOwnAndAreNeverSent) {
  struct Case {
    std::vector<std::uint8_t> marker;
    bool own;
  } cases[] = {{{1}, true}, {{2}, true}, {{3}, true}, {{4}, false}, {{}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker.empty() ? -1 : c.marker[0]);
    desktop->held = {TextEntry{"hi"}, AbsentEntry{}, marker(c.marker)};
    auto access = make(false);
    std::unique_ptr<ClipboardContext> context;
    auto without = access.get_clipboard_content(context, false);
    EXPECT_EQ(without.has_value(), !c.own);
    auto with = access.get_clipboard_content(context, true);
    ASSERT_TRUE(with);
    ASSERT_EQ(with->clipboards.clipboards.size(), 1u);  // the marker itself never goes
    EXPECT_EQ(with->clipboards.clipboards[0].format, ClipboardFormat::Text);
    EXPECT_TRUE(with->message.has_multi_clipboards());
    EXPECT_EQ(with->message.multi_clipboards(), with->clipboards);
  }
}

TEST_F(ClipboardAccessTest, NothingToSendYieldsNothing) {
  auto access = make(false);
  std::unique_ptr<ClipboardContext> context;
  desktop->held = {TextEntry{""}, marker({1})};
  EXPECT_FALSE(access.get_clipboard_content(context, true));
  // A file list alone is neither read nor sent.
  desktop->held = {FileListEntry{{"/home/u/secret"}}, AbsentEntry{}};
  EXPECT_FALSE(access.get_clipboard_content(context, false));
  desktop->held = {FileListEntry{{"/x"}}, TextEntry{"t"}};
  auto content = access.get_clipboard_content(context, false);
  ASSERT_TRUE(content);
  ASSERT_EQ(content->clipboards.clipboards.size(), 1u);
  EXPECT_EQ(content->clipboards.clipboards[0].format, ClipboardFormat::Text);
}

TEST_F(ClipboardAccessTest, ContextOpensWithFiveAttemptsAndStaysWithTheReader) {
  auto access = make(false);
  desktop->held = {TextEntry{"a"}};
  desktop->failing_opens = 5;
  std::unique_ptr<ClipboardContext> context;
  EXPECT_FALSE(access.get_clipboard_content(context, false));
  EXPECT_FALSE(context);
  EXPECT_EQ(time.sleeps, (std::vector<int>{30, 60, 90, 120}));
  desktop->failing_opens = 4;
  time.sleeps.clear();
  EXPECT_TRUE(access.get_clipboard_content(context, false));
  EXPECT_TRUE(context);
  EXPECT_TRUE(access.get_clipboard_content(context, false));
  EXPECT_EQ(desktop->opens, 10);
}

TEST_F(ClipboardAccessTest, OccupiedClipboardIsRetriedThreeTimesOtherErrorsAtOnce) {
  auto& logs = LogCapture::get();
  auto access = make(false);
  desktop->held = {TextEntry{"a"}};
  std::unique_ptr<ClipboardContext> context;
  desktop->occupied_reads = 2;
  logs.clear();
  EXPECT_TRUE(access.get_clipboard_content(context, false));
  EXPECT_EQ(time.sleeps, (std::vector<int>{33, 33}));
  desktop->occupied_reads = 3;
  time.sleeps.clear();
  logs.take();
  EXPECT_FALSE(access.get_clipboard_content(context, false));
  EXPECT_EQ(time.sleeps, (std::vector<int>{33, 33, 33}));
  auto lines = logs.take();
  EXPECT_EQ(LogCapture::count(lines, "clipboard is occupied, retrying..."), 3u);
  EXPECT_EQ(LogCapture::count(lines,
                              "Failed to get clipboard content. Failed to get clipboard "
                              "formats, clipboard is occupied, 3 retries failed"),
            1u);
  desktop->read_fails = true;
  time.sleeps.clear();
  EXPECT_FALSE(access.get_clipboard_content(context, false));
  EXPECT_TRUE(time.sleeps.empty());
  lines = logs.take();
  EXPECT_EQ(LogCapture::count(lines, "Failed to get clipboard formats, no display"), 1u);
}

TEST_F(ClipboardAccessTest, UpdateWritesGoodEntriesWithTheSideMarkerAndNoContentInLogs) {
  auto& logs = LogCapture::get();
  logs.clear();
  auto access = make(false);
  vqz::Clipboard bad_rgba;
  bad_rgba.format = ClipboardFormat::ImageRgba;
  bad_rgba.width = 1;
  bad_rgba.height = 1;
  bad_rgba.content = base::proto::Bytes(std::vector<std::uint8_t>(5, 0));
  access.update_clipboard({text_message("secret-text"), bad_rgba, text_message("\xc3")}, false);
  EXPECT_EQ(desktop->held,
            (std::vector<ClipboardEntry>{TextEntry{"secret-text"}, marker({kOwnerHost})}));
  EXPECT_EQ(desktop->written.count(Selection::kPrimary), 0u);
  access.update_clipboard({text_message("x")}, true);
  EXPECT_EQ(desktop->held, (std::vector<ClipboardEntry>{TextEntry{"x"}, marker({kOwnerClient})}));
  // Read back: own content, left out without include_own.
  std::unique_ptr<ClipboardContext> reader;
  EXPECT_FALSE(access.get_clipboard_content(reader, false));
  auto text = logs.text();
  EXPECT_NE(text.find("clipboard updated on host"), std::string::npos);
  EXPECT_NE(text.find("clipboard updated on client"), std::string::npos);
  EXPECT_EQ(text.find("secret-text"), std::string::npos);
}

TEST_F(ClipboardAccessTest, AllSkippedLeavesTheClipboardAndContextUntouched) {
  auto fresh = std::make_shared<FakeDesktop>();
  fresh->held = {TextEntry{"before"}};
  ClipboardAccess other(std::make_shared<FakeBackend>(fresh), false, time.clock());
  vqz::Clipboard unknown;
  unknown.format = static_cast<ClipboardFormat>(5);
  other.update_clipboard({text_message("\xff"), unknown}, false);
  EXPECT_EQ(fresh->opens, 0);
  EXPECT_EQ(fresh->writes, 0);
  EXPECT_EQ(fresh->held, (std::vector<ClipboardEntry>{TextEntry{"before"}}));
}

// zstd frames of 1 MiB of zeros back to back: about 40 bytes on the wire for each MiB unpacked.
std::vector<std::uint8_t> zero_bomb(int mib) {
  auto frame = vqz_common::compress::compress(std::vector<std::uint8_t>(1 << 20, 0));
  std::vector<std::uint8_t> out;
  for (int i = 0; i < mib; ++i) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

TEST_F(ClipboardAccessTest, CompressedEntriesOfOneUpdateShareOneUnpackBudget) {
  auto& logs = LogCapture::get();
  logs.clear();
  auto access = make(false);
  // Eight entries of 48 MiB each, 2 KB each on the wire: five fit into 256 MiB together, the
  // sixth passes it and the rest are not unpacked at all. An entry sent as it is still goes.
  const auto bomb = zero_bomb(48);
  ASSERT_LT(bomb.size(), 4096u);
  std::vector<vqz::Clipboard> received;
  for (int i = 0; i < 8; ++i) {
    vqz::Clipboard c;
    c.format = ClipboardFormat::Special;
    c.special_name = std::string(kXmlSpreadsheetFormat);
    c.compress = true;
    c.content = base::proto::Bytes(std::span<const std::uint8_t>(bomb));
    received.push_back(std::move(c));
  }
  received.push_back(text_message("tail"));
  access.update_clipboard(received, false);
  std::size_t kept = 0;
  std::size_t total = 0;
  for (const auto& entry : desktop->held) {
    auto* special = std::get_if<SpecialEntry>(&entry);
    if (!special || special->name == kOwnerFormat) continue;
    ++kept;
    EXPECT_EQ(special->data.size(), 48u << 20);
    total += special->data.size();
  }
  EXPECT_EQ(kept, 5u);
  EXPECT_LE(total, vqz_common::compress::kDecompressLimit);
  ASSERT_EQ(desktop->held.size(), 7u);
  EXPECT_EQ(desktop->held[5], ClipboardEntry(TextEntry{"tail"}));
  EXPECT_EQ(desktop->held[6], ClipboardEntry(marker({kOwnerHost})));
  EXPECT_EQ(LogCapture::count(logs.take(), "Skipped 3 received clipboard entries"), 1u);

  // An ordinary update of several kinds, compressed where that is shorter, is written whole; the
  // budget is the update's own, not left over from the one before.
  std::vector<ClipboardEntry> ordinary = {
      TextEntry{std::string(5000, 't')},
      HtmlEntry{"<b>" + std::string(5000, 'h') + "</b>"},
      RgbaEntry{std::vector<std::uint8_t>(4 * 100 * 100, 7), 100, 100},
      PngEntry{std::vector<std::uint8_t>(3000, 1)},
      SpecialEntry{std::string(kXmlSpreadsheetFormat), std::vector<std::uint8_t>(8u << 20, 5)},
  };
  std::vector<vqz::Clipboard> messages;
  for (const auto& entry : ordinary) messages.push_back(*entry_to_message(entry));
  ASSERT_TRUE(messages[0].compress && messages[4].compress);
  access.update_clipboard(messages, true);
  ordinary.push_back(marker({kOwnerClient}));
  EXPECT_EQ(desktop->held, ordinary);
  EXPECT_EQ(LogCapture::count(logs.take(), "Skipped"), 0u);
}

TEST_F(ClipboardAccessTest, SetClipboardContentWritesPrimaryOnlyAfterClipboard) {
  auto access = make(false);
  EXPECT_TRUE(access.set_clipboard_content("typed"));
  std::vector<ClipboardEntry> expected{TextEntry{"typed"}, marker({kOwnerHost})};
  EXPECT_EQ(desktop->written[Selection::kClipboard], expected);
  EXPECT_EQ(desktop->written[Selection::kPrimary], expected);
  EXPECT_EQ(time.sleeps.back(), 50);
  // X11: nothing recorded.
  EXPECT_FALSE(access.is_recent_wayland_injection(text_message("typed")));

  desktop->written.clear();
  desktop->primary_write_fails = true;
  EXPECT_TRUE(access.set_clipboard_content("p"));
  desktop->primary_write_fails = false;
  desktop->clipboard_write_fails = true;
  EXPECT_FALSE(access.set_clipboard_content("q"));
  EXPECT_EQ(desktop->written.count(Selection::kPrimary), 0u);
}

TEST_F(ClipboardAccessTest, WaylandInjectionRecordsAgeAndCount) {
  auto access = make(true);
  EXPECT_TRUE(access.set_clipboard_content("hello"));
  time.now += std::chrono::milliseconds(900);  // 950 ms after the write, with the 50 ms pause
  EXPECT_TRUE(access.is_recent_wayland_injection(text_message("hello")));
  EXPECT_TRUE(access.is_recent_wayland_injection(text_message("hello", true)));
  EXPECT_FALSE(access.is_recent_wayland_injection(text_message("hell")));
  auto html = text_message("hello");
  html.format = ClipboardFormat::Html;
  EXPECT_FALSE(access.is_recent_wayland_injection(html));
  time.now += std::chrono::milliseconds(50);  // exactly 1 s: still there
  EXPECT_TRUE(access.is_recent_wayland_injection(text_message("hello")));
  time.now += std::chrono::milliseconds(500);  // 1.5 s
  EXPECT_FALSE(access.is_recent_wayland_injection(text_message("hello")));

  // 300 texts within one second: only the newest 256 match.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(access.set_clipboard_content("t" + std::to_string(i)));
    time.now -= std::chrono::milliseconds(49);  // 1 ms apart
  }
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(access.is_recent_wayland_injection(text_message("t" + std::to_string(i))), i >= 44)
        << i;
  }
}

TEST_F(ClipboardAccessTest, InjectionFingerprintIsTheFirst1024Characters) {
  auto access = make(true);
  std::string head;
  for (int i = 0; i < 1024; ++i) head += "\xc3\xa9";  // é, two bytes each
  ASSERT_TRUE(access.set_clipboard_content(head + "tail one"));
  EXPECT_TRUE(access.is_recent_wayland_injection(text_message(head + "other tail")));
  EXPECT_TRUE(access.is_recent_wayland_injection(text_message(head)));
  EXPECT_FALSE(access.is_recent_wayland_injection(text_message(head.substr(2))));
  // A 4096-byte window that cuts a character still reads; an invalid byte inside it does not.
  std::string text = std::string(4095, 'a') + "\xc3\xa9";
  ASSERT_TRUE(access.set_clipboard_content(text));
  EXPECT_TRUE(access.is_recent_wayland_injection(text_message(text)));
  std::string broken = std::string(100, 'a') + "\xff" + std::string(100, 'a');
  EXPECT_FALSE(access.is_recent_wayland_injection(text_message(broken)));
  EXPECT_FALSE(access.is_recent_wayland_injection(text_message("")));
}

TEST_F(ClipboardAccessTest, FailedTypedWriteRemovesItsRecord) {
  auto access = make(true);
  desktop->clipboard_write_fails = true;
  EXPECT_FALSE(access.set_clipboard_content("gone"));
  EXPECT_FALSE(access.is_recent_wayland_injection(text_message("gone")));
}

TEST(ClipboardWriterTest, OneThreadWritesInOrderAndDropsTheOldestWaitingWrite) {
  std::mutex gate;
  std::unique_lock hold(gate);
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  std::atomic<int> started{0};
  {
    ClipboardWriter writer(
        [&](const std::vector<vqz::Clipboard>& c, bool) {
          ++started;
          std::lock_guard wait(gate);
          std::lock_guard lock(seen_mutex);
          seen.push_back(
              std::string(reinterpret_cast<const char*>(c[0].content.data()), c[0].content.size()));
        },
        2);
    EXPECT_TRUE(writer.post({text_message("0")}, false));
    while (started == 0) std::this_thread::yield();  // "0" runs, blocked on the gate
    EXPECT_TRUE(writer.post({text_message("1")}, false));
    EXPECT_TRUE(writer.post({text_message("2")}, false));
    EXPECT_FALSE(writer.post({text_message("3")}, false));  // "1" dropped
    hold.unlock();
    writer.drain();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "2", "3"}));
}

TEST(ClipboardWriterTest, ManyPostersOnSeveralThreadsNeverLoseTheNewest) {
  std::atomic<int> writes{0};
  std::atomic<bool> last_seen{false};
  ClipboardWriter writer([&](const std::vector<vqz::Clipboard>& c, bool) {
    ++writes;
    if (c[0].content.size() == 4) last_seen = true;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) writer.post({text_message("x")}, true);
    });
  }
  for (auto& t : threads) t.join();
  writer.post({text_message("last")}, true);
  writer.drain();
  EXPECT_TRUE(last_seen);
  EXPECT_GE(writes.load(), 1);
}

}  // namespace
}  // namespace libquorvane::clipboard
