#include "src/internal_relay/service_operation_role.h"

#include <iostream>
#include <nlohmann/json.hpp>

#include "src/platform/linux/linux_platform.h"

namespace libquorvane::internal_relay {

std::string service_operation(std::string_view word, const ServiceOperationDeps& deps) {
  if (deps.effective_username() != "root")
    return "Für den Dienstvorgang sind Administratorrechte erforderlich.";
  base::Result<void> done;
  if (word == "install") {
    done = install_managed_service(false, false, deps.service);
  } else if (word == "replace") {
    done = install_managed_service(true, false, deps.service);
  } else if (word == "update") {
    done = install_managed_service(false, true, deps.service);
  } else if (word == "uninstall") {
    done = uninstall_managed_service(deps.service);
  } else {
    return "Der Dienstauftrag ist unbekannt.";
  }
  return done ? std::string() : done.error().message();
}

std::string service_operation_line(const std::string& error) {
  nlohmann::json j = nlohmann::json::object();
  j["error"] = error;
  j["success"] = error.empty();
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<void> run_service_operation_role(std::string_view word) {
  ServiceOperationDeps deps;
  deps.effective_username = [] { return platform::linux::effective_username(); };
  deps.service = default_managed_service_deps();
  const std::string error = service_operation(word, deps);
  std::cout << service_operation_line(error) << '\n' << std::flush;
  if (!error.empty()) return base::make_error(error);
  return {};
}

}  // namespace libquorvane::internal_relay
