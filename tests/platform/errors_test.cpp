/*
 * Checks how OS error codes and the platform error type become text: a system-category code gives
 * its system message followed by "(os error N)", an error from another category gives its bare
 * message, and the platform error has a display form and a debug form. In the debug form, quotes
 * inside the message are backslash-escaped.
 */
#include <cerrno>
#include <future>

#include <gtest/gtest.h>

#include "brivel/platform/io_error.hpp"
#include "brivel/platform/windows_platform_error.hpp"

namespace brivel::platform {
namespace {

TEST(IoErrorText, SystemMessageFollowedByTheCode) {
    // A plain int errno is read in the system category, just as the explicit error_code on the
    // next line is.
    EXPECT_EQ(io_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_EQ(io_error_text(std::error_code(ENOENT, std::system_category())), "No such file or directory (os error 2)");
    EXPECT_EQ(io_error_text(std::make_error_code(std::errc::is_a_directory)), "Is a directory (os error 21)");
}

TEST(IoErrorText, ErrorWithoutOsCodeIsItsMessageAlone) {
    // A future error belongs to the future category, not the system one, so no "(os error N)"
    // suffix is expected.
    auto error = std::make_error_code(std::future_errc::broken_promise);
    EXPECT_EQ(io_error_text(error), error.message());
    EXPECT_EQ(IoError::from(error).debug(), "Other(\"" + error.message() + "\")");
    EXPECT_EQ(IoError::from_os(EACCES).debug(), "Os { code: 13, message: \"Permission denied\" }");
}

TEST(WindowsPlatformError, DisplayAndDebugForms) {
    auto store = WindowsPlatformError::secret_store("writing /x failed: \"quoted\"");
    EXPECT_EQ(store.display(), "secret store error: writing /x failed: \"quoted\"");
    // The debug form escapes the inner quotes, while display and fmt formatting keep them as
    // given.
    EXPECT_EQ(store.debug(), "SecretStore(\"writing /x failed: \\\"quoted\\\"\")");
    EXPECT_EQ(fmt::format("{}", store), store.display());

    auto system = system_call_error("registering start at sign-in", std::error_code(EACCES, std::system_category()));
    EXPECT_EQ(system.kind(), WindowsPlatformError::Kind::System);
    EXPECT_EQ(system.display(), "system call failed: registering start at sign-in: Permission denied (os error 13)");
    EXPECT_EQ(system.debug(), "System(\"registering start at sign-in: Permission denied (os error 13)\")");
}

}  // namespace
}  // namespace brivel::platform
