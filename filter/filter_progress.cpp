#include "filter/filter_progress.h"
