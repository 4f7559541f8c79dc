#include "src/ui/remote/page_callbacks.h"

#include <limits>
#include <utility>
#include <vector>

#include "libs/base/utf8_text.h"
#include "libs/pixora/src/common/decoder.h"
#include "libs/vqz_common/log/log.h"
#include "src/client/io_loop.h"

namespace libquorvane::ui::remote {

namespace {

constexpr const char* kTarget = "libquorvane::ui::remote";

Value text_value(const qv_engine_api* api, std::string_view bytes) {
  return Value::text(api, base::utf8_lossy(bytes));
}

Value integer_value(const qv_engine_api* api, long double n) {
  if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max())
    return Value::i32(api, static_cast<int32_t>(n));
  return Value::f64(api, static_cast<double>(n));
}

// A page function that is missing or throws changes nothing for the session: the page is the
// user's to fix, so its failure is only worth a debug line.
void call_done(void*, const qv_value*, const char* error) {
  if (error) LOG_DEBUG(kTarget, "{}", error);
}

}  // namespace

Value json_to_value(const qv_engine_api* api, const nlohmann::json& data) {
  using Type = nlohmann::json::value_t;
  switch (data.type()) {
    case Type::null:
      return {api, api->value_null()};
    case Type::boolean:
      return Value::boolean(api, data.get<bool>());
    case Type::number_integer:
      return integer_value(api, static_cast<long double>(data.get<int64_t>()));
    case Type::number_unsigned:
      return integer_value(api, static_cast<long double>(data.get<uint64_t>()));
    case Type::number_float:
      return Value::f64(api, data.get<double>());
    case Type::string:
      return text_value(api, data.get_ref<const std::string&>());
    case Type::binary: {
      const auto& bytes = data.get_binary();
      return {api, api->value_bytes(bytes.data(), bytes.size())};
    }
    case Type::array: {
      qv_value* array = api->value_array();
      Value owned(api, array);
      size_t index = 0;
      for (const auto& item : data)
        api->value_set_at(array, index++, json_to_value(api, item).get());
      return owned;
    }
    case Type::object: {
      qv_value* map = api->value_map();
      Value owned(api, map);
      for (const auto& [key, item] : data.items())
        api->value_set_key(map, base::utf8_lossy(key).c_str(), json_to_value(api, item).get());
      return owned;
    }
    case Type::discarded:
      break;
  }
  return Value::undefined(api);
}

SessionPage::SessionPage(const qv_engine_api* api, ui_session_interface::OptionReader option,
                         std::function<bool(std::string_view)> login_prompt)
    : api_(api), option_(std::move(option)), login_prompt_(std::move(login_prompt)) {}

SessionPage::~SessionPage() {
  detach();
  set_video(nullptr);
}

void SessionPage::attach(qv_element* root) {
  qv_element* ref = root ? api_->element_ref(root) : nullptr;
  std::lock_guard lock(element_mutex_);
  if (element_) api_->element_release(element_);
  element_ = ref;
}

void SessionPage::detach() { attach(nullptr); }

void SessionPage::set_video(qv_video* video) {
  qv_video* ref = video ? api_->video_ref(video) : nullptr;
  std::lock_guard lock(video_mutex_);
  if (video_) api_->video_release(video_);
  video_ = ref;
}

void SessionPage::set_login_config(client::SharedLoginConfig lc) {
  if (!lc) return;
  std::lock_guard lock(lc_mutex_);
  lc_ = std::move(lc);
}

void SessionPage::call(std::string_view name, const nlohmann::json& args) {
  if (name == "setDisplay") {
    display_changed(args);
    return;
  }
  call_page(name, args);
}

// The engine copies the arguments when it queues a call, so nothing of ours has to outlive it:
// the calls whose arguments other builds keep alive in a registry ("msgbox_retry",
// "setPermission", "closeSuccess", "updateQualityStatus") take the same road as the rest.
void SessionPage::call_page(std::string_view name, const nlohmann::json& args) {
  std::vector<Value> values;
  if (args.is_array()) {
    values.reserve(args.size());
    for (const auto& item : args) values.push_back(json_to_value(api_, item));
  } else if (!args.is_null()) {
    values.push_back(json_to_value(api_, args));
  }
  std::vector<const qv_value*> argv;
  argv.reserve(values.size());
  for (const auto& v : values) argv.push_back(v.get());
  const std::string function = base::utf8_lossy(name);

  std::lock_guard lock(element_mutex_);
  if (!element_) return;
  if (api_->element_call(element_, function.c_str(), argv.size(), argv.data(), call_done,
                         nullptr) != 0)
    LOG_DEBUG(kTarget, "The page is gone: {} dropped", function);
}

void SessionPage::display_changed(const nlohmann::json& args) {
  nlohmann::json shown = args;
  if (shown.is_array() && shown.size() >= 6) {
    const auto& scale = shown[5];
    if (!scale.is_number() || !(scale.get<double>() > 0)) shown[5] = 1.0;
  }
  call_page("setDisplay", shown);

  if (!shown.is_array() || shown.size() < 4 || !shown[2].is_number_integer() ||
      !shown[3].is_number_integer())
    return;
  const auto width = shown[2].get<int64_t>();
  const auto height = shown[3].get<int64_t>();
  // The geometry is the peer's word: the video is prepared only for a size the decoder can hand
  // out, so a display stated larger holds no buffers for pictures that never come.
  constexpr auto kMaxSide = static_cast<int64_t>(pixora::common::kMaxDecodedSide);
  std::lock_guard lock(video_mutex_);
  if (!video_) return;
  const bool ok = width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide &&
                  api_->video_start(video_, static_cast<int>(width), static_cast<int>(height),
                                    QV_PIXELS_BGRA) == 0;
  LOG_INFO(kTarget, "[video] reinitialized: {}", ok);
}

void SessionPage::msgbox(std::string_view type, std::string_view title, std::string_view text,
                         std::string_view link) {
  client::SharedLoginConfig lc;
  {
    std::lock_guard lock(lc_mutex_);
    lc = lc_;
  }
  ui_session_interface::session_classify_error(*lc, this, option_, type, title, text, link);
}

bool SessionPage::render(const std::uint8_t* pixels, std::size_t stride, int width, int height) {
  std::lock_guard lock(video_mutex_);
  if (!video_) return false;
  if (api_->video_render(video_, pixels, stride, width, height) == 0) return true;
  // The first frame, or one of a size the display change did not announce.
  if (api_->video_start(video_, width, height, QV_PIXELS_BGRA) != 0) return false;
  return api_->video_render(video_, pixels, stride, width, height) == 0;
}

void SessionPage::show_image(std::size_t, const pixora::common::ImageRgb& image) {
  if (image.fmt != pixora::common::ImageFormat::kARGB) return;
  constexpr std::size_t kMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
  if (image.w == 0 || image.h == 0 || image.w > kMax || image.h > kMax) return;
  if (image.raw.size() < image.stride() * image.h) return;
  render(image.raw.data(), image.stride(), static_cast<int>(image.w), static_cast<int>(image.h));
}

bool SessionPage::login_prompt(std::string_view error) {
  if (login_prompt_) return login_prompt_(error);
  return client::login_prompt_boxes(*this, error);
}

}  // namespace libquorvane::ui::remote
