#include "filter/filter_convert.h"
