#include "filter/filter_kvsml.h"
