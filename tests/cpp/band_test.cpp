// Tests for band.
#include <gtest/gtest.h>
