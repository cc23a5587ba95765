// Tests for far_field.
#include <gtest/gtest.h>
