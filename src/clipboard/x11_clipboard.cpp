/*
 * Reads and owns X11 selections over two xcb connections: the reader connection asks for content
 * on the calling thread, while a background thread answers other programs on the owner connection.
 * Reading first fetches the TARGETS list, then converts one offered format at a time through a
 * single property on the reader window, following INCR chunks when the owner sends them. Writing
 * builds the bytes per target, stores them under a mutex shared with the background thread and
 * claims the selection. Large content goes out piece by piece, driven by the requestor deleting
 * the property.
 */
#include "src/clipboard/x11_clipboard.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "libs/base/image/png.h"
#include "src/clipboard/x11_selection_reply.h"

namespace libquorvane::clipboard {
namespace {

// Content of exactly 262144 bytes still fits in one property; one byte more starts an INCR
// transfer.
constexpr std::size_t kChunk = 256 * 1024;  // larger content goes by INCR
// Limits the wait for the owner's first answer; the chunks of an INCR transfer get five times as
// long in total.
constexpr auto kReplyWait = std::chrono::milliseconds(1000);

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

// Costs a round trip to the server. The second argument of xcb_intern_atom is 0, so an unknown
// name is created, and XCB_ATOM_NONE comes back only when there is no reply.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  if (!reply) return XCB_ATOM_NONE;
  xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::optional<Bytes> rgba_to_png(const RgbaEntry& rgba) {
  auto png = base::image::encode_png(rgba.pixels, rgba.width, rgba.height);
  if (!png) return std::nullopt;
  return std::move(*png);
}

// Owns one display connection with one window of its own. The destructor also covers a failed
// open(), since xcb_connect returns an object that needs disconnecting even when the connection
// has an error.
struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  ~Connection() {
    if (c) xcb_disconnect(c);
  }
  base::Result<void> open() {
    c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c)) return base::make_error("cannot open the X display");
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (!screen) return base::make_error("no X screen");
    window = xcb_generate_id(c);
    // Without this mask the reader window would get no PropertyNotify events, and the INCR loop in
    // take_property would wait in vain for the next chunk.
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // The window is never mapped; it only serves as the requestor of conversions or as the
    // selection owner.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    return {};
  }
  // The next event within `limit`, nullptr on a time-out or a broken connection.
  xcb_generic_event_t* next_event(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The queue of xcb is asked before sleeping, because events already read from the socket no
      // longer wake poll(). The caller must free the returned event.
      if (auto* event = xcb_poll_for_event(c)) return event;
      if (xcb_connection_has_error(c)) return nullptr;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      // Sleeps at most 50 ms at a time: another thread waiting for a reply on the same connection
      // can read an event from the socket into the queue, and only a new look at the queue finds
      // it.
      pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 50)));
    }
  }
};

// The two connections keep events apart, and they let a program read a selection it owns itself:
// read() blocks on the reader connection while the owner thread answers on the other one.
class X11Context : public ClipboardContext {
 public:
  static base::Result<std::unique_ptr<ClipboardContext>> open(X11OwnerEventHook before_event) {
    auto context = std::unique_ptr<X11Context>(new X11Context());
    context->before_event_ = std::move(before_event);
    if (auto r = context->reader_.open(); !r) return std::unexpected(r.error());
    if (auto r = context->owner_.open(); !r) return std::unexpected(r.error());
    auto* c = context->reader_.c;
    context->clipboard_ = intern(c, "CLIPBOARD");
    context->targets_ = intern(c, "TARGETS");
    context->incr_ = intern(c, "INCR");
    context->utf8_ = intern(c, "UTF8_STRING");
    context->property_ = intern(c, "QUORVANE_SELECTION");
    // The thread starts last, since it uses the atoms, the hook and the owner connection without
    // further synchronisation. The raw pointer stays valid because the destructor joins the
    // thread.
    context->server_ = std::thread([raw = context.get()] { raw->serve(); });
    return std::unique_ptr<ClipboardContext>(std::move(context));
  }

  ~X11Context() override {
    // The owner thread looks at the flag between events and waits at most about 50 ms for one. It
    // must be joined before the members, above all the owner connection, are destroyed.
    stop_ = true;
    if (server_.joinable()) server_.join();
  }

