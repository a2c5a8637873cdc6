#include "filter/filter_stl.h"
