// Tests for marching_cubes.
#include <gtest/gtest.h>
