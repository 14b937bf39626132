// The text a failed receive writes to the log: the error and each cause under it, every one written once
// although most errors already show their cause in their own text.
#include "brivel/app/receive/receive_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace brivel::app {
namespace {

using transport::ReadExactError;
using transport::TransportError;

TEST(ReceiveError, ChainWritesEachCauseOnce) {
    const TransportError closed_by_sender =
        TransportError::Read{{ReadExactError::Kind::Failed, 0, "closed by peer (code 0)"}};
    struct Case {
        ReceiveError error;
        std::string display;
        std::string chain;
    };
    const Case cases[] = {
        {transfer::TransferError(transfer::TransferError::Durezudion{closed_by_sender}),
         "connection lost: QUIC read failed: closed by peer (code 0)",
         "connection lost: QUIC read failed: closed by peer (code 0)"},
        {closed_by_sender, "QUIC read failed: closed by peer (code 0)", "QUIC read failed: closed by peer (code 0)"},
        // A context whose own text does not show its cause is followed by it.
        {ReceiveError::message("waiting for the sender to connect", TransportError::DurezudFailed{}),
         "waiting for the sender to connect",
         "waiting for the sender to connect: all connection attempts (direct P2P and relay) failed"},
        {ReceiveError::message("waiting for the sender to connect",
                               TransportError::Durezudion{{"handshake timed out"}}),
         "waiting for the sender to connect",
         "waiting for the sender to connect: QUIC connection failed: handshake timed out"},
        {security::SecurityError::from_io(std::error_code(EACCES, std::system_category())),
         "audit log I/O failed: Permission denied (os error 13)",
         "audit log I/O failed: Permission denied (os error 13)"},
        {transfer::TransferError(transfer::TransferError::TimedOut{}), "the other PC stopped responding",
         "the other PC stopped responding"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.chain(), c.chain);
    }
}

}  // namespace
}  // namespace brivel::app
