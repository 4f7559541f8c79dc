// The cursor shape service's periods over a scripted cursor source: full images once per
// connection and ids afterwards, one id for equal pixels, the trim, the reset when the last
// subscriber leaves, and the failure between two readings.

#include "src/server/cursor_service/cursor_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/service/fake_message_sender.h"

namespace libquorvane::server::cursor_service {
namespace {

using service::CachedServiceHandle;
using service::MessagePtr;
using service::testing::RecordingSender;

CursorImage image(std::uint64_t serial, std::uint32_t colour, std::int32_t hotx = 1,
                  std::int32_t size = 4) {
  CursorImage i;
  i.serial = serial;
  i.width = size;
  i.height = size;
  i.hotx = hotx;
  i.hoty = 2;
  i.argb.assign(static_cast<std::size_t>(size * size), colour);
  return i;
}

// Answers each read with the current image; `between` replaces it after the next read.
class ScriptedSource final : public CursorSource {
 public:
  std::optional<CursorImage> current;
  std::optional<std::optional<CursorImage>> between;
  int reads = 0;
  std::optional<CursorImage> read() override {
    ++reads;
    auto answer = current;
    if (between) {
      current = *between;
      between.reset();
    }
    return answer;
  }
};

// "full <id>", "id <id>" or "empty" for each message a connection received.
std::vector<std::string> seen(const RecordingSender& sender) {
  std::vector<std::string> out;
  for (const MessagePtr& m : sender.messages()) {
    if (m->has_cursor_data()) {
      out.push_back("full " + std::to_string(m->cursor_data().id));
    } else if (m->has_cursor_id()) {
      out.push_back("id " + std::to_string(m->cursor_id()));
    } else {
      out.push_back("empty");
    }
  }
  return out;
}

class CursorServiceTest : public ::testing::Test {
 protected:
  CursorServiceTest() {
    CursorServiceDeps deps;
    deps.open_source = [this] {
      ++opened_;
      auto s = std::make_unique<ScriptedSource>();
      source_ = s.get();
      return s;
    };
    deps.cache = &cache_;
    deps.release_pressed_keys = [this] { ++releases_; };
    body_ = cursor_service_body(std::move(deps));
    handle_ = CachedServiceHandle::create("mouse_cursor", true, {}, cursor_subscriber_send);
  }

  std::shared_ptr<RecordingSender> subscribe(int id) {
    auto sender = std::make_shared<RecordingSender>();
    handle_.service()->subscribe(service::ServiceSubscriber{id, sender, nullptr});
    return sender;
  }

  // One period as the framework runs it: the body while anyone subscribes, else the state is
  // dropped.
  base::Result<void> period() {
    if (!handle_.record().has_any_subscriber()) {
      state_ = std::any{};
      return {};
    }
    return body_(handle_, state_);
  }
  std::uint64_t id_of(const CursorImage& i) {
    auto rgba = cursor_rgba(i.argb);
    return cursor_id_hash(i.width, i.height, i.hotx, i.hoty, rgba);
  }

