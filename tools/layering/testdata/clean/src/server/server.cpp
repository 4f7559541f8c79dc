#include "src/server/server.h"
