/*
 * Decides which names from a peer may become local paths, and builds those paths. Two kinds of
 * check work together: one looks at the text alone, the other walks the components below a base
 * folder and asks the file system about each. The joining functions run the text check first, then
 * the walk, and return a path after both pass. Nothing is created or opened here, and components
 * that don't exist yet are accepted, since a download usually makes them.
 */
#include "libs/base/fs/file_name.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "libs/base/utf8_text.h"

namespace base::fs {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool has_drive_prefix(std::string_view name) {
  return name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':';
}

bool is_plain_component(std::string_view component) {
  return !component.empty() && component != "." && component != ".." &&
         component.find('\0') == std::string_view::npos;
}

// For a peer that is not Windows a backslash is an ordinary character of a name, so it must not
// split the path.
bool is_separator(char c, bool peer_is_windows) {
  return c == '/' || (peer_is_windows && c == '\\');
}

// A path split the way path parsing does it: repeated "/" count as one, a trailing "/" is ignored
// and a "." that is not the first component is dropped.
struct PathParts {
  bool absolute = false;
  std::vector<std::string_view> components;
};

// The components are views into `path`, which has to outlive the result. For example "./a/./b//"
// gives ".", "a" and "b", while "/./a" is absolute with "a" alone.
PathParts split_path(std::string_view path) {
  PathParts parts;
  parts.absolute = !path.empty() && path.front() == '/';
  size_t start = 0;
  while (start <= path.size()) {
    // The last piece has no "/" after it; min turns the npos of the search into the end of the
    // path, so start then moves past the size and the loop ends. An empty path takes one round and
    // adds nothing.
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && (piece != "." || (start == 0 && !parts.absolute))) {
      parts.components.push_back(piece);
    }
    start = end + 1;
  }
  return parts;
}

// A path's parent and last name; none when the path has no parent (empty, or the root alone).
// The last name may be "." or ".." (a path of one current-directory component, or a parent
// step), which the callers refuse.
struct ParentAndName {
  std::string parent;
  std::string_view name;
};

// "/a/b/c" gives "/a/b" and "c", "/a" gives "/" and "a", and a bare "a" has an empty parent. The
// name is a view into `path`, the parent a string of its own.
std::optional<ParentAndName> parent_and_name(std::string_view path) {
  const PathParts parts = split_path(path);
  if (parts.components.empty()) return std::nullopt;
  ParentAndName out;
  out.name = parts.components.back();
  if (parts.absolute) out.parent = "/";
  for (size_t i = 0; i + 1 < parts.components.size(); ++i) {
    if (i > 0) out.parent += '/';
    out.parent += parts.components[i];
  }
  return out;
}

bool is_normal_utf8_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && utf8_valid(name);
}

// An empty base adds no "/", which would turn a relative name into an absolute path. An empty name
// gives the base unchanged.
std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (name.empty()) return out;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

// Walks `name` one component at a time and refuses links among them. The base is taken as given:
// its own components are not examined.
Result<void> check_path_components(std::string_view base, std::string_view name) {
  if (name.empty()) return {};
  const PathParts parts = split_path(name);
  if (parts.absolute) return make_error("invalid file name component", ErrorKind::kInvalidData);
  std::string working(base);
  for (const std::string_view component : parts.components) {
    if (component == ".") continue;
    if (component == "..") {
      return make_error("invalid file name component", ErrorKind::kInvalidData);
    }
    working = join_path(working, component);
    struct stat info {};
    // lstat reports on the link itself; stat would follow it and hide what is looked for here.
    if (::lstat(working.c_str(), &info) == 0) {
      if (S_ISLNK(info.st_mode)) {
        return make_error("symlink path component is not allowed", ErrorKind::kInvalidData);
      }
      continue;
    }
    // Saved at once, because building the message below may change errno.
    const int error = errno;
    // Goes on instead of returning, so that a ".." further along is still refused. Other errors
    // end the walk: for "f/x" with a regular file "f", the second lstat fails with ENOTDIR.
    if (error == ENOENT) continue;
    return make_error("failed to validate path component '" + working +
                      "': " + std::system_category().message(error));
  }
  return {};
}

// The text check comes first, so a refused name causes no file system access. An empty name passes
// both checks and yields the base itself.
Result<std::string> join_checked_name(std::string_view base, std::string_view name) {
  if (auto valid = validate_file_name(name); !valid) return std::unexpected(valid.error());
  if (auto walked = check_path_components(base, name); !walked) {
    return std::unexpected(walked.error());
  }
  return join_path(base, name);
}

