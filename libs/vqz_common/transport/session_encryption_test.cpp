/*
 * Tests sealing, opening and key derivation against libsodium's own calls, against fixed digests
 * and against each other. Several cases seal with one object and open with another that holds the
 * matching key; both count for themselves, so the order of the calls decides which frames can
 * open. Two cases cover the opening of a pair of frames: one compares it with opening them in
 * turn, the other keeps all helper threads busy first. The rest check that the derived keys depend
 * on role and transcript, that secrets are wiped, and that key boxes of a wrong size or key are
 * refused.
 */
#include "libs/vqz_common/transport/session_encryption.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace vqz_common::transport {
namespace {

// Two lowercase digits for each byte, the high half first, so 24 bytes give 48 characters.
std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Consecutive byte values, so a misplaced byte would show: key_of(3) holds 3, 4 and so on up to
// 34.
Key key_of(std::uint8_t first) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

// The two public keys differ, so hashing them in the other order would give other keys. Each call
// returns a fresh object that a test may alter.
KeyTranscript transcript() {
  return {std::vector<std::uint8_t>(32, 0x11), std::vector<std::uint8_t>(32, 0x22), 1, 1};
}

// Opens with libsodium's combined call and not with this class, which also pins the layout: the
// authenticator first, then the cipher text.
TEST(SessionEncryptionTest, SealUsesSequenceNonceStartingAtOne) {
  const Key key = key_of(7);
  auto enc = SessionEncryption::shared_key(key);
  const std::vector<std::uint8_t> plain = {'h', 'i'};
  for (std::uint64_t seq = 1; seq <= 2; ++seq) {
    auto sealed = enc.seal_payload(plain);
    ASSERT_EQ(sealed.size(), plain.size() + 16);
    const auto nonce = SessionEncryption::nonce_for(seq);
    // The numbers here stay below 256, so byte 0 holds all of them.
    EXPECT_EQ(nonce[0], seq);
    std::vector<std::uint8_t> opened(plain.size());
    ASSERT_EQ(crypto_secretbox_open_easy(opened.data(), sealed.data(), sealed.size(), nonce.data(),
                                         key.data()),
              0);
    EXPECT_EQ(opened, plain);
  }
  EXPECT_EQ(enc.send_sequence(), 2u);
  // Byte 0 is 02 and byte 1 is 01; the 22 zero bytes left make 44 digits.
  EXPECT_EQ(hex(SessionEncryption::nonce_for(0x0102)), "0201" + std::string(44, '0'));
}

// One receiver serves the whole test, so each step builds on the count the step before left: 1
// after the empty payload, still 1 after the single byte, 2 after the three bytes and 3 after the
// short frame.
TEST(SessionEncryptionTest, OpenRulesForShortAlteredAndEmptyPayloads) {
  const Key key = key_of(1);
  auto sender = SessionEncryption::shared_key(key);
  auto receiver = SessionEncryption::shared_key(key);

  // An empty payload still takes a number and an authenticator, so it is a real frame of 16 bytes
  // and not one of those that are skipped.
  auto empty = sender.seal_payload({});
  EXPECT_EQ(empty.size(), 16u);
  ASSERT_TRUE(receiver.open_payload(empty));
  EXPECT_TRUE(empty.empty());

  // 0 and 1 byte pass untouched without a sequence number.
  std::vector<std::uint8_t> one = {42};
  ASSERT_TRUE(receiver.open_payload(one));
  EXPECT_EQ(one, std::vector<std::uint8_t>{42});
  EXPECT_EQ(receiver.receive_sequence(), 1u);
  // open_payload() accepted this same byte; open_received() has to report it as not to be
  // delivered.
  auto as_received = one;
  auto dropped = receiver.open_received(as_received);
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(*dropped);

  auto next = sender.seal_payload(std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_TRUE(receiver.open_payload(next));
  EXPECT_EQ(next, (std::vector<std::uint8_t>{1, 2, 3}));

  // 2..15 bytes cannot hold an authenticator: an error that still uses a sequence number.
  std::vector<std::uint8_t> short_frame(15, 0);
  auto r = receiver.open_payload(short_frame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "decryption error");
  EXPECT_EQ(short_frame, std::vector<std::uint8_t>(15, 0));
  EXPECT_EQ(receiver.receive_sequence(), 3u);

  // One flipped bit fails, and so does everything after it (the sequence moved on).
  auto flipped = sender.seal_payload(std::vector<std::uint8_t>{9});
  auto good = sender.seal_payload(std::vector<std::uint8_t>{8});
  flipped[5] ^= 0x01;
  // Copied after the bit is flipped, to show that a failed open leaves the frame as it arrived.
  const auto flipped_copy = flipped;
  EXPECT_FALSE(receiver.open_payload(flipped));
  EXPECT_EQ(flipped, flipped_copy);
  // Sealed under 4 but tried under 5, because the short frame took a number that the sender never
  // used.
  EXPECT_FALSE(receiver.open_payload(good));
}

// Opening two frames at once gives what opening them one after the other gives: the same
// plain texts, errors and skipped short frames, and the same sequence number afterwards.
TEST(SessionEncryptionTest, TwoFramesOpenedTogetherAsOneAfterTheOther) {
  using Bytes = std::vector<std::uint8_t>;
  // kGood, kAltered and kEmptyPlain take a number on both sides and kOneByte on neither. kShort
  // takes one only on the receiving side, which leaves the receiver one ahead of the sender.
  enum Kind { kGood, kAltered, kOneByte, kEmptyPlain, kShort };
  auto make = [](SessionEncryption& sender, Kind kind, std::size_t size, std::uint8_t fill) {
    switch (kind) {
      case kGood:
        return sender.seal_payload(Bytes(size, fill));
      case kAltered: {
        auto sealed = sender.seal_payload(Bytes(size, fill));
        // Lands in the cipher text for the sizes used here: 200000 bytes seal to 200016, so byte
        // 100008 changes.
        sealed[sealed.size() / 2] ^= 0x10;
        return sealed;
      }
      case kOneByte:
        return Bytes{fill};
      case kEmptyPlain:
        return sender.seal_payload({});
      case kShort:
        return Bytes(9, fill);
    }
    return Bytes();
  };
  // In the kShort case the good second frame fails too: it was sealed under 3, but the short frame
  // has used that number and it is tried under 4. Both ways of opening must agree on that error.
  const std::pair<Kind, Kind> cases[] = {
      {kGood, kGood},    {kAltered, kGood},    {kGood, kAltered},
      {kOneByte, kGood}, {kGood, kOneByte},    {kEmptyPlain, kGood},
      {kShort, kGood},   {kAltered, kAltered}, {kOneByte, kOneByte},
  };
  const Key key = key_of(3);
  runtime::BesideHelpers helpers;
  for (const auto& [first_kind, second_kind] : cases) {
    SCOPED_TRACE(testing::Message() << first_kind << "," << second_kind);
    auto sender = SessionEncryption::shared_key(key);
    // Frames before the pair, so the numbers do not start at the beginning.
    std::vector<Bytes> before = {sender.seal_payload(Bytes{1}), sender.seal_payload(Bytes{2})};
    // The sizes and fill bytes differ between the two frames, so results returned in the wrong
    // order would be noticed.
    Bytes first = make(sender, first_kind, 200000, 0xA1);
    Bytes second = make(sender, second_kind, 70000, 0xB2);
    Bytes after = sender.seal_payload(Bytes{7, 7});

    auto one_by_one = SessionEncryption::shared_key(key);
    auto together = SessionEncryption::shared_key(key);
    // The loop variable is a copy on purpose: opening overwrites the frame, and the second
    // receiver needs the same sealed bytes.
    for (auto frame : before) ASSERT_TRUE(one_by_one.open_received_in_place(frame));
    for (auto frame : before) ASSERT_TRUE(together.open_received_in_place(frame));
    Bytes a1 = first, b1 = second, a2 = first, b2 = second;
    auto expected_first = one_by_one.open_received_in_place(a1);
    auto expected_second = one_by_one.open_received_in_place(b1);
    auto [got_first, got_second] = together.open_two_received_in_place(a2, b2, helpers);
    // Holds pointers to the two results of each frame and to the buffers they were opened in, so
    // the same checks run for the first frame and the second.
    for (auto [expected, got, expected_bytes, got_bytes] :
         {std::tuple{&expected_first, &got_first, &a1, &a2},
          std::tuple{&expected_second, &got_second, &b1, &b2}}) {
      ASSERT_EQ(expected->has_value(), got->has_value());
      if (!expected->has_value()) {
        EXPECT_EQ(expected->error().message(), got->error().message());
        continue;
      }
      ASSERT_EQ(expected->value().has_value(), got->value().has_value());
      // Both skipped the frame, so there is no plain text to compare.
      if (!expected->value()) continue;
      EXPECT_EQ(Bytes(expected->value()->begin(), expected->value()->end()),
                Bytes(got->value()->begin(), got->value()->end()));
      // The spans lie in different buffers, so their offsets are compared and not their addresses.
      EXPECT_EQ(expected->value()->data() - expected_bytes->data(),
                got->value()->data() - got_bytes->data());
    }
    // Checked for the failing cases as well, since a frame that fails still uses its number.
    EXPECT_EQ(one_by_one.receive_sequence(), together.receive_sequence());
    // The frame after the pair fares alike on both (it fails where a short frame used a number
    // the sender never sealed with).
    Bytes after_one = after, after_together = after;
    auto expected_after = one_by_one.open_received_in_place(after_one);
    auto opened = together.open_received_in_place(after_together);
    EXPECT_EQ(opened.has_value(), expected_after.has_value());
    // Holds in either case: both buffers were opened to the same text or both were left sealed.
    EXPECT_EQ(after_one, after_together);
    // After a short frame the receivers are at 5 while this frame was sealed under 4, so only the
    // other cases can expect it to open.
    if (first_kind != kShort) {
      EXPECT_TRUE(opened && *opened);
    }
  }
}

// A pair whose helper cannot be had (every helper held by other callers) is opened here, and
// says so: the receiver then knows the pair did not pay.
TEST(SessionEncryptionTest, APairWithoutAHelperIsOpenedHereAndSaysSo) {
  using Bytes = std::vector<std::uint8_t>;
  runtime::BesideHelpers helpers;
  std::mutex mutex;
  std::condition_variable changed;
  int begun = 0;
  bool release = false;
  std::vector<std::thread> holders;
  // Each holder thread hands run_beside() a callable that blocks until the release and so ties up
  // one helper. With kMaxBesideHelpers of them none is left for the pair below.
  for (int i = 0; i < runtime::kMaxBesideHelpers; ++i) {
    holders.emplace_back([&] {
      auto held = [&] {
        std::unique_lock lock(mutex);
        ++begun;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
      };
      // Waits until its helper has begun, so that the helper stays taken until the release.
      runtime::run_beside(helpers, held, [&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return begun == runtime::kMaxBesideHelpers || release; });
      });
    });
  }
  {
    // The pair must not be opened before all the helpers are blocked, or it could still get one
    // and outcome.beside would be true.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return begun == runtime::kMaxBesideHelpers; });
  }
  const Key key = key_of(4);
  auto sender = SessionEncryption::shared_key(key);
  Bytes first = sender.seal_payload(Bytes(100000, 0x11));
  Bytes second = sender.seal_payload(Bytes(90000, 0x22));
  auto receiver = SessionEncryption::shared_key(key);
  SessionEncryption::PairOutcome outcome;
  // Set to the opposite of what is expected, so that an outcome left unwritten fails the test.
  outcome.beside = true;
  auto [a, b] = receiver.open_two_received_in_place(first, second, helpers, &outcome);
  {
    // Changed under the mutex, so that no waiter can read the old value and then miss the
    // notification.
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // Joined before the checks: a failing ASSERT returns from the test at once, and destroying a
  // thread that is still joinable ends the program.
  for (auto& t : holders) t.join();
  EXPECT_FALSE(outcome.beside);
  EXPECT_GT(outcome.own.count(), 0);
  ASSERT_TRUE(a && *a);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(Bytes((*a)->begin(), (*a)->end()), Bytes(100000, 0x11));
  EXPECT_EQ(Bytes((*b)->begin(), (*b)->end()), Bytes(90000, 0x22));
}

// Pins the derivation to exact bytes. A change to the label or to the order of the fields would
// alter both ends alike, so tests that only seal and open would still pass; these digests would
// not match.
TEST(SessionEncryptionTest, DeriveSessionKeyFixedVectors) {
  const Key secret = key_of(0);
  auto k1 = derive_session_key(secret, 1, transcript());
  auto k2 = derive_session_key(secret, 2, transcript());
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(hex(*k1), "5def9d8908b65518af521632920752bf9eef74517a0ed76b4832a894e46bcca5");
  EXPECT_EQ(hex(*k2), "43bc3873fc4ac90bb3266a85ee4db2a78123614970897be033152e7c36a6a696");

  auto bad = transcript();
  bad.first_public_key.resize(31);
  auto r = derive_session_key(secret, 1, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "key exchange transcript has a public key of the wrong length");
}

TEST(SessionEncryptionTest, DirectionKeysCrossBetweenRoles) {
  // Each derivation wipes the secret it is given, so each side needs a copy of its own.
  Key secret_a = key_of(0);
  Key secret_b = key_of(0);
  auto connecting = derive_direction_keys(secret_a, true, transcript());
  auto accepting = derive_direction_keys(secret_b, false, transcript());
  ASSERT_TRUE(connecting && accepting);
  EXPECT_EQ(secret_a, Key{});  // wiped
  EXPECT_TRUE(connecting->has_direction_keys());

  auto to_server = connecting->seal_payload(std::vector<std::uint8_t>{1, 2});
  // Kept because the open below replaces the sealed bytes with the plain text.
  auto copy = to_server;
  ASSERT_TRUE(accepting->open_payload(to_server));
  EXPECT_EQ(to_server, (std::vector<std::uint8_t>{1, 2}));
  // Another connecting side receives with key 2: a payload sealed with key 1 does not open.
  Key secret_c = key_of(0);
  auto same_role = derive_direction_keys(secret_c, true, transcript());
  ASSERT_TRUE(same_role);
  // The payload was sealed under 1 and this side has opened nothing yet, so the numbers agree and
  // only the key can make it fail.
  EXPECT_FALSE(same_role->open_payload(copy));

  // The two directions count separately: the accepting side has already opened a frame, yet its
  // first seal uses 1, which is what the connecting side tries first.
  auto to_client = accepting->seal_payload(std::vector<std::uint8_t>{3});
  ASSERT_TRUE(connecting->open_payload(to_client));
  EXPECT_EQ(to_client, std::vector<std::uint8_t>{3});
}

// The first key each side seals with, observed through what it seals: under the same sequence
// number two sides produce the same bytes only with the same send key.
std::vector<std::uint8_t> first_sealed(SessionEncryption& encryption) {
  return encryption.seal_payload(std::vector<std::uint8_t>{'k', 'e', 'y'});
}
// shared_key() stores its argument as the send key, so a new object seals under number 1 just like
// a side that has sent nothing yet.
std::vector<std::uint8_t> first_sealed_with(const Key& key) {
  auto encryption = SessionEncryption::shared_key(key);
  return first_sealed(encryption);
}

TEST(SessionEncryptionTest, DirectionKeysAreTheTwoDerivationsOrderedByRole) {
  const Key secret = key_of(3);
  auto k1 = derive_session_key(secret, 1, transcript());
  auto k2 = derive_session_key(secret, 2, transcript());
  ASSERT_TRUE(k1 && k2);
  EXPECT_NE(*k1, *k2);
  // Separate copies, because the derivation wipes them while `secret` stays in use.
  Key connecting_secret = secret, accepting_secret = secret;
  auto connecting = derive_direction_keys(connecting_secret, true, transcript());
  auto accepting = derive_direction_keys(accepting_secret, false, transcript());
  ASSERT_TRUE(connecting && accepting);
  // The connecting side sends with K1 and the accepting side with K2.
  EXPECT_EQ(first_sealed(*connecting), first_sealed_with(*k1));
  EXPECT_EQ(first_sealed(*accepting), first_sealed_with(*k2));
}

TEST(SessionEncryptionTest, EveryTranscriptByteChangesBothKeys) {
  const Key secret = key_of(9);
  const auto base1 = derive_session_key(secret, 1, transcript());
  const auto base2 = derive_session_key(secret, 2, transcript());
  ASSERT_TRUE(base1 && base2);
  std::vector<std::pair<std::string, KeyTranscript>> changed;
  // One bit in each of the four bytes of a version, from byte 0 for 1 to byte 3 for 0x1000000, so
  // a version hashed only in part would be caught.
  for (std::uint32_t bit : {1u, 0x100u, 0x10000u, 0x1000000u}) {
    auto offered = transcript();
    offered.announced_version ^= bit;
    changed.emplace_back("offered version ^ " + std::to_string(bit), offered);
    auto chosen = transcript();
    chosen.version ^= bit;
    changed.emplace_back("chosen version ^ " + std::to_string(bit), chosen);
  }
  for (std::size_t i = 0; i < 32; ++i) {
    auto first = transcript();
    first.first_public_key[i] ^= 0x80;
    changed.emplace_back("first public key byte " + std::to_string(i), first);
    auto second = transcript();
    second.second_public_key[i] ^= 0x01;
    changed.emplace_back("second public key byte " + std::to_string(i), second);
  }
  // 8 changed versions and 64 changed key bytes make 72 transcripts, each compared with the
  // unchanged one for both direction bytes.
  for (const auto& [what, other] : changed) {
    SCOPED_TRACE(what);
    const auto k1 = derive_session_key(secret, 1, other);
    const auto k2 = derive_session_key(secret, 2, other);
    ASSERT_TRUE(k1 && k2);
    EXPECT_NE(*k1, *base1);
    EXPECT_NE(*k2, *base2);
  }
}

TEST(SessionEncryptionTest, DirectionKeysWipeTheSecretWhenTheyFail) {
  // The wrong length is in the first key, then in the second, then in both. The role follows from
  // the first length: 31 gives the accepting side, 32 and 0 the connecting side.
  for (auto [first, second] : {std::pair<std::size_t, std::size_t>{31, 32}, {32, 33}, {0, 0}}) {
    auto bad = transcript();
    bad.first_public_key.resize(first);
    bad.second_public_key.resize(second);
    Key secret = key_of(5);
    auto result = derive_direction_keys(secret, first % 2 == 0, bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "key exchange transcript has a public key of the wrong length");
    // The length check already fails in the first derivation, so this covers the wipe on that
    // early return.
    EXPECT_EQ(secret, Key{});
  }
}

TEST(SessionEncryptionTest, OpenKeyBoxLengths) {
  std::uint8_t peer_pk[32], peer_sk[32], our_pk[32], our_sk[32];
  // sodium_init() returns 1 when the library is already set up, for instance by an earlier test,
  // so only a negative value is a failure.
  ASSERT_EQ(sodium_init() >= 0, true);
  crypto_box_keypair(peer_pk, peer_sk);
  crypto_box_keypair(our_pk, our_sk);
  const std::uint8_t nonce[24] = {};
  // Plays the peer, sealing to our public key with the peer's secret key; open_key_box() takes the
  // other half of each pair and arrives at the same shared key.
  auto box_of = [&](std::size_t plain_len) {
    std::vector<std::uint8_t> plain(plain_len, 0x5A);
    std::vector<std::uint8_t> sealed(plain_len + 16);
    EXPECT_EQ(crypto_box_easy(sealed.data(), plain.data(), plain.size(), nonce, our_pk, peer_sk),
              0);
    return sealed;
  };
  auto ok = open_key_box(box_of(32), peer_pk, our_sk);
  ASSERT_TRUE(ok);
  Key expected;
  expected.fill(0x5A);
  EXPECT_EQ(*ok, expected);
  // These boxes open correctly and are refused only for the size of what they hold, hence a
  // different message from the two cases below.
  for (std::size_t len : {31, 33}) {
    auto r = open_key_box(box_of(len), peer_pk, our_sk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Handshake failed: invalid secret key length from peer");
  }
  // One byte less than an authenticator, so it is refused before any decryption.
  auto too_short = open_key_box(std::vector<std::uint8_t>(15, 0), peer_pk, our_sk);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().message(), "Handshake failed: box decryption failure");
  // The box is well formed, but naming our own public key as the sender's gives another shared
  // key, so the authenticator does not match.
  auto wrong_key = open_key_box(box_of(32), our_pk, our_sk);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().message(), "Handshake failed: box decryption failure");
}

}  // namespace
}  // namespace vqz_common::transport
