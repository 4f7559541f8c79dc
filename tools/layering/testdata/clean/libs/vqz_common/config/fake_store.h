#pragma once

#include "libs/vqz_common/config/config.h"
