// placeholder: filled by its stage
#include "core/sdf/projection.hpp"
