// placeholder: filled by its stage
#include "core/sdf/band.hpp"
