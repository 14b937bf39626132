/*
 * Converts jobs and their status to and from JSON through one table of field descriptors, used
 * both for writing and for reading, so keys and their order match in both directions. Status is
 * written as a lowercase name and read either as that string or as a one-key object whose value is
 * null. Names map to JobStatus by their position in one array, which therefore follows the enum's
 * order.
 */
#include "brivel/app/jobs/job.hpp"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brivel/app/state/json_fields.hpp"
#include "brivel/platform/utf8.hpp"

namespace brivel::app {
namespace {

using nlohmann::json;

// Index i holds the name of JobStatus value i; job_status_name and job_status_from_name both rely
// on this order.
constexpr std::array<std::string_view, 8> status_names = {"queued",  "preparing", "connecting", "transferring",
                                                          "waiting", "done",      "failed",     "cancelled"};

std::string unknown_status_error(std::string_view name) {
    // For "paused" this gives: unknown variant `paused`, expected one of `queued`, `preparing`,
    // and so on up to `cancelled`, with the separator and the outer backticks quoting each name.
    return fmt::format("unknown variant `{}`, expected one of `{}`", name, fmt::join(status_names, "`, `"));
}

[[nodiscard]] std::expected<JobStatus, std::string> status_named(std::string_view name) {
    if (auto status = job_status_from_name(name)) return *status;
    return std::unexpected(unknown_status_error(name));
}

// Status is read through read_job_status, which works from the document and the pointer, so the
// passed value is not used.
[[nodiscard]] std::expected<void, std::string> read_status(const JsonDocument& document, const json::json_pointer& at,
                                                           const json&, Job& job) {
    auto status = read_job_status(document, at);
    if (!status) return std::unexpected(std::move(status.error()));
    job.status = *status;
    return {};
}

// Every field is written in this order; status is the only one with its own writer and reader.
constexpr std::array<JsonField<Job>, 14> fields = {
    member_field<&Job::id>("id"),
    member_field<&Job::incoming>("incoming"),
    member_field<&Job::peer_id>("peerId"),
    member_field<&Job::peer_name>("peerName"),
    member_field<&Job::paths>("paths"),
    member_field<&Job::title>("title"),
    JsonField<Job>{"status", [](const Job& job) { return nlohmann::ordered_json(job_status_name(job.status)); },
                   read_status},
    member_field<&Job::done>("done"),
    member_field<&Job::total>("total"),
    member_field<&Job::bytes_per_second>("bytesPerSecond"),
    member_field<&Job::message>("message"),
    member_field<&Job::relay>("relay"),
    member_field<&Job::attempts>("attempts"),
    member_field<&Job::retry_at>("retryAt"),
};

}  // namespace

std::string_view job_status_name(JobStatus status) {
    // The enum value is used directly as the index, so it has to be one of the eight listed
    // statuses.
    return status_names[static_cast<std::size_t>(status)];
}

std::optional<JobStatus> job_status_from_name(std::string_view name) {
    // Matching is exact and case-sensitive, so "Queued" gives nullopt.
    for (std::size_t i = 0; i < status_names.size(); ++i) {
        if (status_names[i] == name) return static_cast<JobStatus>(i);
    }
    return std::nullopt;
}

std::expected<nlohmann::ordered_json, std::string> job_json(const Job& job) {
    // Each path has to be valid UTF-8 in its native form; one bad path fails the whole job before
    // anything is written.
    for (const auto& path : job.paths) {
        if (!platform::is_valid_utf8(path.native())) return std::unexpected(std::string(invalid_path_text));
    }
    return write_json_fields(fields, job);
}

std::expected<JobStatus, std::string> read_job_status(const JsonDocument& document, const json::json_pointer& at) {
    const json& value = document.value.at(at);
    // The string form, for example "done", gives JobStatus::Done.
    if (value.is_string()) return status_named(value.get_ref<const std::string&>());
    if (value.is_object()) {
        // The object form is like {"failed": null}; more than one key is refused, and so is a key
        // repeated in the raw text, which the parsed object would merge into one.
        if (value.size() != 1 || document.repeats_a_key(at)) {
            return std::unexpected(std::string("expected map with a single key"));
        }
        const auto only = value.begin();
        auto status = status_named(only.key());
        // A known name with a non-null value is refused, while an unknown name returns its
        // unknown-variant error first.
        if (status && !only.value().is_null()) return std::unexpected(invalid_type_error(only.value(), "unit variant"));
        return status;
    }
    // Numbers, arrays, booleans and null match neither form.
    return std::unexpected(invalid_type_error(value, "enum JobStatus"));
}

std::expected<Job, std::string> read_job(const JsonDocument& document, const json::json_pointer& at) {
    return read_json_fields(fields, document, at, "struct Job");
}

}  // namespace brivel::app
