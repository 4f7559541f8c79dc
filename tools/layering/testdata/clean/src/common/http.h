#pragma once

#include "libs/base/result.h"
#include "src/ipc/channel.h"
