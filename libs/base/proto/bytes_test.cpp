#include "libs/base/proto/bytes.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base::proto {
namespace {

TEST(Bytes, CopiesShareOneBuffer) {
  Bytes empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.use_count(), 0u);

  Bytes a(std::string("payload"));
  Bytes b = a;
  EXPECT_TRUE(b.shares_buffer_with(a));
  EXPECT_EQ(b.data(), a.data());
  EXPECT_EQ(a.use_count(), 2u);
  {
    Bytes c = std::move(b);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(a.use_count(), 2u);
  }
  EXPECT_EQ(a.use_count(), 1u);
  EXPECT_EQ(a, Bytes(std::string("payload")));
  EXPECT_NE(a, Bytes(std::string("payloaD")));
}

TEST(Bytes, AdoptsStorageAndSlicesWithoutCopying) {
  std::vector<uint8_t> v(1000, 7);
  const uint8_t* storage = v.data();
  Bytes adopted = Bytes::from_vector(std::move(v));
  EXPECT_EQ(adopted.data(), storage);
  EXPECT_EQ(adopted.size(), 1000u);

  Bytes part = adopted.slice(10, 20);
  EXPECT_EQ(part.data(), storage + 10);
  EXPECT_EQ(part.size(), 20u);
  EXPECT_TRUE(part.shares_buffer_with(adopted));
  adopted = Bytes();
  EXPECT_EQ(part[0], 7);  // the slice keeps the buffer alive
  EXPECT_TRUE(adopted.slice(0, 0).empty());

  std::string s(100, 'x');
  Bytes from_string = Bytes::from_string(std::move(s));
  EXPECT_EQ(from_string.view(), std::string(100, 'x'));
}

std::vector<std::vector<uint8_t>> recycled;
void keep(std::vector<uint8_t>&& storage) noexcept { recycled.push_back(std::move(storage)); }

TEST(Bytes, RecycledStorageComesBackOnceWhenTheLastHolderGoes) {
  recycled.clear();
  std::vector<uint8_t> storage{1, 2, 3, 4, 5};
  const uint8_t* where = storage.data();
  {
    Bytes whole = Bytes::from_vector(std::move(storage), keep);
    Bytes part = whole.slice(1, 3);
    whole = Bytes();
    EXPECT_TRUE(recycled.empty());
    EXPECT_EQ(part.to_vector(), (std::vector<uint8_t>{2, 3, 4}));
  }
  ASSERT_EQ(recycled.size(), 1u);
  EXPECT_EQ(recycled[0].data(), where);
  EXPECT_EQ(recycled[0].size(), 5u);
}

TEST(Bytes, HoldersMayBeReleasedOnAnyThread) {
  Bytes source(std::string(4096, 'q'));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = source]() mutable {
      for (int i = 0; i < 1000; ++i) {
        Bytes inner = copy;
        ASSERT_EQ(inner.size(), 4096u);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(source.use_count(), 1u);
}

}  // namespace
}  // namespace base::proto
