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

bool add_restored_job(const client::Session& session, const nlohmann::json& args) {
  if (!args.is_array() || args.size() != 7 || !args[0].is_number_integer() ||
      !args[1].is_string() || !args[2].is_string() || !args[3].is_number_integer() ||
      !args[4].is_boolean() || !args[5].is_boolean() || !args[6].is_boolean()) {
    return false;
  }
  const std::int32_t id = args[0].get<std::int32_t>();
  const std::string remote = args[1].get<std::string>();
  const std::string local = args[2].get<std::string>();
  const bool is_remote = args[5].get<bool>();
  // A download goes from the peer's path to the local one, an upload the other way.
  session.send_data(
      client::SessionData::AddJob{is_remote ? remote : local, is_remote ? local : remote, 0, id,
                                  args[3].get<std::int32_t>(), args[4].get<bool>(), is_remote});
  if (args[6].get<bool>()) session.send_data(client::SessionData::ResumeJob{id, is_remote});
  return true;
}

}  // namespace headless
