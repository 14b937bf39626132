// The slot of the application state that holds the live signaling connection, or none, behind an
// asynchronous lock: one holder at a time, across a whole connection attempt.
#pragma once

#include <memory>

#include "brivel/async/async_mutex.hpp"

namespace brivel::app {

class SignalingClient;

struct SignalingSlot {
    async::AsyncMutex lock;
    std::shared_ptr<SignalingClient> client;  // read and replaced only while `lock` is held
};

}  // namespace brivel::app
