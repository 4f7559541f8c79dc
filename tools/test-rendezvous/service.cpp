#include "tools/test-rendezvous/service.h"

#include <sodium.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace test_rendezvous {

base::Result<Options> Options::parse(const std::vector<std::string>& args) {
  Options options;
  for (const auto& arg : args) {
    if (!arg.starts_with("--") || arg.size() == 2) {
      return base::make_error("unexpected argument: " + arg);
    }
    auto eq = arg.find('=');
    std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    options.values_[name] = value;
  }
  return options;
}

std::string Options::get(std::string_view name, std::string_view fallback) {
  auto it = values_.find(name);
  if (it == values_.end()) return std::string(fallback);
  used_.insert(std::string(name));
  return it->second;
}

bool Options::has(std::string_view name) {
  if (values_.find(name) == values_.end()) return false;
  used_.insert(std::string(name));
  return true;
}

base::Result<std::int64_t> Options::get_int(std::string_view name, std::int64_t fallback,
                                            std::int64_t min, std::int64_t max) {
  if (!has(name)) return fallback;
  std::string text = get(name);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return base::make_error("--" + std::string(name) + " wants a number from " +
                            std::to_string(min) + " to " + std::to_string(max) + ", not \"" + text +
                            "\"");
  }
  return value;
}

base::Result<std::string> Options::get_choice(std::string_view name,
                                              const std::vector<std::string>& choices) {
  std::string value = get(name, choices.front());
  for (const auto& choice : choices) {
    if (choice == value) return value;
  }
  std::string all;
  for (const auto& choice : choices) all += (all.empty() ? "" : ", ") + choice;
  return base::make_error("--" + std::string(name) + " wants one of " + all + ", not \"" + value +
                          "\"");
}

std::vector<std::string> Options::unused() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : values_) {
    if (!used_.contains(name)) out.push_back(name);
  }
  return out;
}

std::string ServerKeys::public_key_base64() const {
  std::string out(sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), public_key.data(), public_key.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

namespace {

// Lines go out on a thread of their own: a test reads the events only when it waits for one, and a
// full pipe must never hold the services (a burst of connections filled it and stalled them all).
class LineWriter {
 public:
  LineWriter() {
    std::thread([this] { run(); }).detach();
  }
  void push(std::string text) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(text));
    }
    ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::string text;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !lines_.empty(); });
        text = std::move(lines_.front());
        lines_.pop_front();
      }
      // One write per line, so a reader on the other end of the pipe never sees half a line.
      const char* p = text.data();
      std::size_t left = text.size();
      while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
};

LineWriter& line_writer() {
  // Never destroyed: the detached writer may still run while the process exits.
  static auto* const writer = new LineWriter;
  return *writer;
}

}  // namespace

void ServerContext::print_line(std::string_view line) {
  std::lock_guard lock(out_mutex_);
  std::string text(line);
  text += '\n';
  line_writer().push(std::move(text));
}

void ServerContext::event(std::string_view line) {
  // Peers choose some of the text (ICE candidates); a line break of theirs must not make a line.
  std::string text(line);
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  print_line("event " + text);
}

void ServerContext::announce_port(std::string_view name, std::uint16_t port) {
  print_line("port " + std::string(name) + " " + std::to_string(port));
}

std::vector<ServiceRegistration>& service_registry() {
  static std::vector<ServiceRegistration> registry;
  return registry;
}

}  // namespace test_rendezvous
