#include <gtest/gtest.h>
TEST(SiftProgram, Placeholder) {}
