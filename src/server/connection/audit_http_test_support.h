#pragma once

// A local HTTP server for the audit tests: it answers each request from a script (status,
// body, a real delay, virtual time the request takes, or no answer at all) and records what
// arrived. It serves on 127.0.0.1 from a thread of its own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/server/connection/fake_time_source.h"

namespace libquorvane::server::connection::testing {

struct ScriptedAnswer {
  unsigned status = 200;
  std::string body;
  // Waited in real time before the answer.
  std::chrono::milliseconds delay{0};
  // How long the request takes on the server's virtual clock: it moves on by this much before
  // the answer goes out.
  std::chrono::seconds takes{0};
  // Close the connection instead of answering.
  bool drop = false;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string content_type;
  std::string body;
  // When it arrived, on the server's clock (its virtual clock when it has one).
  TimeSource::time_point at;
  std::chrono::steady_clock::time_point real_at;
};

class ScriptedHttpServer {
 public:
  // `clock`: the virtual clock that arrival times are read from and that `takes` moves on;
  // none for real time.
  explicit ScriptedHttpServer(FakeTimeSource* clock = nullptr);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  // Answers for the next requests, in order; once they are used up every request gets
  // `otherwise` (200 with an empty body unless set).
  void script(std::vector<ScriptedAnswer> answers);
  void answer_otherwise(ScriptedAnswer answer);

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  std::vector<RecordedRequest> requests() const;
  // Waits in real time until `count` requests have arrived; false when `limit` passed first.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace libquorvane::server::connection::testing
