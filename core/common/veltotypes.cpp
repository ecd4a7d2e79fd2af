#include "common/veltotypes.h"
