#include "brivel/app/receive/receive_error.hpp"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace brivel::app {
namespace {

void add_transport_chain(std::vector<std::string>& links, const transport::TransportError& error) {
    links.push_back(error.display());
    if (auto source = error.source()) links.push_back(std::move(*source));
}

std::vector<std::string> links_of(const ReceiveError::Variant& value) {
    std::vector<std::string> links;
    std::visit(Overloaded{
                   [&](const transfer::TransferError& e) {
                       links.push_back(e.display());
                       if (const auto* source = e.source()) add_transport_chain(links, *source);
                   },
                   [&](const transport::TransportError& e) { add_transport_chain(links, e); },
                   [&](const security::SecurityError& e) {
                       links.push_back(e.display());
                       if (auto cause = e.source()) links.push_back(cause->display());
                   },
                   [&](const SignalingError& e) {
                       links.push_back(e.display());
                       if (e.source()) links.push_back(*e.source());
                   },
                   [&](const ReceiveError::Message& e) {
                       links.push_back(e.text);
                       if (e.cause) add_transport_chain(links, *e.cause);
                   },
               },
               value);
    return links;
}

}  // namespace

std::string ReceiveError::display() const {
    return links_of(value()).front();
}

std::string ReceiveError::chain() const {
    return fmt::format("{}", fmt::join(links_of(value()), ": "));
}

}  // namespace brivel::app
