#include "tests/support/fake_commands.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool valid_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

FakeCommands::FakeCommands() : bin_(dir_.path() / "bin") {
  fs::create_directories(bin_);
  fs::create_directories(dir_.path() / "calls");
  fs::create_directories(dir_.path() / "data");
}

FakeCommands::~FakeCommands() {
  if (saved_path_) {
    if (*saved_path_)
      ::setenv("PATH", (*saved_path_)->c_str(), 1);
    else
      ::unsetenv("PATH");
  }
}

fs::path FakeCommands::add(const std::string& name, const FakeBehaviour& behaviour) {
  if (!valid_name(name)) throw std::invalid_argument("bad fake command name: " + name);
  fs::path data = dir_.path() / "data" / name;
  write_file(data.string() + ".out", behaviour.out);
  write_file(data.string() + ".err", behaviour.err);
  fs::path log = dir_.path() / "calls" / name;

  // One call is one line: every argument as <byte length>:<bytes>, so that spaces, newlines
  // and empty arguments come back exactly. The line is built first and appended at once.
  std::string script = "#!/bin/sh\n";
  script +=
      "__rec=$(LC_ALL=C; for __a in \"$@\"; do printf '%d:%s' \"${#__a}\" \"$__a\"; done; "
      "printf x)\n";
  script += "printf '%s\\n' \"${__rec%x}\" >> " + sh_quote(log.string()) + "\n";
  script += "unset __rec __a\n";
  script += "cat " + sh_quote(data.string() + ".out") + "\n";
  script += "cat " + sh_quote(data.string() + ".err") + " >&2\n";
  if (behaviour.script) {
    script += *behaviour.script + "\n";
  } else {
    script += "exit " + std::to_string(behaviour.exit_code) + "\n";
  }
  fs::path path = bin_ / name;
  fs::path tmp = bin_ / ("." + name + ".tmp");
  write_file(tmp, script);
  fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  // Renamed into place so that a command running concurrently never sees half a script.
  fs::rename(tmp, path);
  return path;
}

std::string FakeCommands::path_env() const {
  std::string original;
  if (saved_path_) {
    if (*saved_path_) original = **saved_path_;
  } else if (const char* p = std::getenv("PATH")) {
    original = p;
  } else {
    original = "/usr/local/bin:/usr/bin:/bin";
  }
  return original.empty() ? bin_.string() : bin_.string() + ":" + original;
}

std::map<std::string, std::string> FakeCommands::env() const { return {{"PATH", path_env()}}; }

void FakeCommands::install_path() {
  if (saved_path_) return;
  std::string path = path_env();
  const char* old = std::getenv("PATH");
  saved_path_ = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("PATH", path.c_str(), 1);
}

std::vector<std::vector<std::string>> FakeCommands::calls(const std::string& name) const {
  std::vector<std::vector<std::string>> out;
  if (!valid_name(name)) return out;
  std::string text = read_file(dir_.path() / "calls" / name);
  size_t pos = 0;
  while (pos < text.size()) {
    std::vector<std::string> args;
    while (pos < text.size() && text[pos] != '\n') {
      size_t colon = text.find(':', pos);
      if (colon == std::string::npos) throw std::runtime_error("corrupt call record of " + name);
      size_t len = std::stoul(text.substr(pos, colon - pos));
      args.push_back(text.substr(colon + 1, len));
      pos = colon + 1 + len;
    }
    ++pos;  // the line's end
    out.push_back(std::move(args));
  }
  return out;
}

FakeBehaviour FakeBehaviour::records_environment(const std::filesystem::path& file) {
  return runs("tr '\\0' '\\n' < /proc/$$/environ > " + sh_quote(file.string()));
}

}  // namespace test_support
