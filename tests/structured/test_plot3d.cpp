#include "filter/structured/filter_plot3d.h"
