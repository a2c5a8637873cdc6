#include "filter/filter_ucd_binary.h"
