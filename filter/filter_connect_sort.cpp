#include "filter/filter_connect_sort.h"
