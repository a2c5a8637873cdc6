#include "filter/filter_subvolume_files.h"
