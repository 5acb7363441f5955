#include <gtest/gtest.h>
TEST(Po, Placeholder) {}
