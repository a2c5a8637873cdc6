#pragma once

#include "filter/core/filter_model.h"

// Translates the node ids in m_connections into node numbers. 0 or 255.
int connect_sort(mesh_model& model);
