// Tests for settings.
#include <gtest/gtest.h>
