#pragma once

#include <string>

#include "libs/base/build_info.h"
