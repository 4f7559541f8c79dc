// One frame a peer sends while file jobs run: a download, a printer download, an upload and a
// recursive deletion wait for answers. Whatever the frame holds, the answer handling goes on, and
// no job or deletion keeps a file list with a name that could leave its folder.
//
// Input: one byte of switches (bit 0: the peer runs Windows, bit 1: the peer is "1.4.2"), then
// the bytes of one Message, as large as a peer may send. The ids of file answers are folded onto
// the waiting jobs (id % 5) so that every job is reached.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "libs/base/fs/file_name.h"
#include "libs/base/proto/message_codec.h"
#include "src/client/file_answers.h"
#include "src/client/window_data_fixture.h"

namespace {

namespace client = libquorvane::client;
using D = client::SessionData;

std::int32_t fold(std::int32_t id) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(id) % 5);
}

void fold_ids(vqz::Message& message) {
  if (message.has_file_response()) {
    auto& r = message.mut_file_response();
    switch (r.union_case()) {
      case vqz::FileResponse::UnionCase::kDir:
        r.mut_dir().id = fold(r.dir().id);
        break;
      case vqz::FileResponse::UnionCase::kBlock:
        r.mut_block().id = fold(r.block().id);
        break;
      case vqz::FileResponse::UnionCase::kError:
        r.mut_error().id = fold(r.error().id);
        break;
      case vqz::FileResponse::UnionCase::kDone:
        r.mut_done().id = fold(r.done().id);
        break;
      case vqz::FileResponse::UnionCase::kDigest:
        r.mut_digest().id = fold(r.digest().id);
        break;
      default:
        break;
    }
  } else if (message.has_file_action() && message.file_action().has_send_confirm()) {
    auto& c = message.mut_file_action().mut_send_confirm();
    c.id = fold(c.id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  const bool windows = bytes[0] & 1;
  auto parsed = base::proto::parse_message_from_bytes(std::span(bytes + 1, size - 1));
  if (!parsed) return 0;
  vqz::Message message = std::move(*parsed);
  fold_ids(message);

  client::testing::WindowRig rig;
  rig.set_peer((bytes[0] & 2) ? "1.4.2" : "1.4.1", windows ? "Windows" : "Linux");
  vqz::FileEntry file;
  file.name = "a";
  file.size = 5;
  rig.engine->set_read_files({file, file});
  rig.handle(D::SendFiles{"/r/down", "/l/down", 0, 1, 0, false, true});
  rig.handle(D::SendFiles{"/r/print", "", 1, 2, 0, false, true});
  rig.handle(D::SendFiles{"/l/up", "/r/up", 0, 3, 0, false, false});
  rig.handle(D::RemoveDirAll{"/r/del", 4, true, false});
  // Every second answer of a job is one the job refuses.
  if (bytes[0] & 4) {
    libquorvane::client::interfaces::FakeJobAnswers answers;
    answers.write_block = base::make_error("write failed");
    answers.finish_file = base::make_error("finish failed");
    answers.download_digest.kind = libquorvane::client::interfaces::DigestDecision::Kind::kError;
    answers.download_digest.error = "digest refused";
    rig.engine->set_answers(answers);
  }

  bool go_on = true;
  if (message.has_file_response()) {
    go_on = rig.run(client::handle_file_response(*rig.loop, rig.jobs(),
                                                 std::move(message.mut_file_response()), rig.peer));
  } else if (message.has_file_action()) {
    go_on = rig.run(client::handle_file_action(*rig.loop, rig.jobs(),
                                               std::move(message.mut_file_action()), rig.peer));
  }
  if (!go_on) std::abort();

  for (const auto& job : rig.jobs().write_jobs) {
    if (!base::fs::check_remote_listing_names(job->files, windows)) std::abort();
    for (const auto& entry : job->files) {
      if (!base::fs::validate_file_name(entry.name)) std::abort();
    }
  }
  for (const auto& [id, deletion] : rig.jobs().delete_jobs) {
    if (!base::fs::check_remote_listing_names(deletion.entries, windows)) std::abort();
  }
  return 0;
}
