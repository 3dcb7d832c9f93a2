// Mounting a disc image: the volume recognition area (sectors 16 on) says
// which file systems the image carries; UDF is read when announced, ISO
// 9660 when UDF is absent or fails. The catalogue is built anew for every
// operation.
#pragma once

#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/progress.hpp"
#include "engine/formats/disc_common/sector.hpp"

namespace ombix::cdimage {

struct ImageCatalogue {
    ImageSource source;
    std::vector<ImageEntry> entries;  // listing order: index = entry index

    static Result<ImageCatalogue> build(const ImageSpec& spec, Progress& progress);
};

}  // namespace ombix::cdimage
