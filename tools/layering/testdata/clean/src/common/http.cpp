#include "src/common/http.h"

#include "proto/message.pb.h"
