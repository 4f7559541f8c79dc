#pragma once

// What a session window queues for its session loop: one item per request of the page that needs
// the peer or the session's file jobs. The loop takes the items one at a time, in the order they
// were queued (io_loop_handle_data).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "proto/message.pb.h"

namespace libquorvane::client {

struct SessionData {
  // Ends the loop; unless the peer has already given its close reason, an empty one goes first.
  struct Close {};
  struct InsecureAbort {};
  struct Login {
    std::string os_username;
    std::string os_password;
    std::string password;
    bool remember = false;
  };
  // A protocol message for the peer; moved into the send, never copied.
  struct Message {
    vqz::Message message;
  };
  // The local clipboard as read after login, with the clipboard generation read before it.
  struct InitialClipboard {
    std::optional<vqz::Message> message;
    std::uint64_t generation = 0;
  };
  // `file_type`: 0 generic, 1 printer (the transfer request's file type).
  struct SendFiles {
    std::string path;
    std::string to;
    std::int32_t file_type = 0;
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool include_hidden = false;
    bool is_remote = false;
  };
  struct RemoveDirAll {
    std::string path;
    std::int32_t id = 0;
    bool is_remote = false;
    bool include_hidden = false;
  };
  struct ConfirmDeleteFiles {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
  };
  struct SetNoConfirm {
    std::int32_t id = 0;
  };
  struct RemoveDir {
    std::int32_t id = 0;
    std::string path;
  };
  struct RemoveFile {
    std::string path;
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool is_remote = false;
  };
  struct CreateDir {
    std::string path;
    std::int32_t id = 0;
    bool is_remote = false;
  };
  struct CancelJob {
    std::int32_t id = 0;
  };
  struct RemovePortForward {
    std::int32_t port = 0;
  };
  struct AddPortForward {
    std::string remote_host;
    std::int32_t local_port = 0;
    std::int32_t remote_port = 0;
  };
  struct NewRdp {};
  struct SetWriteOverride {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool need_override = false;
    bool remember = false;
    bool is_upload = false;
  };
  // A job registered paused; the same fields as SendFiles.
  struct AddJob {
    std::string path;
    std::string to;
    std::int32_t file_type = 0;
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool include_hidden = false;
    bool is_remote = false;
  };
  struct ResumeJob {
    std::int32_t id = 0;
    bool is_remote = false;
  };
  struct RecordScreen {
    bool start = false;
  };
  struct ElevateDirect {};
  struct ElevateWithLogon {
    std::string username;
    std::string password;
  };
  struct RequestVoiceCall {};
  struct CloseVoiceCall {};
  struct InsecureContinue {};
  // No display: every display's decoder.
  struct ResetDecoder {
    std::optional<std::size_t> display;
  };
  struct RenameFile {
    std::int32_t id = 0;
    std::string path;
    std::string new_name;
    bool is_remote = false;
  };
  struct TakeScreenshot {
    std::int32_t display = 0;
    std::string sid;
  };

  using Item =
      std::variant<Close, InsecureAbort, Login, Message, InitialClipboard, SendFiles, RemoveDirAll,
                   ConfirmDeleteFiles, SetNoConfirm, RemoveDir, RemoveFile, CreateDir, CancelJob,
                   RemovePortForward, AddPortForward, NewRdp, SetWriteOverride, AddJob, ResumeJob,
                   RecordScreen, ElevateDirect, ElevateWithLogon, RequestVoiceCall, CloseVoiceCall,
                   InsecureContinue, ResetDecoder, RenameFile, TakeScreenshot>;

  SessionData() = default;
  template <class T>
  requires std::is_constructible_v<Item, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, SessionData>)SessionData(T&& value)
      : item(std::forward<T>(value)) {}  // NOLINT: implicit by design

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(item);
  }

  Item item;
};

}  // namespace libquorvane::client
