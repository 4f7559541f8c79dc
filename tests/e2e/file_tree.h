#pragma once

// Trees of files for the end-to-end tests of file transfer: files written with a given
// modification time, contents that do not compress, and a tree's record (SHA-256 and
// modification time of every regular file) to compare two trees by.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace file_tree {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& data, std::int64_t mtime) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

inline std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// `size` bytes in which no 128 KiB block compresses and no two blocks are alike, made at memory
// speed: each 8-byte word is the splitmix64 mix of its index and `seed`.
inline void write_pattern_file(const fs::path& path, std::uint64_t size, std::uint64_t seed,
                               std::int64_t mtime) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> words(1 << 17);
  std::uint64_t index = seed << 40;
  for (std::uint64_t left = size; left > 0;) {
    for (auto& word : words) {
      std::uint64_t z = (index++) * 0x9e3779b97f4a7c15ull;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      word = z ^ (z >> 31);
    }
    const auto n = std::min<std::uint64_t>(left, words.size() * 8);
    out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  out.close();
  ASSERT_TRUE(out) << path;
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// SHA-256 of the file, in hex.
inline std::string sha256(const fs::path& path) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                              static_cast<unsigned long long>(in.gcount()));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) out += {hex[c >> 4], hex[c & 15]};
  return out;
}

inline std::int64_t mtime_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

// Every regular file below `root` (names as bytes): SHA-256 and modification time.
inline std::map<std::string, std::pair<std::string, std::int64_t>> tree_of(const fs::path& root) {
  std::map<std::string, std::pair<std::string, std::int64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && !e.is_symlink()) {
      out[fs::relative(e.path(), root).string()] = {sha256(e.path()), mtime_of(e.path())};
    }
  }
  return out;
}

}  // namespace file_tree
