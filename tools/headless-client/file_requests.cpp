#include "tools/headless-client/file_requests.h"

#include <string>
#include <utility>

#include "src/client/session_data.h"
#include "tools/headless-client/script_members.h"

namespace headless {

namespace client = libquorvane::client;

bool send_file_request(const client::Session& session, const nlohmann::json& item) {
  const std::string type = member<std::string>(item, "type", {}).value_or("");
  if (type == "send_files" || type == "add_job") {
    const auto id = member<std::int32_t>(item, "id", 0);
    const auto is_remote = member(item, "is_remote", false);
    const auto path = member<std::string>(item, "path", {});
    const auto to = member<std::string>(item, "to", {});
    const auto file_type = member<std::int32_t>(item, "file_type", 0);
    const auto file_num = member<std::int32_t>(item, "file_num", 0);
    const auto include_hidden = member(item, "include_hidden", false);
    if (!id || !is_remote || !path || !to || !file_type || !file_num || !include_hidden)
      return false;
    if (type == "send_files") {
      session.send_data(client::SessionData::SendFiles{*path, *to, *file_type, *id, *file_num,
                                                       *include_hidden, *is_remote});
    } else {
      session.send_data(client::SessionData::AddJob{*path, *to, *file_type, *id, *file_num,
                                                    *include_hidden, *is_remote});
    }
    return true;
  }
  if (type == "resume_job") {
    const auto id = member<std::int32_t>(item, "id", 0);
    const auto is_remote = member(item, "is_remote", false);
    if (!id || !is_remote) return false;
    session.send_data(client::SessionData::ResumeJob{*id, *is_remote});
    return true;
  }
  if (type == "cancel_job") {
    const auto id = member<std::int32_t>(item, "id", 0);
    if (!id) return false;
    session.send_data(client::SessionData::CancelJob{*id});
    return true;
  }
  if (type == "set_write_override") {
    const auto id = member<std::int32_t>(item, "id", 0);
    const auto file_num = member<std::int32_t>(item, "file_num", 0);
    const auto need_override = member(item, "need_override", false);
    const auto remember = member(item, "remember", false);
    const auto is_upload = member(item, "is_upload", false);
    if (!id || !file_num || !need_override || !remember || !is_upload) return false;
    session.send_data(client::SessionData::SetWriteOverride{*id, *file_num, *need_override,
                                                            *remember, *is_upload});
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
