#include "app/core/cascade.hpp"

namespace ombix::app::cascade {

Point next_position(const Rect& last, int width, int height, const Rect& screen) {
    Point p{last.x + kStep, last.y + kStep};
    const bool past_right = p.x + width > screen.x + screen.width;
    const bool past_bottom = p.y + height > screen.y + screen.height;
    if (past_right || past_bottom) {
        // Start a new run from the top left, a step in, so that it does not
        // land exactly on a window of the first run either.
        p = Point{screen.x + kStep, screen.y + kStep};
        if (p.x + width > screen.x + screen.width) p.x = screen.x;
        if (p.y + height > screen.y + screen.height) p.y = screen.y;
    }
    return p;
}

}  // namespace ombix::app::cascade
