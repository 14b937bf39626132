/*
 * Tests the transfer history: a record is written as compact JSON, appended to a log file as one
 * signed line, and read back by a reader that drops every line that is not exactly one record.
 * signature_verifies rebuilds the signed bytes by clearing the signature and serializing the
 * record again, then checks the detached libsodium signature against a public key. The History
 * fixture gives each test a scratch folder, a history path inside a "data" folder that does not
 * exist yet, and a key from a fixed seed. stored() reads the whole file through read_history, so
 * it shows exactly what a later reader would get.
 */
#include "brivel/app/jobs/history.hpp"

#include <sodium.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brivel/log/log.hpp"
#include "file_contents.hpp"
#include "scratch_folder.hpp"

namespace brivel::app {
namespace {

using test::read_file;
using test::write_file;

// The seed is every byte set to fill, so the same fill always gives the same key; test_key(10) is
// a second, different key, used to show that a signature does not verify under another key.
DeviceKey test_key(std::uint8_t fill = 9) {
    std::array<std::uint8_t, device_seed_size> seed{};
    seed.fill(fill);
    return DeviceKey::from_seed(seed);
}

// Every field is set. folder and signature_hex are empty, so this record can be compared with one
// read back once the read-back signature is copied in.
TransferRecord sample_record() {
    return TransferRecord{.peer_device_id = 123456789,
                          .peer_name = "Office PC",
                          .sent = true,
                          .started_unix_secs = 1700000000,
                          .duration_secs = 12,
                          .files = {"a.txt", "Photos"},
                          .file_count = 2,
                          .bytes = 4096,
                          .route = "direct",
                          .ok = true,
                          .message = "Delivered and verified",
                          .folder = "",
                          .signature_hex = ""};
}

// Whether the line's signature checks out: the record with an empty "signatureHex", in compact JSON, signed by
// the key.
bool signature_verifies(const TransferRecord& stored, const DeviceKey::PublicKey& public_key) {
    // 64 signature bytes take 128 hex digits. Any other length cannot verify, and the check also
    // keeps the substr calls below inside the string.
    if (stored.signature_hex.size() != 128) return false;
    std::array<std::uint8_t, 64> signature{};
    for (std::size_t i = 0; i < signature.size(); ++i) {
        // Each pair of hex digits is one byte in base 16; for example "a3" gives 163.
        signature[i] = static_cast<std::uint8_t>(std::stoi(stored.signature_hex.substr(2 * i, 2), nullptr, 16));
    }
    // The signature covers the record with an empty "signatureHex". Verifying the stored record
    // unchanged would hash different bytes and always fail.
    TransferRecord unsigned_record = stored;
    unsigned_record.signature_hex.clear();
    // value() assumes the record serializes; a record read back from the history was already
    // serialized once when it was written.
    const std::string json = transfer_record_to_json(unsigned_record).value();
    // crypto_sign_verify_detached returns 0 only when the signature matches these exact bytes
    // under this public key.
    return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(json.data()),
                                       json.size(), public_key.data()) == 0;
}

class History : public ::testing::Test {
protected:
    std::vector<TransferRecord> stored() { return read_history(read_file(history_path)); }

    test::ScratchFolder folder;
    // Only "data/history.log" is named, so the first append must create the "data" folder. The
    // warning test puts a plain file at "data" to make that step fail.
    std::filesystem::path history_path = folder / "data/history.log";
    DeviceKey key = test_key();
};

TEST(TransferRecordJson, IsCompactWithTheFieldsInOrderAndOnlyTheNecessaryEscapes) {
    TransferRecord record = sample_record();
    record.peer_name = "q\"b\\s/d\x7f\b\t\n\f\r\x01\x1f \u00e9";
    EXPECT_EQ(transfer_record_to_json(record).value(),
              R"({"peerDeviceId":123456789,"peerName":"q\"b\\s/d)"
              "\x7f"
              R"(\b\t\n\f\r\u0001\u001f )"
              "\u00e9"
              R"(","sent":true,"startedUnixSecs":1700000000,"durationSecs":12,"files":["a.txt","Photos"],)"
              R"("fileCount":2,"bytes":4096,"route":"direct","ok":true,"message":"Delivered and verified",)"
              R"("folder":"","signatureHex":""})");
}

