#include "libs/vqz_common/config/config.h"

#include "libs/vqz_common/log/log.h"

/* Not an include:
#include "src/ipc/channel.h"
*/
