/*
 * Downloads an offered package into a new file and accepts it only if its size and SHA-256 match
 * the signed announcement. The response is streamed: a head callback opens the file, then a piece
 * callback counts, hashes and writes each chunk and reports the percentage through the shared
 * UpdateState. After the last piece the file is flushed and closed before count and digest are
 * compared. The caller supplies the target path, for which make_update_temp_dir can provide a
 * fresh folder.
 */
#include "src/internal_relay/update_download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "libs/vqz_common/runtime/block_on.h"

namespace libquorvane::internal_relay {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTooLarge = "Die heruntergeladene Datei ist größer als angekündigt.";
constexpr std::string_view kDamaged =
    "Die heruntergeladene Datei ist unvollständig oder beschädigt. Bitte versuchen Sie es später "
    "erneut.";

std::string errno_text(int error) { return std::strerror(error); }

// Owns the descriptor of the file being written.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  // Covers the early returns; after an explicit close() it does nothing, because the descriptor is
  // then -1.
  ~Descriptor() { close(); }
  int get() const { return fd_; }
  // The close's error, if any.
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    // Cleared even when the close failed, since on Linux the descriptor is gone either way and a
    // second close could hit a number already reused.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// A write may take fewer bytes than asked, so the loop drops what was taken and goes on with the
// rest. A call interrupted by a signal is simply repeated.
base::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::make_error(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string hex_digest(const unsigned char (&digest)[crypto_hash_sha256_BYTES]) {
  std::string out;
  out.reserve(2 * sizeof digest);
  // Two lower-case digits per byte, so 10 becomes "0a"; the announced digest is kept in lower case
  // too and the two can be compared as text.
  for (unsigned char byte : digest) out += fmt::format("{:02x}", byte);
  return out;
}

}  // namespace

void set_update_status(UpdateState& state, std::string text) {
  // Text and counter change under one lock, so a reader holding the mutex sees a matching pair.
  std::lock_guard lock(state.mutex);
  state.status = std::move(text);
  ++state.status_writes;
}

base::Result<fs::path> make_update_temp_dir(const UpdatePaths& paths) {
  fs::path root = paths.temp_root;
  if (root.empty()) {
    std::error_code ec;
    root = fs::temp_directory_path(ec);
    if (ec) return base::make_error(ec.message());
  }
  std::string pattern = (root / fmt::format("pelvantor-update-{}-XXXXXX", ::getpid())).string();
  // mkdtemp replaces the six X in place, which is why they end the pattern and why the pattern
  // itself is returned as the path. The new folder is accessible to its owner alone.
  if (::mkdtemp(pattern.data()) == nullptr) return base::make_error(errno_text(errno));
  return fs::path(pattern);
}

base::Result<void> download_update_file(const UpdateInfo& info, const fs::path& target,
                                        UpdateState& state, const UpdateDeps& deps) {
  auto client = strict_https_client(info.url, deps);
  if (!client) return std::unexpected(client.error());
  common::HttpRequest get;
  get.method = "GET";
  get.url = info.url;
  get.timeout = deps.download_timeout;
  auto request = add_no_cache_header(std::move(get));
  if (!request) return std::unexpected(request.error());
  if (sodium_init() < 0) return base::make_error("libsodium could not be initialised");

  std::optional<Descriptor> file;
  crypto_hash_sha256_state hash;
  crypto_hash_sha256_init(&hash);
  std::uint64_t count = 0;
  std::optional<std::uint64_t> shown_percent;

  // The text of a rule of ours that stopped the body, as opposed to the connection ending it.
  std::optional<std::string> stopped;
  // Keeps a copy of the text before handing the error to the client; the copy later tells a stop
  // by these callbacks from a broken connection.
  auto stop = [&](std::string text) -> base::Result<void> {
    stopped = text;
    return base::make_error(std::move(text));
  };
  common::HttpBodySink sink;
  // The file is made only once the server has answered with a package.
  sink.head = [&](const common::HttpHead& head) -> base::Result<void> {
    if (head.status >= 400 && head.status <= 599) {
      return stop(fmt::format("HTTP status {} {} for {}", head.status, head.reason, info.url));
    }
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      return stop(fmt::format("Im Ordner „{}“ darf keine Datei angelegt werden. Ursache: {}",
                              target.parent_path().string(), errno_text(errno)));
    }
    file.emplace(fd);
    return {};
  };
  sink.piece = [&](std::string_view piece) -> base::Result<void> {
    count += piece.size();
    // Checked before hashing and writing, so the file never grows beyond the announced size,
    // however much the server sends.
    if (count > info.size) return stop(std::string(kTooLarge));
    crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(piece.data()),
                              piece.size());
    if (auto written = write_all(file->get(), piece); !written) {
      return stop(written.error().message());
    }
    // count <= size here; only a size above 2^57 needs the division first.
    const std::uint64_t percent =
        info.size > UINT64_MAX / 100 ? count / (info.size / 100) : count * 100 / info.size;
    // An empty optional differs from every number, so 0 % is shown too. With 1000 bytes in pieces
    // of 5, the status is written at 5 bytes (0 %), then at 10 (1 %), not for each piece.
    if (percent != shown_percent) {
      shown_percent = percent;
      set_update_status(state, fmt::format("Das Update wird geladen … {} %", percent));
    }
    return {};
  };
  auto answer = vqz_common::runtime::block_on((*client)->send_streaming(std::move(*request), sink));
  // Two layers of result: the outer one is the failure of block_on, the inner one that of the HTTP
  // exchange.
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) {
    // A body the server cut short is a package with fewer bytes than announced.
    if (!stopped && answer->error().stage == common::HttpErrorStage::kBody) {
      return base::make_error(std::string(kDamaged));
    }
    return base::make_error(answer->error().message);
  }
  if (!file) return base::make_error(std::string(kDamaged));
  // The kernel may report a failed write as late as the flush or the close, so both are checked
  // before the file counts as complete.
  if (::fsync(file->get()) != 0) return base::make_error(errno_text(errno));
  if (const int closed = file->close(); closed != 0) return base::make_error(errno_text(closed));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&hash, digest);
  if (count != info.size || hex_digest(digest) != info.sha256) {
    return base::make_error(std::string(kDamaged));
  }
  return {};
}

}  // namespace libquorvane::internal_relay
