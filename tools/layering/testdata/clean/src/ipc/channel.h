#pragma once

#include "libs/base/result.h"
#include "libs/vqz_common/config/config.h"
