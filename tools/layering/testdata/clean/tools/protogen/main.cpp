#include "tools/protogen/schema.h"
