// placeholder: filled by its stage
#include "core/marching_cubes.hpp"
