#pragma once

// The log is a DEPS of config: its sources may use it, its headers may not.
#include "libs/vqz_common/log/log.h"