  CursorCache cache_;
  service::CachedBody body_;
  CachedServiceHandle handle_;
  std::any state_;
  ScriptedSource* source_ = nullptr;
  int opened_ = 0;
  int releases_ = 0;
};

TEST_F(CursorServiceTest, ShapesGoInFullOnceThenById) {
  auto a = subscribe(1);
  ASSERT_TRUE(period());  // the source opens now; no image yet: the newcomer gets an empty one
  EXPECT_THAT(seen(*a), ::testing::ElementsAre("empty"));
  const CursorImage shape_a = image(10, 0xFF112233);
  const CursorImage shape_b = image(11, 0x80FFFFFF);
  const auto A = std::to_string(id_of(shape_a));
  const auto B = std::to_string(id_of(shape_b));
  for (int i = 0; i < 2; ++i) {
    source_->current = shape_a;
    ASSERT_TRUE(period());
    ASSERT_TRUE(period());  // unchanged: nothing sent
    source_->current = shape_b;
    ASSERT_TRUE(period());
  }
  EXPECT_THAT(seen(*a),
              ::testing::ElementsAre("empty", "full " + A, "full " + B, "id " + A, "id " + B));
  // A newcomer while nothing changes gets the last image at once, in full on first sight.
  auto b = subscribe(2);
  ASSERT_TRUE(period());
  EXPECT_THAT(seen(*b), ::testing::ElementsAre("full " + B));
  EXPECT_EQ(opened_, 1);
  EXPECT_EQ(cache_.size(), 2u);
  EXPECT_NE(cache_.get(id_of(shape_a)), nullptr);
}

TEST_F(CursorServiceTest, EqualPixelsShareOneIdAndAnotherHotSpotDoesNot) {
  auto a = subscribe(1);
  source_ = nullptr;
  ASSERT_TRUE(period());
  source_->current = image(20, 0xFF00FF00);
  ASSERT_TRUE(period());
  const std::size_t bytes = cache_.total_bytes();
  source_->current = image(21, 0xFF00FF00);  // another X cursor, same pixels and hot spot
  ASSERT_TRUE(period());
  EXPECT_EQ(cache_.total_bytes(), bytes);  // not compressed and added again
  source_->current = image(22, 0xFF00FF00, 3);
  ASSERT_TRUE(period());
  auto messages = a->messages();
  ASSERT_EQ(messages.size(), 3u);  // the empty one, the image, the other hot spot
  EXPECT_NE(messages[1]->cursor_data().id, messages[2]->cursor_data().id);
  EXPECT_EQ(cache_.size(), 2u);
}

TEST_F(CursorServiceTest, TransparentPixelsAreZeroAndTheImageRoundTrips) {
  std::vector<std::uint32_t> argb{0x00FFFFFF, 0x80402010, 0xFF010203, 0x00000001};
  EXPECT_THAT(cursor_rgba(argb), ::testing::ElementsAre(0, 0, 0, 0, 0x40, 0x20, 0x10, 0x80, 1, 2, 3,
                                                        0xFF, 0, 0, 0, 0));
  auto a = subscribe(1);
  ASSERT_TRUE(period());
  source_->current = image(30, 0x00ABCDEF, 0, 3);
  ASSERT_TRUE(period());
  const auto& data = a->messages().back()->cursor_data();
  auto colors = vqz_common::compress::decompress(
      std::span<const std::uint8_t>(data.colors.data(), data.colors.size()));
  EXPECT_EQ(colors, std::vector<std::uint8_t>(3 * 3 * 4, 0));
  EXPECT_EQ(data.width, 3);
  EXPECT_EQ(data.hoty, 2);
  // A zero-sized image has empty colours.
  source_->current = image(31, 0, 0, 0);
  ASSERT_TRUE(period());
  EXPECT_TRUE(a->messages().back()->cursor_data().colors.empty());
  // The id is exactly representable as a double.
  EXPECT_LT(a->messages().back()->cursor_data().id, 1ull << 53);
}

TEST_F(CursorServiceTest, TheLastSubscriberLeavingResetsAndReleasesKeys) {
  auto a = subscribe(1);
  ASSERT_TRUE(period());
  source_->current = image(40, 0xFF0000FF);
  ASSERT_TRUE(period());
  handle_.service()->unsubscribe(1);
  ASSERT_TRUE(period());
  EXPECT_EQ(releases_, 1);
  EXPECT_EQ(cache_.size(), 0u);
  ASSERT_TRUE(period());
  EXPECT_EQ(releases_, 1);  // once per leave
  // Subscribing again: the same shape comes in full again, from the source opened before.
  auto b = subscribe(1);
  ASSERT_TRUE(period());
  EXPECT_THAT(seen(*b),
              ::testing::ElementsAre("full " + std::to_string(id_of(image(40, 0xFF0000FF)))));
  EXPECT_EQ(opened_, 1);
}

TEST_F(CursorServiceTest, ACursorChangingBetweenReadingsFailsThePeriod) {
  auto a = subscribe(1);
  ASSERT_TRUE(period());
  source_->current = image(50, 0xFF0000FF);
  source_->between = image(51, 0xFFFF0000);
  auto r = period();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to get cursor image of 50");
  ASSERT_TRUE(period());  // the next period reads the new serial
  auto messages = a->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]->cursor_data().id, id_of(image(51, 0xFFFF0000)));
  // The second reading giving nothing fails the same way.
  source_->current = image(52, 0xFF00FF00);
  source_->between = std::optional<CursorImage>{};
  EXPECT_FALSE(period());
}

TEST_F(CursorServiceTest, TrimDropsEverythingButTheCurrentImage) {
  auto a = subscribe(1);
  ASSERT_TRUE(period());
  for (std::uint64_t serial = 1; serial <= kCursorSerialLimit + 2; ++serial) {
    source_->current = image(serial, 0xFF000000 | static_cast<std::uint32_t>(serial), 0, 1);
    ASSERT_TRUE(period());
  }
  // The serial map held 4096 entries when the 4097th came: cleared, the current image kept.
  EXPECT_EQ(cache_.size(), 1u);
  EXPECT_EQ(a->size(), kCursorSerialLimit + 3);
  // A connection keeps its own record of ids it has seen, also after the eviction.
  source_->current = image(1, 0xFF000001, 0, 1);
  ASSERT_TRUE(period());
  EXPECT_TRUE(a->messages().back()->has_cursor_id());
}

TEST_F(CursorServiceTest, ConnectionsReadTheCacheWhileTheServiceFillsTrimsAndResetsIt) {
  auto a = subscribe(1);
  ASSERT_TRUE(period());
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::uint64_t serial = 1;
      while (!done.load()) {
        const std::uint64_t s = serial++;
        auto i = image(s % 64 + 1, 0xFF000000u | static_cast<std::uint32_t>(s % 64), 0, 1);
        if (auto m = cache_.get(id_of(i))) {
          EXPECT_EQ(m->cursor_data().width, 1);
        }
        if (t == 0) cache_.insert(std::make_shared<const vqz::Message>());
      }
    });
  }
  for (int round = 0; round < 3; ++round) {
    for (std::uint64_t serial = 1; serial <= kCursorSerialLimit + 2; ++serial) {
      source_->current = image(serial + round * 10000,
                               0xFF000000u | static_cast<std::uint32_t>(serial % 64), 0, 1);
      ASSERT_TRUE(period());
    }
    handle_.service()->unsubscribe(1);
    ASSERT_TRUE(period());  // reset
    a = subscribe(1);
    ASSERT_TRUE(period());
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(releases_, 3);
}

TEST_F(CursorServiceTest, CacheInsertKeepsTheFirstMessageOfAnId) {
  vqz::Message m1;
  m1.mut_cursor_data().id = 7;
  m1.mut_cursor_data().colors = base::proto::Bytes(std::string_view("abc"));
  auto first = std::make_shared<const vqz::Message>(m1);
  auto second = std::make_shared<const vqz::Message>(m1);
  EXPECT_EQ(cache_.insert(first), first);
  EXPECT_EQ(cache_.insert(second), first);
  EXPECT_EQ(cache_.total_bytes(), 3u);
  auto other = std::make_shared<const vqz::Message>();
  EXPECT_EQ(cache_.insert(other), other);
  EXPECT_EQ(cache_.size(), 1u);
}

}  // namespace
}  // namespace libquorvane::server::cursor_service
