// Why a signaling connection could not be opened and registered, or a request could not be sent. The display
// text is the error's own; the full text adds its cause, joined by ": ".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace brivel::app {

class SignalingError {
public:
    enum class Kind {
        TimedOut,                  // opening, handshake and registration took too long
        Connecting,                // the connection could not be opened; the cause says why
        RefusedRegistration,       // the server answered the registration with an error
        ClosedDuringRegistration,  // the connection ended before the registration did
        WebSocket,                 // a read or write on the connection failed
        Undecodable,               // a message that could not be decoded
    };

    static constexpr std::string_view timed_out_text = "timed out connecting to the server";
    static constexpr std::string_view connecting_text = "connecting to signaling server";
    static constexpr std::string_view refused_format = "signaling error during registration: {}";
    static constexpr std::string_view closed_text = "signaling connection closed during registration";

    static SignalingError timed_out() { return {Kind::TimedOut, {}, {}}; }
    static SignalingError connecting(std::string cause) { return {Kind::Connecting, {}, std::move(cause)}; }
    static SignalingError refused_registration(std::string server_text) {
        return {Kind::RefusedRegistration, std::move(server_text), {}};
    }
    static SignalingError closed_during_registration() { return {Kind::ClosedDuringRegistration, {}, {}}; }
    static SignalingError websocket(const boost::system::error_code& error) {
        return {Kind::WebSocket, error.message(), {}};
    }
    static SignalingError undecodable(std::string decode_text) {
        return {Kind::Undecodable, std::move(decode_text), {}};
    }

    Kind kind() const { return kind_; }
    // The error's own text, without its cause.
    std::string display() const;
    const std::optional<std::string>& source() const { return cause_; }
    // The own text followed by the cause: "connecting to signaling server: Connection refused".
    std::string full_text() const;

private:
    SignalingError(Kind kind, std::string detail, std::optional<std::string> cause)
        : kind_(kind), detail_(std::move(detail)), cause_(std::move(cause)) {}

    Kind kind_;
    std::string detail_;  // the server's, the WebSocket client's or the decoder's text
    std::optional<std::string> cause_;
};

}  // namespace brivel::app
