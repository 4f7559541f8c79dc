/*
 * Turns the options into two shell scripts, sudo and su, in the folder of the fake commands, and
 * reads back what they recorded. A call first saves its environment to a numbered file, and each
 * password line read adds "right" or "wrong" to a file of answers, all in records_. environments()
 * and answers() parse those files, so the names and formats here must match what the scripts
 * write.
 */
#include "tests/support/stub_sudo.h"

#include <algorithm>
#include <sstream>

#include "libs/base/atomic_file.h"

namespace test_support {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) { return base::read_file(path).value_or(""); }

// The lines of the shell that record a call's environment: the file's name orders the calls.
std::string record_env(const fs::path& dir, const std::string& name) {
  // __n counts the files this command has so far: the first call writes sudo.env.000000, the next
  // sudo.env.000001. /proc/$$/environ shows the environment the shell was started with, without
  // the variables the script sets.
  return "__n=$(ls " + sh_quote(dir.string()) + " | grep -c '^" + name + "\\.env\\.' )\n" +
         "cat /proc/$$/environ > " + sh_quote((dir / (name + ".env.")).string()) +
         "$(printf '%06d' \"$__n\")\n";
}

// Reads one password with echo as the options say; the answer goes into the file of answers.
std::string ask(const std::string& prompt, bool echo_off, const std::string& password,
                const fs::path& answers) {
  std::string s;
  if (echo_off) s += "  stty -echo 2>/dev/null\n";
  s += "  printf '%s' " + sh_quote(prompt) + "\n";
  // The empty IFS and -r keep blanks and backslashes as typed. __rc is non-zero at the end of
  // input, and then no answer is recorded.
  s += "  __pw=; IFS= read -r __pw; __rc=$?\n";
  // Like the real tools, echo comes back once the line is read; here a little later, so that a
  // reader sees the prompt's terminal state for a while.
  s += "  sleep 0.1; stty echo 2>/dev/null; printf '\\n'\n";
  s += "  if [ \"$__pw\" = " + sh_quote(password) + " ]; then __ok=right; else __ok=wrong; fi\n";
  s += "  unset __pw\n";
  s += "  [ $__rc -eq 0 ] && echo $__ok >> " + sh_quote(answers.string()) + "\n";
  return s;
}

}  // namespace

StubSudo::StubSudo(FakeCommands& fakes, const StubSudoOptions& sudo, const StubSuOptions& su)
    : fakes_(fakes) {
  const fs::path dir = records_.path();

  std::string s = record_env(dir, "sudo");
  s += "__stdin=0; if [ \"$1\" = -S ]; then __stdin=1; shift; fi\n";
  // After an optional -S the arguments are SHELL -c SCRIPT: "-S sh -c id" leaves "sh" in __shell
  // and "id" in __script.
  s += "__shell=$1; __script=$3\n";
  if (!sudo.banner.empty()) s += "printf '%s\\n' " + sh_quote(sudo.banner) + "\n";
  if (!sudo.fatal_line.empty()) s += "printf '%s\\n' " + sh_quote(sudo.fatal_line) + "; exit 1\n";
  if (sudo.prompts) {
    s += "__try=0; __ok=wrong\n";
    s += "while [ $__try -lt " + std::to_string(sudo.attempts) + " ]; do\n";
    s += ask("[sudo] password for " + sudo.user + ": ", sudo.echo_off, sudo.password,
             dir / "sudo.answers");
    s += "  if [ $__rc -ne 0 ]; then echo 'sudo: no password was provided'; exit 1; fi\n";
    s += "  [ $__ok = right ] && break\n";
    s += "  __try=$((__try + 1))\n";
    // With 3 attempts and three wrong passwords this line appears after the first two only; after
    // the third the loop ends and the script fails with "sudo: 3 incorrect password attempts".
    s += "  [ $__try -lt " + std::to_string(sudo.attempts) + " ] && echo 'Sorry, try again.'\n";
    s += "done\n";
    s += "if [ $__ok != right ]; then echo 'sudo: " + std::to_string(sudo.attempts) +
         " incorrect password attempts'; exit 1; fi\n";
  }
  if (sudo.run_command) {
    s += "exec \"$__shell\" -c \"$__script\"\n";
  } else {
    if (!sudo.output.empty()) s += "printf '%s\\n' " + sh_quote(sudo.output) + "\n";
    s += "exit " + std::to_string(sudo.exit_code) + "\n";
  }
  fakes_.add("sudo", FakeBehaviour::runs(s));

  // su - USER -c COMMAND
  std::string u = record_env(dir, "su");
  u += ask("Password: ", true, su.password, dir / "su.answers");
  u += "if [ $__ok != right ]; then echo 'su: Authentication failure'; exit 1; fi\n";
  u += "exec /bin/sh -c \"$4\"\n";
  fakes_.add("su", FakeBehaviour::runs(u));
}

std::vector<std::map<std::string, std::string>> StubSudo::environments(
    const std::string& name) const {
  std::vector<fs::path> files;
  const std::string prefix = name + ".env.";
  for (const auto& entry : fs::directory_iterator(records_.path())) {
    if (entry.path().filename().string().starts_with(prefix)) files.push_back(entry.path());
  }
  // The iterator gives no order; the zero-padded numbers make the order of names the order of
  // calls.
  std::sort(files.begin(), files.end());
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& file : files) {
    std::map<std::string, std::string> env;
    std::string text = read_file(file);
    std::size_t pos = 0;
    while (pos < text.size()) {
      // Entries end in a NUL; a last one without it runs to the end of the text. The first "="
      // splits, so "A=b=c" gives A the value "b=c", and an entry without "=" is dropped.
      std::size_t end = text.find('\0', pos);
      if (end == std::string::npos) end = text.size();
      std::string pair = text.substr(pos, end - pos);
      std::size_t eq = pair.find('=');
      if (eq != std::string::npos) env[pair.substr(0, eq)] = pair.substr(eq + 1);
      pos = end + 1;
    }
    out.push_back(std::move(env));
  }
  return out;
}

std::vector<std::string> StubSudo::answers(const std::string& name) const {
  std::vector<std::string> out;
  // A file that does not exist, as when nothing was typed, reads as empty and gives no answers.
  std::istringstream in(read_file(records_.path() / (name + ".answers")));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string proc_file_showing(const std::string& secret) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process folders have names of digits only; this passes over "self" and the other entries of
    // /proc.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const char* file : {"cmdline", "environ"}) {
      const fs::path path = entry.path() / file;
      // A file that cannot be read, such as that of a process that has just ended, counts as
      // empty.
      if (base::read_file(path).value_or("").find(secret) != std::string::npos)
        return path.string();
    }
  }
  return "";
}

}  // namespace test_support
