#pragma once

#include <string>

#include "src/ipc/channel.h"
