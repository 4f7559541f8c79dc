// server declares client in its DEPS; the never-pair holds all the same.
#include "src/client/client.h"
