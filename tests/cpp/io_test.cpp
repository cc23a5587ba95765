// Tests for io.
#include <gtest/gtest.h>
