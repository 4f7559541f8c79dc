#pragma once

// The store behind the tests' in-memory stand-ins for the local options that code reads and
// writes through an interface of its own (the codecs', the desktop portal's): text values by key,
// as the configuration keeps them.

#include <map>
#include <mutex>
#include <string>

namespace test_support {

// A key never written reads as the empty text, and writing the empty text removes the key. Safe
// to use from several threads at once.
class OptionValues {
 public:
  std::string get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    return found == values_.end() ? "" : found->second;
  }
  void set(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    if (value.empty())
      values_.erase(key);
    else
      values_[key] = value;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

}  // namespace test_support
