// Shared code includes neither side, whatever the deps would say.
#include "src/client/client.h"
