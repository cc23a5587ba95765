// Tests for gltf.
#include <gtest/gtest.h>
