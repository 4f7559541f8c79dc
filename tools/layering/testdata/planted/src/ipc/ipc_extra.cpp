#include "proto/message.pb.h"
