#include "brivel/app/jobs/job.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "brivel/app/state/json_record.hpp"
#include "brivel/platform/utf8.hpp"

namespace brivel::app {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 8> status_names = {"queued",  "preparing", "connecting", "transferring",
                                                          "waiting", "done",      "failed",     "cancelled"};

enum Field : std::size_t {
    Id,
    Incoming,
    PeerId,
    PeerName,
    Paths,
    Title,
    Status,
    Done,
    Total,
    BytesPerSecond,
    Message,
    Relay,
    Attempts,
    RetryAt,
};
constexpr std::array<std::string_view, 14> fields = {"id",      "incoming", "peerId",   "peerName", "paths",
                                                     "title",   "status",   "done",     "total",    "bytesPerSecond",
                                                     "message", "relay",    "attempts", "retryAt"};

std::string unknown_status_error(std::string_view name) {
    return fmt::format("unknown variant `{}`, expected one of `{}`", name, fmt::join(status_names, "`, `"));
}

[[nodiscard]] std::expected<JobStatus, std::string> status_named(std::string_view name) {
    if (auto status = job_status_from_name(name)) return *status;
    return std::unexpected(unknown_status_error(name));
}

[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> read_paths(const json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type_error(value, "a sequence"));
    std::vector<std::filesystem::path> paths;
    paths.reserve(value.size());
    for (const auto& element : value) {
        auto text = json_text(element);
        if (!text) return std::unexpected(std::move(text.error()));
        paths.emplace_back(std::move(*text));
    }
    return paths;
}

// Assigns a field read from the record, or keeps the first error.
template <typename T, typename Read>
bool take(std::string& error, T& target, Read&& read) {
    if (!error.empty()) return false;
    auto value = read();
    if (!value) {
        error = std::move(value.error());
        return false;
    }
    target = std::move(*value);
    return true;
}

}  // namespace

std::string_view job_status_name(JobStatus status) {
    return status_names[static_cast<std::size_t>(status)];
}

std::optional<JobStatus> job_status_from_name(std::string_view name) {
    for (std::size_t i = 0; i < status_names.size(); ++i) {
        if (status_names[i] == name) return static_cast<JobStatus>(i);
    }
    return std::nullopt;
}

std::expected<nlohmann::ordered_json, std::string> job_json(const Job& job) {
    auto paths = nlohmann::ordered_json::array();
    for (const auto& path : job.paths) {
        if (!platform::is_valid_utf8(path.native())) return std::unexpected(std::string(invalid_path_text));
        paths.push_back(path.native());
    }
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value[fields[Id]] = job.id;
    value[fields[Incoming]] = job.incoming;
    value[fields[PeerId]] = job.peer_id;
    value[fields[PeerName]] = job.peer_name;
    value[fields[Paths]] = std::move(paths);
    value[fields[Title]] = job.title;
    value[fields[Status]] = job_status_name(job.status);
    value[fields[Done]] = job.done;
    value[fields[Total]] = job.total;
    value[fields[BytesPerSecond]] = job.bytes_per_second;
    value[fields[Message]] = job.message;
    value[fields[Relay]] = job.relay;
    value[fields[Attempts]] = job.attempts;
    value[fields[RetryAt]] = job.retry_at;
    return value;
}

std::expected<JobStatus, std::string> read_job_status(const JsonDocument& document, const json::json_pointer& at) {
    const json& value = document.value.at(at);
    if (value.is_string()) return status_named(value.get_ref<const std::string&>());
    if (value.is_object()) {
        if (value.size() != 1 || document.repeats_a_key(at)) {
            return std::unexpected(std::string("expected map with a single key"));
        }
        const auto only = value.begin();
        auto status = status_named(only.key());
        if (status && !only.value().is_null()) return std::unexpected(invalid_type_error(only.value(), "unit variant"));
        return status;
    }
    return std::unexpected(invalid_type_error(value, "enum JobStatus"));
}

std::expected<Job, std::string> read_job(const JsonDocument& document, const json::json_pointer& at) {
    auto record = JsonRecord::open(document, at, "struct Job", fields, fields.size());
    if (!record) return std::unexpected(std::move(record.error()));
    const auto& r = *record;
    Job job;
    std::string error;
    take(error, job.id, [&] { return r.u64(Id); });
    take(error, job.incoming, [&] { return r.boolean(Incoming); });
    take(error, job.peer_id, [&] { return r.u64(PeerId); });
    take(error, job.peer_name, [&] { return r.text(PeerName); });
    take(error, job.paths, [&]() -> std::expected<std::vector<std::filesystem::path>, std::string> {
        auto found = r.value(Paths);
        if (!found) return std::unexpected(std::move(found.error()));
        return read_paths(**found);
    });
    take(error, job.title, [&] { return r.text(Title); });
    take(error, job.status, [&]() -> std::expected<JobStatus, std::string> {
        auto found = r.value(Status);
        if (!found) return std::unexpected(std::move(found.error()));
        return read_job_status(document, r.pointer(Status));
    });
    take(error, job.done, [&] { return r.u64(Done); });
    take(error, job.total, [&] { return r.u64(Total); });
    take(error, job.bytes_per_second, [&] { return r.u64(BytesPerSecond); });
    take(error, job.message, [&] { return r.text(Message); });
    take(error, job.relay, [&] { return r.boolean(Relay); });
    take(error, job.attempts, [&] { return r.u32(Attempts); });
    take(error, job.retry_at, [&] { return r.u64(RetryAt); });
    if (!error.empty()) return std::unexpected(std::move(error));
    return job;
}

}  // namespace brivel::app
