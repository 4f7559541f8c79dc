// A test plays the other side's peer when its library names that side in TEST_DEPS.
#include "src/audio/player.h"

#include "src/client/client.h"
