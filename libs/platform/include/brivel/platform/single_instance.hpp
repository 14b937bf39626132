// One running copy per data directory. The first copy takes a lock named for its data directory and keeps it
// until the process ends; a later copy on the same data directory finds the lock taken, asks the first copy to
// show its window (unless it was started hidden) and ends without touching anything else. Copies on different
// data directories have different names and run side by side.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "brivel/platform/windows_platform_error.hpp"

namespace brivel::platform {

inline constexpr std::string_view single_instance_prefix = "BrivelDurezud.App.";

// "BrivelDurezud.App." and 16 lower-case hexadecimal digits of the SipHash-1-3 (keys zero) of the data
// directory's path as given: the drive or other prefix of a Windows path, then its pieces without separators
// and without "." pieces, then a counter folded from the pieces' lengths. So "/a/./b", "/a//b" and "/a/b" give
// one name, and so do C:\A\.\B, C:\A\\B and C:\A\B.
std::string single_instance_name(std::string_view data_dir);

// SipHash-1-3 with both keys zero: one compression round per 8-byte block, three finishing rounds.
std::uint64_t siphash13(std::string_view bytes);

// The folder of the lock and the socket: "$XDG_RUNTIME_DIR" when absolute, else a folder private to the user
// (0700) under the temporary folder.
[[nodiscard]] std::expected<std::filesystem::path, WindowsPlatformError> single_instance_folder();

// The first copy's hold on the name: the lock on "<name>.lock" and the socket "<name>.sock" beside it, on
// which a later copy asks for the window. `on_show` runs on the guard's own thread, once for each request.
// The program keeps its guard until the process ends; destroying it stops listening and frees the name.
class SingleInstanceGuard {
public:
    virtual ~SingleInstanceGuard() = default;
};

// What `acquire_single_instance` found.
struct SingleInstance {
    std::unique_ptr<SingleInstanceGuard> guard;  // this copy is the first; empty when another copy runs
    bool another_copy_runs() const { return guard == nullptr; }
};

// Takes the name in `folder`, or, when another copy holds it, asks that copy to show its window unless
// `hidden` and reports it. An error (the folder or the lock cannot be used) leaves the caller to run unguarded.
[[nodiscard]] std::expected<SingleInstance, WindowsPlatformError> acquire_single_instance(
    const std::filesystem::path& folder, std::string_view name, bool hidden, std::function<void()> on_show);

}  // namespace brivel::platform
