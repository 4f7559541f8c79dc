#pragma once

// File-system requests that a session hands to the connection manager over its IPC link.
// Declared once, in order; the codec derives the JSON form, the readers and the text form.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/ipc/data/ipc_value_types.h"

namespace libquorvane::ipc {

// (name relative to the job's path, size) of each file a write job will receive.
using FsFileList = std::vector<std::pair<std::string, std::uint64_t>>;

// clang-format off
#define PV_FS_DIR_FIELDS(X) X(std::string, dir, 0) X(bool, include_hidden, 0)
#define PV_FS_REMOVE_DIR_FIELDS(X) \
  X(std::string, path, 0) X(std::int32_t, id, 0) X(bool, recursive, 0)
#define PV_FS_REMOVE_FILE_FIELDS(X) \
  X(std::string, path, 0) X(std::int32_t, id, 0) X(std::int32_t, file_num, 0)
#define PV_FS_CREATE_DIR_FIELDS(X) X(std::string, path, 0) X(std::int32_t, id, 0)
#define PV_FS_NEW_WRITE_FIELDS(X)                                                           \
  X(std::string, path, 0) X(std::int32_t, id, 0) X(std::int32_t, file_num, 0)               \
  X(::libquorvane::ipc::FsFileList, files, 0) X(bool, overwrite_detection, 0)              \
  X(std::uint64_t, total_size, 0) X(std::int32_t, conn_id, 0)
#define PV_FS_ID_FIELDS(X) X(std::int32_t, id, 0)
// The block's bytes travel in the raw frame after the request; `data` is sent empty.
#define PV_FS_WRITE_BLOCK_FIELDS(X)                                                      \
  X(std::int32_t, id, 0) X(std::int32_t, file_num, 0) X(::libquorvane::ipc::ByteBuffer, data, 0) \
  X(bool, compressed, 0)
#define PV_FS_ID_FILE_FIELDS(X) X(std::int32_t, id, 0) X(std::int32_t, file_num, 0)
#define PV_FS_WRITE_ERROR_FIELDS(X) \
  X(std::int32_t, id, 0) X(std::int32_t, file_num, 0) X(std::string, err, 0)
#define PV_FS_WRITE_OFFSET_FIELDS(X) \
  X(std::int32_t, id, 0) X(std::int32_t, file_num, 0) X(std::uint32_t, offset_blk, 0)
#define PV_FS_CHECK_DIGEST_FIELDS(X)                                                     \
  X(std::int32_t, id, 0) X(std::int32_t, file_num, 0) X(std::uint64_t, file_size, 0)      \
  X(std::uint64_t, last_modified, 0) X(bool, is_upload, 0) X(bool, is_resume, 0)
#define PV_FS_RENAME_FIELDS(X) \
  X(std::int32_t, id, 0) X(std::string, path, 0) X(std::string, new_name, 0)
#define PV_FS_READ_FILE_FIELDS(X)                                                      \
  X(std::string, path, 0) X(std::int32_t, id, 0) X(std::int32_t, file_num, 0)           \
  X(bool, include_hidden, 0) X(std::int32_t, conn_id, 0) X(bool, overwrite_detection, 0)
#define PV_FS_CANCEL_READ_FIELDS(X) X(std::int32_t, id, 0) X(std::int32_t, conn_id, 0)
#define PV_FS_SEND_CONFIRM_FOR_READ_FIELDS(X)                                        \
  X(std::int32_t, id, 0) X(std::int32_t, file_num, 0) X(bool, skip, 0)                \
  X(std::uint32_t, offset_blk, 0) X(std::int32_t, conn_id, 0)
#define PV_FS_READ_ALL_FILES_FIELDS(X)                                                \
  X(std::string, path, 0) X(std::int32_t, id, 0) X(bool, include_hidden, 0)           \
  X(std::int32_t, conn_id, 0)

#define PV_FS(X)                                                  \
  X(STRUCT, ReadEmptyDirs, PV_FS_DIR_FIELDS)                      \
  X(STRUCT, ReadDir, PV_FS_DIR_FIELDS)                            \
  X(STRUCT, RemoveDir, PV_FS_REMOVE_DIR_FIELDS)                   \
  X(STRUCT, RemoveFile, PV_FS_REMOVE_FILE_FIELDS)                 \
  X(STRUCT, CreateDir, PV_FS_CREATE_DIR_FIELDS)                   \
  X(STRUCT, NewWrite, PV_FS_NEW_WRITE_FIELDS)                     \
  X(STRUCT, CancelWrite, PV_FS_ID_FIELDS)                         \
  X(STRUCT, WriteBlock, PV_FS_WRITE_BLOCK_FIELDS)                 \
  X(STRUCT, WriteDone, PV_FS_ID_FILE_FIELDS)                      \
  X(STRUCT, WriteError, PV_FS_WRITE_ERROR_FIELDS)                 \
  X(STRUCT, WriteOffset, PV_FS_WRITE_OFFSET_FIELDS)               \
  X(STRUCT, CheckDigest, PV_FS_CHECK_DIGEST_FIELDS)               \
  X(NEWTYPE, SendConfirm, ::libquorvane::ipc::ByteVector)              \
  X(STRUCT, Rename, PV_FS_RENAME_FIELDS)                          \
  X(STRUCT, ReadFile, PV_FS_READ_FILE_FIELDS)                     \
  X(STRUCT, CancelRead, PV_FS_CANCEL_READ_FIELDS)                 \
  X(STRUCT, SendConfirmForRead, PV_FS_SEND_CONFIRM_FOR_READ_FIELDS) \
  X(STRUCT, ReadAllFiles, PV_FS_READ_ALL_FILES_FIELDS)

// clang-format on
namespace fs {
PV_FS(PV_DECLARE_VARIANT)
}

#define PV_VARIANT_NAME(KIND, Name, ...) , fs::Name
struct FS {
  using Variant = PV_VARIANT_OF(PV_FS);
  static constexpr std::string_view kEnumName = "FS";
  Variant value;
  bool operator==(const FS&) const = default;
};
#undef PV_VARIANT_NAME

static_assert(std::variant_size_v<FS::Variant> == 18);

}  // namespace libquorvane::ipc
