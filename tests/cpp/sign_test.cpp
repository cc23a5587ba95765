// Tests for sign.
#include <gtest/gtest.h>
