// Tests for log.
#include <gtest/gtest.h>
