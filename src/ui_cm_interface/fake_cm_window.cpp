#include "src/ui_cm_interface/fake_cm_window.h"

#include <algorithm>
#include <utility>

namespace libquorvane::ui_cm_interface {

void FakeCmWindow::call_page(const CmPageCall& call) {
  CmPageCall kept = call;
  for (auto& arg : kept.args) {
    if (auto* text = std::get_if<std::string>(&arg); text && text->size() > 256) {
      arg = "<" + std::to_string(text->size()) + " bytes>";
    }
  }
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(kept));
  }
  changed_.notify_all();
}

void FakeCmWindow::end_main_loop() {
  {
    std::lock_guard lock(mutex_);
    ++main_loop_ends_;
  }
  changed_.notify_all();
}

std::vector<CmPageCall> FakeCmWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<CmPageCall> FakeCmWindow::calls(const std::string& event) const {
  std::vector<CmPageCall> found;
  for (auto& call : calls()) {
    if (call.event == event) found.push_back(std::move(call));
  }
  return found;
}

int FakeCmWindow::main_loop_ends() const {
  std::lock_guard lock(mutex_);
  return main_loop_ends_;
}

bool FakeCmWindow::wait_for(const std::function<bool(const std::vector<CmPageCall>&)>& done,
                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done(calls_); });
}

bool FakeCmWindow::wait_for_event(const std::string& event, std::size_t n) const {
  return wait_for([&](const std::vector<CmPageCall>& calls) {
    return static_cast<std::size_t>(std::count_if(
               calls.begin(), calls.end(), [&](const auto& c) { return c.event == event; })) >= n;
  });
}

bool FakeCmWindow::wait_for_main_loop_end() const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return main_loop_ends_ > 0; });
}

std::string FakeCmConfig::read_builtin_setting(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto found = builtin_.find(key);
  return found == builtin_.end() ? std::string() : found->second;
}

void FakeCmConfig::set_local_option(std::string key, std::string value) {
  std::lock_guard lock(mutex_);
  local_[std::move(key)] = std::move(value);
}

void FakeCmConfig::set_builtin(std::string key, std::string value) {
  std::lock_guard lock(mutex_);
  builtin_[std::move(key)] = std::move(value);
}

std::map<std::string, std::string> FakeCmConfig::local_options() const {
  std::lock_guard lock(mutex_);
  return local_;
}

}  // namespace libquorvane::ui_cm_interface
