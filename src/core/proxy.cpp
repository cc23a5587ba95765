// placeholder: filled by its stage
#include "core/proxy.hpp"
