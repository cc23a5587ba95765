// Tests for grid.
#include <gtest/gtest.h>
