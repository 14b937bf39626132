// Each kind of stored record, read from a file as this program writes it and written again, comes out byte
// for byte the same: the field table that reads a record is the one that writes it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brivel/app/jobs/transfer_record.hpp"
#include "brivel/app/state/json_document.hpp"
#include "brivel/app/state/place.hpp"
#include "brivel/app/state/queue_file.hpp"
#include "file_contents.hpp"
#include "scratch_folder.hpp"

namespace brivel::app {
namespace {

// The stored text holds escaped quotes, a raw é, an empty name and the largest 64-bit id. The
// writer must reproduce each of these exactly rather than merely produce equivalent JSON.
TEST(StoredRecords, APlacesFileIsWrittenBackByteForByte) {
    const std::string stored =
        "[\n  {\n    \"deviceId\": 123456789,\n    \"name\": \"Office \\\"north\\\" caf\u00e9\"\n  },\n"
        "  {\n    \"deviceId\": 18446744073709551615,\n    \"name\": \"\"\n  }\n]";
    const auto places = parse_places(stored);
    ASSERT_TRUE(places.has_value()) << places.error();
    test::ScratchFolder folder;
    const auto path = folder.path() / "places.json";
    ASSERT_TRUE(write_places_file(path, *places).has_value());
    EXPECT_EQ(test::read_file(path), stored);
}

// Both jobs are outgoing and unfinished (waiting and queued), so persist_queue keeps them and the
// output can match. The first job's paths span lines at six-space indentation, while the second's
// empty list stays inline.
TEST(StoredRecords, AQueueFileIsWrittenBackByteForByte) {
    const std::string stored =
        "[\n  {\n    \"id\": 3,\n    \"incoming\": false,\n    \"peerId\": 123456789,\n"
        "    \"peerName\": \"Office\",\n    \"paths\": [\n      \"/home/a/b\u00e9.txt\",\n      \"/home/a/Photos\"\n"
        "    ],\n    \"title\": \"b\u00e9.txt and 1 more\",\n    \"status\": \"waiting\",\n    \"done\": 10,\n"
        "    \"total\": 4096,\n    \"bytesPerSecond\": 1000,\n    \"message\": \"connection lost\",\n"
        "    \"relay\": true,\n    \"attempts\": 4294967295,\n    \"retryAt\": 1700000000\n  },\n"
        "  {\n    \"id\": 4,\n    \"incoming\": false,\n    \"peerId\": 1,\n    \"peerName\": \"\",\n"
        "    \"paths\": [],\n    \"title\": \"\",\n    \"status\": \"queued\",\n    \"done\": 0,\n    \"total\": 0,\n"
        "    \"bytesPerSecond\": 0,\n    \"message\": \"\",\n    \"relay\": false,\n    \"attempts\": 0,\n"
        "    \"retryAt\": 0\n  }\n]";
    const auto jobs = parse_queue(stored);
    ASSERT_TRUE(jobs.has_value()) << jobs.error();
    test::ScratchFolder folder;
    const auto path = folder.path() / "queue.json";
    persist_queue(path, *jobs);
    EXPECT_EQ(test::read_file(path), stored);
}

// Unlike the pretty state files, a history line is compact JSON on one line. The name mixes
// escaped quote, backslash, tab and control character with an unescaped slash and a raw é, so the
// writer must make the same escaping choices.
TEST(StoredRecords, AHistoryLineIsWrittenBackByteForByte) {
    const std::string stored =
        R"({"peerDeviceId":123456789,"peerName":"q\"b\\s/d\t\u0001 )"
        "\u00e9"
        R"(","sent":false,"startedUnixSecs":1700000000,"durationSecs":12,"files":["a.txt","Photos"],)"
        R"("fileCount":2,"bytes":4096,"route":"relay","ok":false,"message":"the other PC refused: busy",)"
        R"("folder":"/home/a/Downloads","signatureHex":"00ff17"})";
    const auto document = parse_json_document(stored);
    ASSERT_TRUE(document.has_value()) << document.error();
    // The empty pointer reads the record at the document's root.
    const auto record = read_transfer_record(*document, nlohmann::json::json_pointer());
    ASSERT_TRUE(record.has_value()) << record.error();
    const auto written = transfer_record_to_json(*record);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(*written, stored);
}

}  // namespace
}  // namespace brivel::app
