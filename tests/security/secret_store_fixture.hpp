// A secret store in a scratch home folder, with the current user's key kept there too.
#pragma once

#include <sys/stat.h>

#include <optional>

#include <gtest/gtest.h>

#include "brivel/platform/secret_store.hpp"
#include "file_contents.hpp"
#include "scratch_home.hpp"

namespace brivel::security {

class SecretStoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = platform::open_secret_store(home.path() / "Brivel Ruzuror" / "secrets");
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        store.emplace(std::move(*opened));
    }

    void save(std::string_view key, std::string_view value) {
        auto saved = platform::save_secret(*store, key, value);
        ASSERT_TRUE(saved.has_value()) << saved.error().display();
    }
    std::optional<platform::SecretValue> load(std::string_view key) {
        auto loaded = platform::load_secret(*store, key);
        EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
        return loaded.value_or(std::nullopt);
    }
    std::filesystem::path path_of(std::string_view key) const { return platform::secret_file_path(store->dir, key); }
    void make_read_only(std::string_view key) { ASSERT_EQ(::chmod(path_of(key).c_str(), 0400), 0); }
    // Flips one bit of the stored blob, so that it no longer opens.
    void damage(std::string_view key) {
        auto blob = test::read_bytes(path_of(key));
        ASSERT_FALSE(blob.empty());
        blob.back() ^= 1;
        test::write_bytes(path_of(key), blob);
    }

    test::ScratchHome home;
    std::optional<platform::SecretFileStore> store;
};

}  // namespace brivel::security
