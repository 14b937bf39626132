/*
 * Checks SecurityError across its twelve variants: each one's tag index, display text, fmt output
 * and debug form. It also checks the conversions from a platform error and from an I/O error code,
 * and which errors carry a cause.
 */
#include "brivel/security/security_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace brivel::security {
namespace {

// Tags follow the variants' order, 0 to 11. Display puts a fixed phrase before each payload, and
// the debug form names the variant with its fields.
TEST(SecurityError, TextsTagsAndDebugFormsOfEveryVariant) {
    struct Case {
        SecurityError error;
        std::size_t tag;
        std::string display;
        std::string debug;
    } cases[] = {
        {SecurityError::Store{"secret store error: x"}, 0, "secret store I/O failed: secret store error: x",
         "Store(\"secret store error: x\")"},
        {SecurityError::Identity{"stored device identity seed has the wrong length"}, 1,
         "device identity error: stored device identity seed has the wrong length",
         "Identity(\"stored device identity seed has the wrong length\")"},
        {SecurityError::Hash{"invalid hash"}, 2, "password hashing failed: invalid hash", "Hash(\"invalid hash\")"},
        {SecurityError::WrongPassword{}, 3, "wrong password", "WrongPassword"},
        {SecurityError::TooShort{8}, 4, "the password must be at least 8 characters", "TooShort { min: 8 }"},
        {SecurityError::BadPin{}, 5, "use 8 to 12 digits", "BadPin"},
        {SecurityError::BadUsername{}, 6, "enter a username", "BadUsername"},
        {SecurityError::Pake{"corrupt message"}, 7, "PAKE key exchange failed: corrupt message",
         "Pake(\"corrupt message\")"},
        {SecurityError::ConfirmMismatch{}, 8,
         "authentication confirmation mismatch (wrong password or man-in-the-middle)", "ConfirmMismatch"},
        {SecurityError::LockedOut{299}, 9, "too many failed attempts; locked out for 299s",
         "LockedOut { retry_after_secs: 299 }"},
        {SecurityError::from_io(std::error_code(ENOSPC, std::system_category())), 10,
         "audit log I/O failed: No space left on device (os error 28)",
         "Audit(Os { code: 28, message: \"No space left on device\" })"},
        {SecurityError::AuditSerde{"invalid UTF-8 byte"}, 11, "audit log serialization failed: invalid UTF-8 byte",
         "AuditSerde(\"invalid UTF-8 byte\")"},
    };
    for (const auto& c : cases) {
        // The display text is streamed with a failed tag check so the failing row can be told
        // apart.
        EXPECT_EQ(c.error.tag(), c.tag) << c.display;
        EXPECT_EQ(c.error.display(), c.display);
        // fmt formatting must give the same text as display().
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

// The platform error's display already begins "secret store error:", so the Store text nests one
// prefix inside the other.
TEST(SecurityError, PlatformErrorBecomesStoreWithItsDisplayText) {
    auto error = SecurityError::from_platform(platform::WindowsPlatformError::secret_store(
        "writing /d/secrets/a.bin failed: Permission denied (os error 13)"));
    ASSERT_TRUE(error.is<SecurityError::Store>());
    EXPECT_EQ(error.display(),
              "secret store I/O failed: secret store error: writing /d/secrets/a.bin failed: Permission denied (os "
              "error 13)");
}

TEST(SecurityError, OnlyAuditHasACause) {
    // from_io keeps the I/O error as its source, while BadPin has none.
    EXPECT_EQ(SecurityError::from_io(std::error_code(EIO, std::system_category())).source(),
              platform::IoError::from_os(EIO));
    EXPECT_EQ(SecurityError(SecurityError::BadPin{}).source(), std::nullopt);
}

}  // namespace
}  // namespace brivel::security
