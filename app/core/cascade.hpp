// Where a new window goes when others are open: a step down and to the
// right of the last one, so that it never hides that one exactly; back at
// the top left of the screen's free area when the step would take it past
// the bottom or the right edge.
#pragma once

namespace ombix::app::cascade {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};
struct Point {
    int x = 0, y = 0;
};

inline constexpr int kStep = 28;

// `last` is the frame of the window opened last, `size` the new window's
// frame size, `screen` the screen's free area.
Point next_position(const Rect& last, int width, int height, const Rect& screen);

}  // namespace ombix::app::cascade
