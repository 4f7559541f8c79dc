#include "libs/base/result.h"
