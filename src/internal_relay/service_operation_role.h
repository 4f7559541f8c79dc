#pragma once

// The privileged helper that "pkexec" runs for the managed service
// ("--internal-service-operation=" and an operation word).

#include <functional>
#include <string>
#include <string_view>

#include "libs/base/result.h"
#include "src/internal_relay/managed_service.h"

namespace libquorvane::internal_relay {

struct ServiceOperationDeps {
  std::function<std::string()> effective_username;
  ManagedServiceDeps service;
};

// The operation's outcome: the empty text on success, else the error.
std::string service_operation(std::string_view word, const ServiceOperationDeps& deps);
// {"error":..,"success":..}
std::string service_operation_line(const std::string& error);
// The role body: prints the one JSON line and fails with the error (the start-up then reports it
// and ends with status 1).
base::Result<void> run_service_operation_role(std::string_view word);

}  // namespace libquorvane::internal_relay
