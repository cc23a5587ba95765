// placeholder: filled by its stage
#include "core/smooth.hpp"
