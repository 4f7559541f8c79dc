#pragma once

#include "src/common/http.h"
