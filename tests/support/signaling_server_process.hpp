// The brivel-signaling program, started on 127.0.0.1 port 0 (BRIVEL_SIGNALING_SERVER_PROGRAM names it).
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "spawned_program.hpp"

namespace brivel::signaling::test {

class SignalingServerProcess {
public:
    explicit SignalingServerProcess(std::vector<std::string> extra_arguments = {})
        : program_(arguments(std::move(extra_arguments))), first_line_(program_.line()) {}

    // "listening ws 127.0.0.1:PORT" becomes "ws://127.0.0.1:PORT/ws"; empty when the server did not start.
    std::string url() const {
        std::istringstream words(first_line_);
        std::string listening, scheme, address;
        words >> listening >> scheme >> address;
        if (listening != "listening" || address.empty()) return {};
        return scheme + "://" + address + "/ws";
    }

private:
    static std::vector<std::string> arguments(std::vector<std::string> extra) {
        std::vector<std::string> all = {BRIVEL_SIGNALING_SERVER_PROGRAM, "--listen", "127.0.0.1:0"};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    brivel::test::SpawnedProgram program_;
    std::string first_line_;
};

}  // namespace brivel::signaling::test
