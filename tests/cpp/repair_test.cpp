// Tests for repair.
#include <gtest/gtest.h>
