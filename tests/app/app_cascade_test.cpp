// Placing a new window beside the last one: a step down and right, and back
// to the top left of the free area when the step would leave it.
#include <gtest/gtest.h>

#include "app/core/cascade.hpp"

namespace ombix::app::cascade {
namespace {

TEST(Cascade, StepsAndWrapsInsideTheScreen) {
    const Rect screen{0, 30, 1920, 1050};  // a panel above
    struct Case {
        Rect last;
        Point want;
    };
    const Case cases[] = {
        {{500, 300, 900, 600}, {528, 328}},         // room below and right
        {{1000, 300, 900, 600}, {28, 58}},          // past the right edge
        {{500, 470, 900, 600}, {28, 58}},           // past the bottom
        {{28, 58, 900, 600}, {56, 86}},             // the second run steps on
        {{992, 452, 900, 600}, {1020, 480}},        // exactly fits
    };
    for (const Case& c : cases) {
        Point p = next_position(c.last, c.last.width, c.last.height, screen);
        EXPECT_EQ(p.x, c.want.x) << c.last.x << "," << c.last.y;
        EXPECT_EQ(p.y, c.want.y) << c.last.x << "," << c.last.y;
    }
    // A window larger than the screen starts at its corner.
    Point big = next_position({0, 30, 1920, 1050}, 1920, 1050, screen);
    EXPECT_EQ(big.x, 0);
    EXPECT_EQ(big.y, 30);
}

}  // namespace
}  // namespace ombix::app::cascade
