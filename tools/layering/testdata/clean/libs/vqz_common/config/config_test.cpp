#include "libs/vqz_common/config/fake_store.h"
#include "proto/message.pb.h"
#include "tests/support/temp_home.h"
