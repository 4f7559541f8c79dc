// Neither the deps nor the sides let the server include the client; the never-pair is named.
#include "src/client/client.h"
