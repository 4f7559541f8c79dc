// A peer's side of a file transfer into a receiving job: the input is read as a resume record,
// then as a sequence of operations (entry names, confirmations, digests, blocks, links planted in
// the folder), for a download and for an upload. Nothing may crash, and nothing outside the
// destination folder may change: a canary tree beside it is compared after every input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fuzz/private_home_fuzz.h"
#include "libs/base/fs/download/block_writer.h"
#include "libs/base/fs/download/confirm.h"
#include "libs/base/fs/download/digest_check.h"
#include "libs/base/fs/download/resume_record.h"

namespace {

namespace stdfs = std::filesystem;
using namespace base::fs;
using namespace base::fs::download;

// Cursor over the input that never runs past its end: byte() gives 0 once the data is used up and
// bytes() returns only what is left, so an operation cut short still completes. With 2 bytes left,
// bytes(5) returns those 2.
struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool done() const { return at >= size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  std::string bytes(std::size_t n) {
    n = std::min(n, size - std::min(at, size));
    std::string out(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return out;
  }
};

// Created once per process and kept for all later inputs. The canary tree and the destination "dl"
// are siblings here, so a write that climbs one level out of "dl" lands where the checks look.
const std::string& root() {
  static const std::string path = [] {
    const std::string made = fuzz_support::private_folder("fuzz-download-");
    if (made.empty()) std::abort();
    stdfs::create_directories(made + "/canary/sub");
    std::ofstream(made + "/canary/x") << "canary";
    std::ofstream(made + "/canary/sub/y") << "canary";
    return made;
  }();
  return path;
}

// Maps each path below dir to its content, so an added, removed, retargeted or rewritten entry
// makes two snapshots differ. Directories count as "<other>"; modes and times are not compared.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    std::string content = "<other>";
    // Links are tested first because is_regular_file() follows them: a link to a file would
    // otherwise be recorded as that file's content.
    if (e.is_symlink()) {
      content = "<link>" + stdfs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), {});
    }
    tree[e.path().string()] = content;
  }
  return tree;
}

// Unpacking function handed to download_job_run. It keeps the first byte of each pair, so "aabb"
// becomes "ab", and fails on an odd length, which lets the input choose success or failure.
base::Result<std::vector<std::uint8_t>> undouble(std::span<const std::uint8_t> data) {
  if (data.size() % 2 != 0) return base::make_error("bad data");
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < data.size(); i += 2) out.push_back(data[i]);
  return out;
}

// Each turn takes at least one byte, so the loop ends with the input. Results of the job calls are
// dropped because a refusal is a valid outcome; the caller judges only what is left on disk.
void run(Reader in, bool is_download) {
  const std::string dest = root() + "/dl";
  auto job = transfer_job_new_write(1, TransferJobType::Generic, "/r", LocalPath{dest}, 0, false,
                                    is_download, true);
  job.is_resume = true;
  while (!in.done()) {
    switch (in.byte() % 6) {
      case 0: {  // entry name
        vqz::FileEntry entry;
        // The name is taken raw, up to 23 bytes, and may hold slashes, ".." or zero bytes.
        entry.name = in.bytes(in.byte() % 24);
        if (job.files.size() < 8) job.files.push_back(entry);
        break;
      }
      case 1: {  // confirmation
        vqz::FileTransferSendConfirmRequest answer;
        answer.id = 1;
        // The signed remainder gives -9 to 9, while the job holds at most 8 entries, so negative
        // and too large indexes occur: byte 0xFF gives -1.
        answer.file_num = static_cast<std::int8_t>(in.byte()) % 10;
        const std::uint8_t kind = in.byte();
        // A remainder of 2 leaves the answer with neither skip nor offset. Kind 9 sets skip to
        // true; kind 10 with a next byte of 3 sets the offset to 3 << 8 = 768.
        if (kind % 3 == 0) answer.set_skip(kind & 8);
        if (kind % 3 == 1) answer.set_offset_blk(in.byte() << (kind & 8 ? 8 : 0));
        (void)transfer_job_confirm(job, answer);
        break;
      }
      case 2: {  // digest
        vqz::FileTransferDigest digest;
        digest.id = 1;
        digest.file_num = static_cast<std::int8_t>(in.byte()) % 10;
        digest.file_size = in.byte();
        digest.last_modified = in.byte();
        // The job's own digest fields are set to the same values before the check, so the two
        // agree at the call.
        job.digest_size = digest.file_size;
        job.digest_modified = digest.last_modified;
        (void)download_check_digest(job, true, digest);
        break;
      }
      case 3: {  // block
        vqz::FileTransferBlock block;
        // The job has id 1, so the byte 0xFF makes a block addressed to another job.
        block.id = in.byte() == 0xff ? 2 : 1;
        block.file_num = static_cast<std::int8_t>(in.byte()) % 10;
        block.compressed = in.byte() & 1;
        const std::size_t length = in.byte() | (in.byte() << 8);
        const std::string data = in.bytes(length);
        block.data = base::proto::Bytes(std::vector<std::uint8_t>(data.begin(), data.end()));
        (void)download_job_run(job, std::move(block), undouble);
        break;
      }
      case 4: {  // a link planted in the folder, pointing outside
        const std::string name = in.bytes(in.byte() % 16);
        // The last target does not exist: a write that followed that link would create it, and the
        // snapshot would show a new entry.
        const char* targets[] = {"/canary/x", "/canary/sub", "/canary", "/canary/missing"};
        // The harness plants only inside the folder (one level, no "..").
        if (name.find_first_of(std::string("/\0", 2)) == std::string::npos && !name.empty() &&
            name != "." && name != "..") {
          // The destination may not exist yet, and a link cannot be made in a missing folder.
          std::error_code ignored;
          stdfs::create_directories(dest, ignored);
          ::symlink((root() + targets[in.byte() % 4]).c_str(), (dest + "/" + name).c_str());
        }
        break;
      }
      case 5:
        (void)finish_current_file(job);
        break;
    }
  }
  (void)finish_current_file(job);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)parse_resume_record(std::span(data, size));
  // Taken once, before the first job runs, so every later input is compared with the untouched
  // tree.
  static const auto canary = snapshot(root() + "/canary");
  for (const bool is_download : {true, false}) {
    run(Reader{data, size}, is_download);
    if (snapshot(root() + "/canary") != canary) std::abort();
    for (const auto& e : stdfs::directory_iterator(root())) {
      const auto name = e.path().filename().string();
      // An empty entry name stands for the destination itself: its companions sit beside it.
      if (name != "canary" && name != "dl" && name != "dl.download" && name != "dl.digest") {
        std::abort();
      }
    }
    std::error_code ignored;
    // Both directions and the next input must start with no leftovers. remove_all deletes a
    // planted link itself, not its target, so the canary survives the cleanup.
    for (const char* left : {"/dl", "/dl.download", "/dl.digest"}) {
      stdfs::remove_all(root() + left, ignored);
    }
  }
  return 0;
}
