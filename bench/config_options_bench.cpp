// get_option under many readers while one writer keeps changing an option, against a plain
// unordered_map look-up in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_map>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_settings.h"

namespace {

namespace cfg = vqz_common::config;

void prepare_home() {
  static const bool done = [] {
    char pattern[] = "/tmp/pelvantor-bench-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    ::setenv("HOME", dir, 1);
    ::setenv("XDG_CONFIG_HOME", (std::string(dir) + "/.config").c_str(), 1);
    for (int i = 0; i < 64; ++i) cfg::default_settings().insert("key-" + std::to_string(i), "v");
    cfg::override_settings().insert("fixed", "Y");
    cfg::set_option("enable-audio", "N");
    return true;
  }();
  (void)done;
}

// One writer for the whole run: a store every millisecond, as a busy settings page might.
class Writer {
 public:
  Writer()
      : thread_([this] {
          for (int i = 0; !stop_; ++i) {
            cfg::set_option("written", std::to_string(i % 7));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~Writer() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_GetOptionWithWriter(benchmark::State& state) {
  prepare_home();
  static Writer* writer = nullptr;
  if (state.thread_index() == 0) writer = new Writer;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cfg::get_option("enable-audio"));
    benchmark::DoNotOptimize(cfg::get_option("key-17"));
  }
  if (state.thread_index() == 0) {
    delete writer;
    writer = nullptr;
  }
}
BENCHMARK(BM_GetOptionWithWriter)->ThreadRange(1, 8)->UseRealTime();

void BM_PlainMapLookup(benchmark::State& state) {
  static const std::unordered_map<std::string, std::string> map = [] {
    std::unordered_map<std::string, std::string> m;
    for (int i = 0; i < 64; ++i) m.emplace("key-" + std::to_string(i), "v");
    m.emplace("enable-audio", "N");
    return m;
  }();
  for (auto _ : state) {
    std::string a = map.find(std::string("enable-audio"))->second;
    std::string b = map.find(std::string("key-17"))->second;
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_PlainMapLookup)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
