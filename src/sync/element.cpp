#include "sync/element.h"
