#pragma once

// The file-transfer page's requests that a script on standard input asks the headless client to
// make (the fields of the window's file-job items):
//   {"type":"send_files","id":1,"path":"...","to":"...","is_remote":true}
//        a download of the peer's `path` into the local `to` (`is_remote`), else an upload of the
//        local `path` to the peer's `to`; also "file_type", "file_num", "include_hidden"
//   {"type":"add_job",...}                 the same fields: a job registered paused, as one
//                                          restored from an earlier session
//   {"type":"resume_job","id":1,"is_remote":true}
//   {"type":"cancel_job","id":1}
//   {"type":"set_write_override","id":1,"file_num":0,"need_override":true,"remember":false,
//    "is_upload":false}                    the answer to an "overrideFileConfirm" call
// The jobs' reports come back as the page calls the client prints.

#include <nlohmann/json.hpp>

#include "src/client/session.h"

namespace headless {

// False for a type that is none of these, and for a request with a member of another type than
// it takes (nothing is sent then).
bool send_file_request(const libquorvane::client::Session& session, const nlohmann::json& item);

// The page's answer to "addJob" (id, remote, to, file_num, show_hidden, is_remote, auto_start): the
// saved job is registered paused (its local path as the source of an upload, as the target of a
// download) and, with auto_start, continued. False for arguments of another shape.
bool add_restored_job(const libquorvane::client::Session& session, const nlohmann::json& args);

}  // namespace headless
