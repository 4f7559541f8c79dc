// The DEPS of config (the log) do not reach the libraries above it.
#include "libs/vqz_common/log/log.h"
#include "src/common/http.h"
