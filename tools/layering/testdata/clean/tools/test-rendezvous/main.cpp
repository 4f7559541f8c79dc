#include "tools/test-rendezvous/service.h"
