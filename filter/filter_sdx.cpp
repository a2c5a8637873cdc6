#include "filter/filter_sdx.h"
