// Tests for smooth.
#include <gtest/gtest.h>
