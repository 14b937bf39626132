// libsodium must be initialised once before its random source or primitives are used.
#pragma once

namespace brivel::platform {

// Initialises libsodium on the first call (thread-safe); later calls do nothing. Ends the program when the
// library cannot be initialised, since no secret could then be made safely.
void ensure_sodium();

}  // namespace brivel::platform