  base::Result<std::vector<ClipboardEntry>> read(
      const std::vector<FormatRequest>& formats) override {
    // One place per request, absent from the start, so the result keeps the order of the requests
    // and a skipped format needs no further action.
    std::vector<ClipboardEntry> out(formats.size(), AbsentEntry{});
    auto owner_reply = xcb_get_selection_owner_reply(
        reader_.c, xcb_get_selection_owner(reader_.c, clipboard_), nullptr);
    if (!owner_reply) return base::make_error("the X connection broke");
    bool owned = owner_reply->owner != XCB_NONE;
    std::free(owner_reply);
    // A selection without an owner is an empty clipboard and not an error.
    if (!owned) return out;
    // Failing to get or parse the target list fails the whole read, unlike a failure of a single
    // format below.
    auto targets = convert(targets_);
    if (!targets) return std::unexpected(targets.error());
    auto offered = parse_targets(*targets);
    if (!offered) return std::unexpected(offered.error());
    auto has = [&](xcb_atom_t a) {
      return std::find(offered->begin(), offered->end(), a) != offered->end();
    };
    for (std::size_t i = 0; i < formats.size(); ++i) {
      const auto& f = formats[i];
      xcb_atom_t atom = XCB_ATOM_NONE;
      switch (f.kind) {
        case ReadFormat::kText:
          // UTF8_STRING is preferred; the MIME name is only looked up when the owner does not
          // offer it.
          atom = has(utf8_) ? utf8_ : intern(reader_.c, "text/plain;charset=utf-8");
          break;
        case ReadFormat::kHtml:
          atom = intern(reader_.c, "text/html");
          break;
        case ReadFormat::kRtf:
          atom = intern(reader_.c, "text/rtf");
          break;
        case ReadFormat::kRgba:
          continue;  // pictures are read as PNG only
        case ReadFormat::kPng:
          atom = intern(reader_.c, "image/png");
          break;
        case ReadFormat::kSvg:
          atom = intern(reader_.c, "image/svg+xml");
          break;
        case ReadFormat::kSpecial:
          atom = intern(reader_.c, f.special_name);
          break;
      }
      // Formats missing from the target list are not asked for, which saves a round trip to the
      // owner and a possible wait.
      if (atom == XCB_ATOM_NONE || !has(atom)) continue;
      auto data = convert(atom);
      if (!data) {
        // An owner that does not answer ends the read here; going on could cost another full wait
        // for each remaining format.
        if (data.error().kind() == kClipboardOccupied) return std::unexpected(data.error());
        continue;  // too large or refused: absent
      }
      out[i] = x11_entry_from_value(f, std::move(*data));
    }
    return out;
  }

  // Read from any thread; the owner thread stores the count after it changes its list.
  std::size_t incr_transfers() const { return incr_count_.load(); }

  base::Result<void> write(std::vector<ClipboardEntry> entries, Selection selection) override {
    // Keyed by target, so a later entry of the same format replaces an earlier one. An RGBA image
    // is encoded only when no PNG is present yet, and a PNG that follows overwrites it.
    std::map<xcb_atom_t, Bytes> offer;
    auto* c = owner_.c;
    for (auto& entry : entries) {
      if (auto* e = std::get_if<TextEntry>(&entry)) {
        auto bytes = text_bytes(e->text);
        offer[utf8_] = bytes;
        offer[intern(c, "text/plain;charset=utf-8")] = bytes;
        offer[XCB_ATOM_STRING] = std::move(bytes);
      } else if (auto* e = std::get_if<HtmlEntry>(&entry)) {
        offer[intern(c, "text/html")] = text_bytes(e->html);
      } else if (auto* e = std::get_if<RtfEntry>(&entry)) {
        offer[intern(c, "text/rtf")] = text_bytes(e->rtf);
      } else if (auto* e = std::get_if<PngEntry>(&entry)) {
        offer[intern(c, "image/png")] = std::move(e->bytes);
      } else if (auto* e = std::get_if<RgbaEntry>(&entry)) {
        xcb_atom_t png = intern(c, "image/png");
        if (!offer.contains(png)) {
          if (auto encoded = rgba_to_png(*e)) offer[png] = std::move(*encoded);
        }
      } else if (auto* e = std::get_if<SvgEntry>(&entry)) {
        offer[intern(c, "image/svg+xml")] = text_bytes(e->svg);
      } else if (auto* e = std::get_if<SpecialEntry>(&entry)) {
        offer[intern(c, e->name)] = std::move(e->data);
      }
    }
    xcb_atom_t atom =
        selection == Selection::kClipboard ? clipboard_ : xcb_atom_t{XCB_ATOM_PRIMARY};
    // Shared buffers let a running INCR transfer keep its bytes alive after the offer it came from
    // is replaced or erased. They are built before the mutex is taken to keep the locked part
    // short.
    std::map<xcb_atom_t, SharedBytes> shared;
    for (auto& [target, bytes] : offer) {
      shared[target] = std::make_shared<const Bytes>(std::move(bytes));
    }
    {
      // The offer and the request for the selection go together: the owner thread's look at who
      // owns the selection, on the same connection, comes before both or after both.
      std::lock_guard lock(mutex_);
      offers_[atom] = std::move(shared);
      xcb_set_selection_owner(c, owner_.window, atom, XCB_CURRENT_TIME);
    }
    // The round trip in owns() also sends the buffered ownership request. As the server handles
    // requests of one connection in order, the answer already reflects it.
    if (!owns(atom)) return base::make_error("the X server did not make us the selection owner");
    return {};
  }