TEST(TransferRecordJson, TextThatIsNotUtf8CannotBeWritten) {
    TransferRecord record = sample_record();
    // 0xff never occurs in UTF-8, so serializing fails and returns an empty result instead of
    // writing bytes a reader could not decode.
    record.message = "bad \xff";
    EXPECT_FALSE(transfer_record_to_json(record));
}

TEST_F(History, AppendsOneSignedLinePerRecordCreatingTheFolder) {
    append_history_record(history_path, key, sample_record());
    TransferRecord second = sample_record();
    second.ok = false;
    second.message = "the other PC refused: no";
    append_history_record(history_path, key, second);

    const std::string text = read_file(history_path);
    // Two appends give exactly two '\n' and no '\r': each record ends with a bare LF, whatever the
    // platform.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const auto records = stored();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
        EXPECT_EQ(record.signature_hex.size(), 128u);
        // The signature is stored as lowercase hex only.
        EXPECT_EQ(record.signature_hex.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_TRUE(signature_verifies(record, key.public_key()));
        EXPECT_FALSE(signature_verifies(record, test_key(10).public_key()));
    }
    // Apart from the signature, the first line reads back equal to the record that was appended.
    TransferRecord expected = sample_record();
    expected.signature_hex = records[0].signature_hex;
    EXPECT_EQ(records[0], expected);
    EXPECT_EQ(records[1].message, "the other PC refused: no");
}

// 25 names are given, so the stored list keeps only "file 0" to "file 19", while file_count still
// says 25. The signature verifies over the stored record, so it was made over the cut list.
TEST_F(History, KeepsTheFirstTwentyNamesAndSignsTheCutList) {
    TransferRecord record = sample_record();
    record.files.clear();
    for (int i = 0; i < 25; ++i) record.files.push_back(fmt::format("file {}", i));
    record.file_count = 25;
    append_history_record(history_path, key, record);

    const auto records = stored();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].files, std::vector<std::string>(record.files.begin(), record.files.begin() + 20));
    EXPECT_EQ(records[0].file_count, 25u);
    EXPECT_TRUE(signature_verifies(records[0], key.public_key()));
}

// The two messages differ only in a final period, yet the signatures differ. Putting the second
// message into the first record then breaks its signature.
TEST_F(History, RecordsThatDifferOnlyInTheirMessageHaveDifferentSignatures) {
    TransferRecord other = sample_record();
    other.message = "Delivered and verified.";
    append_history_record(history_path, key, sample_record());
    append_history_record(history_path, key, other);
    auto records = stored();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].signature_hex, records[1].signature_hex);

    records[0].message = records[1].message;
    EXPECT_FALSE(signature_verifies(records[0], key.public_key()));
}

// 8 writers each append 50 records, 400 in all. Each message carries 300 'x' so that lines are
// long. A line broken or mixed by a concurrent write would fail to parse or to verify, leaving
// fewer than 400 verified records.
TEST_F(History, ConcurrentAppendsKeepEveryLineWhole) {
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 50; ++i) {
                TransferRecord record = sample_record();
                record.message = fmt::format("writer {} record {} {}", w, i, std::string(300, 'x'));
                append_history_record(history_path, key, record);
            }
        });
    }
    for (auto& writer : writers) writer.join();
    const auto records = stored();
    EXPECT_EQ(records.size(), 400u);
    for (const auto& record : records) EXPECT_TRUE(signature_verifies(record, key.public_key()));
}

