#include "libs/vqz_common/config/fake_store.h"
#include "src/common/http.h"
