#pragma once

// Services: named units that stream session messages to the connections subscribed to them.
// Each service has one thread of its own that runs its body, a map of subscribers, a map of
// newcomers waiting for their first snapshot, string options and an active flag.

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/result.h"
#include "proto/message.pb.h"

namespace libquorvane::server::service {

// Messages are shared, never copied per subscriber.
using MessagePtr = std::shared_ptr<const vqz::Message>;
using ConnectionId = std::int32_t;
// Connection ids, each at most once.
using ConnectionIds = std::vector<ConnectionId>;

// The item a connection's outgoing queue holds: when it was queued, and the message; `bytes` is
// the encoded size a queue that keeps count of its bytes noted for it (0 otherwise).
struct QueuedMessage {
  std::chrono::steady_clock::time_point queued_at;
  MessagePtr message;
  std::size_t bytes = 0;
};

// The sending end of one of a connection's outgoing queues (unbounded).
class MessageSender {
 public:
  virtual ~MessageSender() = default;
  // Queues without blocking; false when the queue is closed (the item is then dropped).
  virtual bool try_send(QueuedMessage item) = 0;
  // Messages queued and not yet taken for sending to the peer; 0 when the queue cannot tell.
  virtual std::size_t queued() const { return 0; }
};

// What a connection hands to a service: its id and the senders of its main and video queues.
struct ServiceSubscriber {
  ConnectionId id = 0;
  std::shared_ptr<MessageSender> main;
  std::shared_ptr<MessageSender> video;

  // Video frames and display switches go to the video queue, everything else to the main
  // queue. A missing sender or a closed queue drops the message; never blocks, never fails.
  void send(MessagePtr message) const;
};

// Whether a message travels on the video queue.
bool uses_video_queue(const vqz::Message& message);

// The subscriber entry of services whose body keeps per-connection bookkeeping (cursor images
// already sent, by id).
struct CachedSubscriber {
  ServiceSubscriber subscriber;
  std::unordered_map<std::uint64_t, MessagePtr> cache;
};

// The operations every service offers, whatever its subscriber kind.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string name() const = 0;
  // An id already established keeps its entry; otherwise the subscriber goes to the newcomers
  // (services that take snapshots) or straight to the subscribers, replacing an entry with the
  // same id there.
  virtual void subscribe(ServiceSubscriber subscriber) = 0;
  virtual void unsubscribe(ConnectionId id) = 0;
  virtual bool is_subscribed(ConnectionId id) const = 0;
  // Stops the service and waits for its thread.
  virtual void join() = 0;
  virtual std::optional<std::string> get_option(const std::string& key) const = 0;
  // Returns the value it replaced.
  virtual std::optional<std::string> set_option(const std::string& key,
                                                const std::string& value) = 0;
  // Active and with subscribers or newcomers.
  virtual bool is_ready() const = 0;
};

// How the run loops pause: tests hand in a sleeper driven by a fake clock.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::nanoseconds duration) = 0;
};

// The real pause (std::this_thread::sleep_for).
Sleeper& system_sleeper();

struct LoopTiming {
  const base::Clock* clock = &base::system_clock();
  Sleeper* sleeper = &system_sleeper();
};

// The error text a body returns to be called afresh.
inline constexpr std::string_view kSwitch = "SWITCH";
base::Error switch_marker();
bool is_switch(const base::Error& error);
// What a snapshot body returns when newcomers joined established subscribers, so that it is
// called afresh and every subscriber gets its state again.
inline constexpr std::string_view kNewSubscriber = "new subscriber";
// A body's own call to be run afresh (the two texts above): no fault, so the loop says it at
// debug level; the pause after it is that of any error.
bool is_rerun(const base::Error& error);

template <class Entry>
class ServiceRecord;
template <class Entry>
class SnapshotHandle;

// A shared handle of a service record; every copy refers to the same record.
template <class Entry>
class ServiceHandle {
 public:
  using Record = ServiceRecord<Entry>;
  // A body: called with a copy of the handle and the loop's state.
  template <class State>
  using Body = std::function<base::Result<void>(ServiceHandle, State&)>;
  using SnapshotHook = std::function<base::Result<void>(SnapshotHandle<Entry>&)>;
  // How a message reaches one entry (the cached kind's bodies may substitute their own).
  using EntrySend = std::function<void(Entry&, const MessagePtr&)>;

  // A new record: active, empty maps, no thread.
  static ServiceHandle create(std::string name, bool needs_snapshot, LoopTiming timing = {},
                              EntrySend entry_send = {});

  ServiceHandle() = default;
  explicit ServiceHandle(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  // The record as the service interface (same object, shared ownership).
  std::shared_ptr<Service> service() const { return record_; }
  Record& record() const { return *record_; }
  explicit operator bool() const { return record_ != nullptr; }

  void send_to_all(MessagePtr message) const;
  void send_to_all(vqz::Message message) const;
  void send_except(vqz::Message message, ConnectionId skip) const;
  // Returns the ids it was sent to (one allocation, whatever their number).
  ConnectionIds send_video_frame(vqz::Message message) const;
  // Brings newcomers up to date: the hook runs (when there are any), then they are merged,
  // whatever the hook's result, which is returned.
  base::Result<void> snapshot(const SnapshotHook& hook) const;

  template <class State>
  void run_continuous(Body<State> body, State initial = State{}) const;
  // The same loop, but while nobody is subscribed its thread sleeps until a subscriber comes or
  // the service stops, instead of looking again every 30 ms: for services that may stay
  // unwatched for hours (a persistent terminal service between its connections).
  template <class State>
  void run_when_subscribed(Body<State> body, State initial = State{}) const;
  template <class State>
  void run_interval(std::chrono::nanoseconds interval, Body<State> body,
                    State initial = State{}) const;

 private:
  std::shared_ptr<Record> record_;
};

using PlainServiceHandle = ServiceHandle<ServiceSubscriber>;
using CachedServiceHandle = ServiceHandle<CachedSubscriber>;

// A standard service's body. The state starts empty (std::any{}) and the body keeps what it
// needs in it; an interval loop empties it again while the service has no subscribers.
using PlainBody = PlainServiceHandle::Body<std::any>;
using CachedBody = CachedServiceHandle::Body<std::any>;

}  // namespace libquorvane::server::service

#include "src/server/service/service_record.h"
