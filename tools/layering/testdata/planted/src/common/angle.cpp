#include <src/ipc/channel.h>
