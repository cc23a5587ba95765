// placeholder: filled by its stage
#include "core/sdf/grid.hpp"
