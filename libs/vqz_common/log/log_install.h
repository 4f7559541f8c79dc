#pragma once

#include <memory>

namespace spdlog {
class logger;
}

namespace vqz_common::log {

class TargetFilter;

namespace detail {
// Makes `logger` the process's logger under `filter`; only the first call takes effect. The
// log set-up of the configuration store and the tests' log captures go through here.
bool install(std::shared_ptr<spdlog::logger> logger, const TargetFilter& filter);
}  // namespace detail

}  // namespace vqz_common::log
