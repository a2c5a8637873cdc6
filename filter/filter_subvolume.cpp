#include "filter/filter_subvolume.h"
