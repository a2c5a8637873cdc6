#include "filter/filter_octree.h"
