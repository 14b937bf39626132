/*
 * Gives the computer's name, or unnamed_pc_text when the platform gives none.
 */
#include "brivel/app/state/this_pc.hpp"

#include "brivel/platform/folders.hpp"

namespace brivel::app {

std::string this_pc_name() {
    return platform::computer_name().value_or(std::string(unnamed_pc_text));
}

}  // namespace brivel::app
