#include "filter/filter_ucd_ascii.h"
