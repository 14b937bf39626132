// The table of the web interface's files as the build embeds them, generated from the interface's build output
// (library brivel::embedded_ui).
#pragma once

#include <span>

#include "brivel/app/shell/embedded_assets.hpp"

namespace brivel::app {

// Every file of the interface, sorted by path.
std::span<const CompressedAsset> compressed_assets();

}  // namespace brivel::app
