#include "tools/headless-client/file_requests.h"

#include <string>
#include <utility>

#include "src/client/session_data.h"

namespace headless {

namespace client = libquorvane::client;

bool send_file_request(const client::Session& session, const nlohmann::json& item) {
  const std::string type = item.value("type", "");
  const std::int32_t id = item.value("id", 0);
  const bool is_remote = item.value("is_remote", false);
  if (type == "send_files" || type == "add_job") {
    const std::string path = item.value("path", "");
    const std::string to = item.value("to", "");
    const std::int32_t file_type = item.value("file_type", 0);
    const std::int32_t file_num = item.value("file_num", 0);
    const bool include_hidden = item.value("include_hidden", false);
    if (type == "send_files") {
      session.send_data(client::SessionData::SendFiles{path, to, file_type, id, file_num,
                                                       include_hidden, is_remote});
    } else {
      session.send_data(client::SessionData::AddJob{path, to, file_type, id, file_num,
                                                    include_hidden, is_remote});
    }
    return true;
  }
  if (type == "resume_job") {
    session.send_data(client::SessionData::ResumeJob{id, is_remote});
    return true;
  }
  if (type == "cancel_job") {
    session.send_data(client::SessionData::CancelJob{id});
    return true;
  }
  if (type == "set_write_override") {
    session.send_data(client::SessionData::SetWriteOverride{
        id, item.value("file_num", 0), item.value("need_override", false),
        item.value("remember", false), item.value("is_upload", false)});
    return true;
  }
  return false;
}

}  // namespace headless
