#include "sync/objects.h"
