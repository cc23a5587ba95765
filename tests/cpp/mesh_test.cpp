// Tests for mesh.
#include <gtest/gtest.h>