TEST_F(History, AFolderThatCannotBeWrittenOnlyLogsAWarning) {
    // The memory sink collects every log record made during the append below, so the test can
    // check that exactly one warning is logged and nothing else.
    auto sink = std::make_shared<log::MemorySink>();
    log::install(sink, *log::Filter::parse("info"));
    // With a file at "data", the folder cannot be created. The append must not throw and must
    // leave only the warning.
    write_file(folder / "data", "a file where the folder should be");
    append_history_record(history_path, key, sample_record());
    // A fresh sink is installed right after the append, so this test's sink holds that append's
    // records only.
    log::install(std::make_shared<log::MemorySink>(), *log::Filter::parse("info"));

    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "brivel_durezud_lib::state");
    EXPECT_EQ(records[0].message, "could not write the history");
    ASSERT_EQ(records[0].fields.size(), 1u);
    EXPECT_EQ(records[0].fields[0].name, "error");
    EXPECT_TRUE(records[0].fields[0].value.starts_with("audit log I/O failed: ")) << records[0].fields[0].value;
    // On Linux, 20 is ENOTDIR, which is the error for creating a folder beneath a plain file.
    EXPECT_TRUE(records[0].fields[0].value.ends_with("(os error 20)")) << records[0].fields[0].value;
}

// Trace of the lines: good is kept; the blank line, "not json", the record lacking "route", the
// repeated "ok", the half line, two records on one line and [1,2,3] are all dropped. other is kept
// despite its leading spaces and "\r\n". extra_key is kept because unknown keys are ignored. The
// 13-value array is read by field order. The final good is kept without a trailing newline. That
// makes 5 records.
TEST(HistoryReader, SkipsEveryLineThatIsNotOneRecord) {
    const std::string good = transfer_record_to_json(sample_record()).value();
    TransferRecord other_record = sample_record();
    other_record.peer_name = "Second";
    const std::string other = transfer_record_to_json(other_record).value();
    std::string lacking_route = good;
    // `"route":"direct",` is 17 characters, so it is removed whole, comma included.
    lacking_route.replace(lacking_route.find(R"("route":"direct",)"), 17, "");
    std::string repeated_key = good;
    // `"ok":true` is 9 characters; the line ends up holding the key twice.
    repeated_key.replace(repeated_key.find(R"("ok":true)"), 9, R"("ok":true,"ok":false)");
    std::string extra_key = good;
    // This replaces only the closing '}', adding a nested unknown key before the brace.
    extra_key.replace(extra_key.size() - 1, 1, R"(,"later":[1,{"x":2}]})");
    // The 13 values follow the JSON field order, from peerDeviceId through signatureHex.
    const std::string array_form = R"([5,"Array",false,1,2,["x"],1,3,"relay",false,"m","C:\\in",""])";

    const std::string text = good + "\n\n" + "not json at all\n" + lacking_route + "\n" + repeated_key + "\n" +
                             good.substr(0, good.size() / 2) + "\n" + good + good + "\n" + "[1,2,3]\n" + "  " + other +
                             "\r\n" + extra_key + "\n" + array_form + "\n" + good;
    const auto records = read_history(text);
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0], sample_record());
    EXPECT_EQ(records[1].peer_name, "Second");
    EXPECT_EQ(records[2], sample_record());
    EXPECT_EQ(records[3].peer_name, "Array");
    EXPECT_EQ(records[3].folder, "C:\\in");
    EXPECT_EQ(records[4], sample_record());
}

// Each line has one number that does not fit its field: 4294967296 is one more than the largest
// 32-bit unsigned value, -1 is negative, and 1.5 is not an integer. All three lines are dropped.
TEST(HistoryReader, NumbersMustFitTheirFields) {
    TransferRecord record = sample_record();
    std::string line = transfer_record_to_json(record).value();
    std::string too_many = line;
    // `"fileCount":2` is 13 characters and `"bytes":4096` is 12, so each replace swaps exactly the
    // one value.
    too_many.replace(too_many.find(R"("fileCount":2)"), 13, R"("fileCount":4294967296)");
    std::string negative = line;
    negative.replace(negative.find(R"("bytes":4096)"), 12, R"("bytes":-1)");
    std::string fraction = line;
    fraction.replace(fraction.find(R"("bytes":4096)"), 12, R"("bytes":1.5)");
    EXPECT_TRUE(read_history(too_many + "\n" + negative + "\n" + fraction).empty());
}

}  // namespace
}  // namespace brivel::app
