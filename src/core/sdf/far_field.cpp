// placeholder: filled by its stage
#include "core/sdf/far_field.hpp"
