#include "libs/vqz_common/config/fake_store.h"
#include "src/ipc/channel.h"
#include "tests/support/temp_home.h"
