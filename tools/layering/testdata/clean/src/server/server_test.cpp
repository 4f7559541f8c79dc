#include "src/server/server.h"

#include "libs/vqz_common/config/fake_store.h"
#include "libs/vqz_common/log/log.h"
#include "tools/test-rendezvous/service.h"
