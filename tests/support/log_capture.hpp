// Captures every log event of the process from construction on, for checks of what was logged.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brivel/log/log.hpp"

namespace brivel::transport::test {

class LogCapture {
public:
    LogCapture() { log::install(sink_, *log::Filter::parse("debug")); }

    std::vector<log::Record> events(std::string_view message) const {
        std::vector<log::Record> found;
        for (auto& record : sink_->records()) {
            if (record.message == message) found.push_back(std::move(record));
        }
        return found;
    }

    static std::string field(const log::Record& record, std::string_view name) {
        for (const auto& field : record.fields) {
            if (field.name == name) return field.value;
        }
        return "<missing>";
    }

private:
    std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
};

}  // namespace brivel::transport::test
