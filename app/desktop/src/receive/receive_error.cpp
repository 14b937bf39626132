/*
 * Turns a receive error into text through its chain of causes. links_of visits each alternative
 * and adds its own text, then its causes. display gives the outermost link, and chain joins all
 * links with ": ".
 */
#include "brivel/app/receive/receive_error.hpp"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace brivel::app {
namespace {

// The causes of an error, outermost first. Most errors already end their own text with their cause's
// ("connection lost: QUIC read failed: ..."): such a cause is not written again.
class Links {
public:
    void add(std::string text) {
        // Only the previous link is compared: after "connection lost: QUIC read failed", adding
        // "QUIC read failed" is skipped.
        if (!links_.empty() && links_.back().ends_with(text)) return;
        links_.push_back(std::move(text));
    }
    const std::vector<std::string>& all() const { return links_; }

private:
    std::vector<std::string> links_;
};

void add_transport_chain(Links& links, const transport::TransportError& error) {
    links.add(error.display());
    if (auto source = error.source()) links.add(std::move(*source));
}

std::vector<std::string> links_of(const ReceiveError::Variant& value) {
    Links links;
    std::visit(Overloaded{
                   [&](const transfer::TransferError& e) {
                       links.add(e.display());
                       if (const auto* source = e.source()) add_transport_chain(links, *source);
                   },
                   [&](const transport::TransportError& e) { add_transport_chain(links, e); },
                   [&](const security::SecurityError& e) {
                       links.add(e.display());
                       if (auto cause = e.source()) links.add(cause->display());
                   },
                   [&](const SignalingError& e) {
                       links.add(e.display());
                       if (e.source()) links.add(*e.source());
                   },
                   [&](const ReceiveError::Message& e) {
                       links.add(e.text);
                       if (e.cause) add_transport_chain(links, *e.cause);
                   },
               },
               value);
    return links.all();
}

}  // namespace

std::string ReceiveError::display() const {
    // Each visitor adds the error's own text first into an empty list, so the list is never empty
    // here.
    return links_of(value()).front();
}

std::string ReceiveError::chain() const {
    // For example, the links "timed out" and "no reply" give "timed out: no reply".
    return fmt::format("{}", fmt::join(links_of(value()), ": "));
}

}  // namespace brivel::app
