// Tests for obj.
#include <gtest/gtest.h>