 private:
  X11Context() = default;

  // Whether our owner window holds `selection` now (false when the connection broke).
  bool owns(xcb_atom_t selection) {
    auto* c = owner_.c;
    auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    // A null reply counts as not owned, and free() accepts null.
    const bool ours = reply && reply->owner == owner_.window;
    std::free(reply);
    return ours;
  }

  // Asks the owner for `target` and waits for the data (INCR included).
  base::Result<X11Value> convert(xcb_atom_t target) {
    auto* c = reader_.c;
    // Removes a value left over from an earlier conversion, so that it cannot be taken for the new
    // answer.
    xcb_delete_property(c, reader_.window, property_);
    xcb_convert_selection(c, reader_.window, clipboard_, target, property_, XCB_CURRENT_TIME);
    xcb_flush(c);
    // One deadline for the whole wait: unrelated events use up the time and do not extend it.
    auto until = std::chrono::steady_clock::now() + kReplyWait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      xcb_generic_event_t* event = left.count() > 0 ? reader_.next_event(left) : nullptr;
      // The kClipboardOccupied kind makes read() give up altogether; the refusal below comes
      // without it and leaves just that format absent.
      if (!event) return base::make_error("the clipboard owner did not answer", kClipboardOccupied);
      // The mask drops the top bit, which marks events sent by another client; selection answers
      // arrive that way.
      bool notify = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
      xcb_atom_t property = notify
                                ? reinterpret_cast<xcb_selection_notify_event_t*>(event)->property
                                : xcb_atom_t{XCB_ATOM_NONE};
      std::free(event);
      // The reader window also reports property changes, including the deletion made above, and
      // those are passed over here.
      if (!notify) continue;
      if (property == XCB_ATOM_NONE) return base::make_error("the owner refused the format");
      return take_property();
    }
  }

  // Fetches our property (deleting it, which asks an INCR owner for the next chunk) and hands it
  // to `step`.
  base::Result<X11Transfer::State> fetch(
      std::uint32_t length,
      const std::function<base::Result<X11Transfer::State>(const X11Property&)>& step) {
    auto* c = reader_.c;
    // The 1 asks the server to delete the property, which it does only once the value has been
    // read to its end. The length counts units of four bytes.
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 1, reader_.window, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, length),
        nullptr);
    if (!reply) return base::make_error("no property");
    // The data is a view into the reply, which is freed right after the step, so the step must
    // copy what it wants to keep.
    X11Property property{
        reply->type,
        reply->format,
        {static_cast<const std::uint8_t*>(xcb_get_property_value(reply)),
         static_cast<std::size_t>(std::max(0, xcb_get_property_value_length(reply)))},
        reply->bytes_after};
    auto state = step(property);
    std::free(reply);
    xcb_flush(c);
    return state;
  }

  base::Result<X11Value> take_property() {
    // Holds the state of one conversion: begin() takes the first value and decides whether chunks
    // follow, add_chunk() takes the rest, and next_request_length() sets how much is fetched each
    // time.
    X11Transfer transfer(incr_, kX11ReadLimit);
    auto state = fetch(transfer.next_request_length(),
                       [&](const X11Property& p) { return transfer.begin(p); });
    if (!state) return std::unexpected(state.error());
    // INCR: chunks arrive as new values of the property, a zero-length one ends them.
    auto until = std::chrono::steady_clock::now() + kReplyWait * 5;
    while (*state == X11Transfer::State::kMoreChunks) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      xcb_generic_event_t* event = left.count() > 0 ? reader_.next_event(left) : nullptr;
      if (!event) return base::make_error("the clipboard owner stopped sending");
      // Our own fetch deletes the property and so causes a PropertyNotify as well; only a new
      // value of our property means that a chunk is ready.
      bool fresh =
          (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
          reinterpret_cast<xcb_property_notify_event_t*>(event)->state == XCB_PROPERTY_NEW_VALUE &&
          reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == property_;
      std::free(event);
      if (!fresh) continue;
      state = fetch(transfer.next_request_length(),
                    [&](const X11Property& p) { return transfer.add_chunk(p); });
      if (!state) return std::unexpected(state.error());
    }
    return transfer.take();
  }

  // One outgoing INCR transfer, identified by requestor window and property together. The list is
  // local to serve(), so it needs no lock.
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    // Sharing ownership keeps the bytes valid when write() replaces the offer in the middle of the
    // transfer.
    SharedBytes data;  // the offer's own bytes, not a copy
    std::size_t offset = 0;
    std::chrono::steady_clock::time_point progress;  // last chunk asked for
  };

  void serve() {
    auto* c = owner_.c;
    xcb_atom_t atom_type = XCB_ATOM_ATOM;
    std::vector<Transfer> transfers;
    while (!stop_) {
      // A requestor that went away (or stopped asking) in the middle of an INCR transfer never
      // deletes the property again: its transfer ends once it has asked for nothing for a while.
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(transfers, [&](const Transfer& t) { return now - t.progress > kIncrStall; });
      incr_count_.store(transfers.size());
      // The short wait bounds how long a stop request or a stalled transfer goes unnoticed while
      // no events arrive.
      xcb_generic_event_t* event = owner_.next_event(std::chrono::milliseconds(50));
      if (!event) {
        // A null event with a healthy connection is a mere time-out; with a broken one nothing
        // more can be served and the thread ends.
        if (xcb_connection_has_error(c)) return;
        continue;
      }
      std::uint8_t kind = event->response_type & 0x7f;
      // Runs on this thread before the event is handled and without the mutex held.
      if (before_event_) before_event_(kind);
      if (kind == XCB_SELECTION_CLEAR) {
        auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(event);
        // The notice may be older than a write that took the selection back since (its offer
        // already stored): the offer goes only while another window holds the selection.
        std::lock_guard lock(mutex_);
        // Asking under the lock keeps write() from storing a new offer between the answer and the
        // erase.
        if (!owns(e->selection)) offers_.erase(e->selection);
      } else if (kind == XCB_SELECTION_REQUEST) {
        auto* e = reinterpret_cast<xcb_selection_request_event_t*>(event);
        // Older clients may leave the property unset; by convention the target atom then names the
        // property to use.
        xcb_atom_t property = e->property == XCB_ATOM_NONE ? e->target : e->property;
        bool answered = false;
        std::lock_guard lock(mutex_);
        auto offer = offers_.find(e->selection);
        if (offer != offers_.end()) {
          if (e->target == targets_) {
            // TARGETS lists itself along with the stored formats. The list goes out with format 32
            // because atoms are 32-bit values.
            std::vector<xcb_atom_t> list{targets_};
            for (const auto& [a, _] : offer->second) list.push_back(a);
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, e->requestor, property, atom_type, 32,
                                static_cast<std::uint32_t>(list.size()), list.data());
            answered = true;
          } else if (auto it = offer->second.find(e->target); it != offer->second.end()) {
            const Bytes& bytes = *it->second;
            if (bytes.size() > kChunk) {
              // The transfer is driven by deletions on the requestor's window, so they are
              // selected before the INCR property is set; otherwise the first one could be missed.
              std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
              xcb_change_window_attributes(c, e->requestor, XCB_CW_EVENT_MASK, &mask);
              auto size = static_cast<std::uint32_t>(bytes.size());
              // This first value carries the total size and no content. The first chunk follows
              // once the requestor has deleted it.
              xcb_change_property(c, XCB_PROP_MODE_REPLACE, e->requestor, property, incr_, 32, 1,
                                  &size);
              // A request for the same property starts that transfer again; past the limit, the
              // transfer that asked least recently makes room: a new reader is always served.
              std::erase_if(transfers, [&](const Transfer& t) {
                return t.requestor == e->requestor && t.property == property;
              });
              if (transfers.size() >= kIncrTransferLimit) {
                transfers.erase(std::min_element(
                    transfers.begin(), transfers.end(),
                    [](const Transfer& a, const Transfer& b) { return a.progress < b.progress; }));
              }
              transfers.push_back({e->requestor, property, e->target, it->second, 0,
                                   std::chrono::steady_clock::now()});
              incr_count_.store(transfers.size());
            } else {
              xcb_change_property(c, XCB_PROP_MODE_REPLACE, e->requestor, property, e->target, 8,
                                  static_cast<std::uint32_t>(bytes.size()), bytes.data());
            }
            answered = true;
          }
        }
        xcb_selection_notify_event_t reply{};
        reply.response_type = XCB_SELECTION_NOTIFY;
        reply.time = e->time;
        reply.requestor = e->requestor;
        reply.selection = e->selection;
        reply.target = e->target;
        // An unknown selection or target is answered too, with no property, so the requestor
        // learns of the refusal at once and need not wait for a time-out.
        reply.property = answered ? property : xcb_atom_t{XCB_ATOM_NONE};
        // Sent after the property is set, since the requestor fetches the property as soon as it
        // gets this notice.
        xcb_send_event(c, 0, e->requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&reply));
      } else if (kind == XCB_PROPERTY_NOTIFY) {
        auto* e = reinterpret_cast<xcb_property_notify_event_t*>(event);
        // Writing a chunk raises a PropertyNotify of its own with the new-value state; reacting to
        // it would overwrite a chunk not yet read.
        if (e->state == XCB_PROPERTY_DELETE) {
          for (auto it = transfers.begin(); it != transfers.end(); ++it) {
            if (it->requestor != e->window || it->property != e->atom) continue;
            // For 600000 bytes the chunks are 262144, 262144 and 75712 bytes, and the deletion
            // after that gives n = 0. The empty value is still written, as it tells the requestor
            // that the transfer is complete.
            std::size_t n = std::min(kChunk, it->data->size() - it->offset);
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                                static_cast<std::uint32_t>(n), it->data->data() + it->offset);
            it->offset += n;
            it->progress = std::chrono::steady_clock::now();
            // Erasing invalidates the iterator; the break below leaves the loop before it is used
            // again.
            if (n == 0) transfers.erase(it);
            incr_count_.store(transfers.size());
            break;
          }
        }
      }
      std::free(event);
      xcb_flush(c);
    }
  }

  Connection reader_;
  // Used by both the owner thread and write(); xcb allows calls on one connection from several
  // threads.
  Connection owner_;
  xcb_atom_t clipboard_ = 0, targets_ = 0, incr_ = 0, utf8_ = 0, property_ = 0;
  // Guards offers_ and keeps storing an offer and requesting the selection together as one step
  // for the owner thread.
  std::mutex mutex_;
  // The inner map goes from target atom to bytes. Writing to one selection replaces its whole
  // inner map and leaves the other selection alone.
  std::map<xcb_atom_t, std::map<xcb_atom_t, SharedBytes>> offers_;  // by selection
  std::atomic<std::size_t> incr_count_{0};
  std::atomic<bool> stop_{false};
  // Set before the owner thread starts.
  X11OwnerEventHook before_event_;
  std::thread server_;
};

class X11Backend : public ClipboardBackend {
 public:
  explicit X11Backend(X11OwnerEventHook before_owner_event)
      : before_owner_event_(std::move(before_owner_event)) {}
  base::Result<std::unique_ptr<ClipboardContext>> open() override {
    // A new context gets its own connections and thread; the hook is copied, so the backend can
    // open several.
    return X11Context::open(before_owner_event_);
  }

 private:
  X11OwnerEventHook before_owner_event_;
};

}  // namespace

std::shared_ptr<ClipboardBackend> x11_clipboard_backend(X11OwnerEventHook before_owner_event) {
  return std::make_shared<X11Backend>(std::move(before_owner_event));
}

std::size_t x11_incr_transfers(ClipboardContext& context) {
  // A context of another backend is no X11Context; the cast then gives null and the count is 0.
  auto* x11 = dynamic_cast<X11Context*>(&context);
  return x11 ? x11->incr_transfers() : 0;
}

}  // namespace libquorvane::clipboard