// Checks the destination's own last name first, then the name below it, then the two files kept
// beside the target. An empty `name` makes the destination itself the target file.
Result<std::string> check_download_destination(std::string_view destination,
                                               std::string_view name) {
  const auto dest = parent_and_name(destination);
  if (!dest) return make_error("download destination has no parent", ErrorKind::kInvalidData);
  if (!is_normal_utf8_name(dest->name)) {
    return make_error("invalid download destination", ErrorKind::kInvalidData);
  }
  if (auto valid = validate_file_name(dest->name); !valid) return std::unexpected(valid.error());
  if (dest->name.find('/') != std::string_view::npos) {
    return make_error("invalid download file name: " + std::string(dest->name),
                      ErrorKind::kInvalidData);
  }
  // The walk in the join below starts under the destination, so a link at the destination itself
  // has to be caught here.
  if (auto walked = check_path_components(dest->parent, dest->name); !walked) {
    return std::unexpected(walked.error());
  }
  auto target = join_checked_name(destination, name);
  if (!target) return target;
  // A view into the string held by `target`, which must stay unchanged until the loop below is
  // done.
  const auto file = parent_and_name(*target);
  if (!file) return make_error("download file has no parent", ErrorKind::kInvalidData);
  if (!is_normal_utf8_name(file->name)) {
    return make_error("invalid download file name", ErrorKind::kInvalidData);
  }
  // Staging data and resume record go beside the target, so a link at either name is refused as
  // well. For "/d/x.txt" these are "/d/x.txt.download" and "/d/x.txt.digest".
  for (const char* companion : {".download", ".digest"}) {
    if (auto walked = check_path_components(file->parent, std::string(file->name) + companion);
        !walked) {
      return std::unexpected(walked.error());
    }
  }
  return target;
}

// Looks at the text alone. An empty name passes, so callers that need a real name have to test for
// that themselves.
Result<void> validate_file_name(std::string_view name) {
  // System calls end a path at the first NUL, so the name checked and the name used would differ.
  if (name.find('\0') != std::string_view::npos) {
    return make_error("file name contains null bytes", ErrorKind::kInvalidData);
  }
  size_t start = 0;
  while (true) {
    const size_t end = name.find('/', start);
    const std::string_view component =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Compares whole components: "a/../b" is refused, "a..b" is an ordinary name.
    if (component == "..") {
      return make_error("path traversal detected in file name", ErrorKind::kInvalidData);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Tested after the loop, so "/../x" is reported as a traversal and not as an absolute path.
  if (!name.empty() && name.front() == '/') {
    return make_error("absolute path detected in file name", ErrorKind::kInvalidData);
  }
  return {};
}

bool is_acceptable_listing_name(std::string_view name, bool is_drive_entry, bool peer_is_windows) {
  // A bare drive such as "C:" passes when the entry is marked as a drive; with anything after the
  // colon it goes through the normal checks.
  if (is_drive_entry && name.size() == 2 && has_drive_prefix(name)) return true;
  if (peer_is_windows && (name.find('\\') != std::string_view::npos || has_drive_prefix(name))) {
    return false;
  }
  // Split at "/": an empty component also catches a leading "/" (absolute), a trailing "/" and
  // "//", so only plain relative paths pass.
  size_t start = 0;
  while (true) {
    const size_t end = name.find('/', start);
    const std::string_view component =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!is_plain_component(component)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Trailing separators go first, so "/a/b//" gives "b"; a path of separators alone gives an empty
// name. "C:\dir\f.txt" gives "f.txt" for a Windows peer and the whole text otherwise. The result
// is a view into `peer_path`.
std::string_view download_file_name(std::string_view peer_path, bool peer_is_windows) {
  while (!peer_path.empty() && is_separator(peer_path.back(), peer_is_windows)) {
    peer_path.remove_suffix(1);
  }
  for (size_t i = peer_path.size(); i > 0; --i) {
    if (is_separator(peer_path[i - 1], peer_is_windows)) return peer_path.substr(i);
  }
  return peer_path;
}

Result<void> check_download_file_name(std::string_view peer_path, bool peer_is_windows) {
  const std::string_view name = download_file_name(peer_path, peer_is_windows);
  if (auto valid = validate_file_name(name); !valid) return valid;
  // Catches what the text check lets through: the empty name left by a path of separators, and
  // ".", which names a folder and not a file.
  if (name.empty() || name == "." || name.find('/') != std::string_view::npos) {
    return make_error("invalid download file name: " + std::string(name), ErrorKind::kInvalidData);
  }
  return {};
}

}  // namespace base::fs
