#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"

// What /proc tells about the processes of this machine and about this process itself.
namespace base::platform {

// One process as a snapshot sees it. Texts are the kernel's bytes, never converted: a command
// line may hold any byte but NUL. Every member has a default, so a record may be written with
// its first members only.
struct ProcessRecord {
  pid_t pid = 0;
  std::optional<std::uint32_t> uid{};          // the real uid ("Uid:" of /proc/<pid>/status)
  std::optional<std::filesystem::path> exe{};  // the target of /proc/<pid>/exe when readable
  std::vector<std::string> args{};             // the command line, argv[0] first
  std::string name{};                          // the kernel's short name ("Name:" of status)
};

// All processes now in /proc. A process that ends while it is being read is left out.
std::vector<ProcessRecord> process_snapshot();
// One process; nothing when it does not exist (any more).
std::optional<ProcessRecord> read_process(pid_t pid);

// The same over another folder laid out like /proc (tests give their own).
std::vector<ProcessRecord> process_snapshot_in(const std::filesystem::path& proc_root);
std::optional<ProcessRecord> read_process_in(const std::filesystem::path& proc_root, pid_t pid);

// The running executable: the target of /proc/self/exe.
Result<std::filesystem::path> own_executable();
// The same with every link and "."/".." resolved.
Result<std::filesystem::path> own_executable_canonical();
// This process's command line, argv[0] first; empty when it cannot be read.
std::vector<std::string> own_command_line();

// The NUL-separated fields of a /proc command line; a missing last NUL ends the last field too.
std::vector<std::string> split_command_line(const std::string& text);

}  // namespace base::platform
