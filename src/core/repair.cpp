// placeholder: filled by its stage
#include "core/repair.hpp"
