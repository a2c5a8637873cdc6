#include "filter/filter_distribute.h"
