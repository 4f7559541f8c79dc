#pragma once

#include "libs/base/result.h"
