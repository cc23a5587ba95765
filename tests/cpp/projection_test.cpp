// Tests for projection.
#include <gtest/gtest.h>
