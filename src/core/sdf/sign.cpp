// placeholder: filled by its stage
#include "core/sdf/distance_volume.hpp"
