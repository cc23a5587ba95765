// Tests for proxy.
#include <gtest/gtest.h>
