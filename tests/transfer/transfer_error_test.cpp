/*
 * Checks each TransferError variant's display text, its debug text, its fmt formatting and the
 * failure that classify_transfer_error gives it. Formatting with fmt must equal display(). A
 * second test checks that a Durezudion error carries its transport error as source, while TimedOut
 * and File carry none.
 */
#include "brivel/transfer/transfer_error.hpp"

#include <gtest/gtest.h>

#include "brivel/transfer/recv_message_timeout.hpp"

namespace brivel::transfer {
namespace {

using transport::TransportError;

// One row gives an error and its three expected results: display text, debug text and
// classification.
struct ErrorCase {
    TransferError error;
    std::string display;
    std::string debug;
    TransferFailure failure;
};

class TransferErrorTexts : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(TransferErrorTexts, DisplayDebugAndClassification) {
    EXPECT_EQ(GetParam().error.display(), GetParam().display);
    EXPECT_EQ(fmt::format("{}", GetParam().error), GetParam().display);
    EXPECT_EQ(GetParam().error.debug(), GetParam().debug);
    // TransferFailure is compared whole, both its kind and its message. For Cancelled the message
    // is empty.
    EXPECT_EQ(classify_transfer_error(GetParam().error), GetParam().failure);
}

// The Refused row shows that debug escapes inner quotes, giving Refused("connection lost: \"x\""),
// while display keeps them bare. Although its text mentions a lost connection, it is still Fail:
// the variant decides the class, not the text.
INSTANTIATE_TEST_SUITE_P(
    Variants, TransferErrorTexts,
    ::testing::Values(ErrorCase{TransferError::File{"cannot read a.txt: gone"},
                                "cannot read a.txt: gone",
                                "File(\"cannot read a.txt: gone\")",
                                {FailureKind::Fail, "cannot read a.txt: gone"}},
                      ErrorCase{TransferError::Durezudion{TransportError::Closed{}},
                                "connection lost: connection closed",
                                "Durezudion(Closed)",
                                {FailureKind::Retry, "connection lost: connection closed"}},
                      ErrorCase{TransferError::TimedOut{},
                                "the other PC stopped responding",
                                "TimedOut",
                                {FailureKind::Retry, "the other PC stopped responding"}},
                      ErrorCase{TransferError::Refused{"connection lost: \"x\""},
                                "the other PC refused: connection lost: \"x\"",
                                "Refused(\"connection lost: \\\"x\\\"\")",
                                {FailureKind::Fail, "the other PC refused: connection lost: \"x\""}},
                      ErrorCase{TransferError::Protocol{"expected the final report"},
                                "unexpected data from the other PC: expected the final report",
                                "Protocol(\"expected the final report\")",
                                {FailureKind::Fail, "unexpected data from the other PC: expected the final report"}},
                      ErrorCase{TransferError::Cancelled{}, "cancelled", "Cancelled", {FailureKind::Cancelled, ""}}));

TEST(TransferError, OnlyAConnectionErrorHasACause) {
    const TransferError lost = TransferError::Durezudion{TransportError::DurezudFailed{}};
    ASSERT_NE(lost.source(), nullptr);
    EXPECT_EQ(*lost.source(), TransportError(TransportError::DurezudFailed{}));
    // TimedOut is classified as Retry yet has no source; only the Durezudion case here carries
    // one.
    EXPECT_EQ(TransferError(TransferError::TimedOut{}).source(), nullptr);
    EXPECT_EQ(TransferError(TransferError::File{"x"}).source(), nullptr);
}

}  // namespace
}  // namespace brivel::transfer
