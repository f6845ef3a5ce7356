#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/Json.h"
#include "Kor/Core/JsonLimits.h"
#include "Kor/Core/JsonOpenCV.h"
#include "Kor/Core/UniqueDescriptor.h"
#include "LargeAllocations.h"
#include "Support/OversizedJson.h"
#include "Support/PathFaults.h"
#include "Support/PeakMemory.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::json;
using Kor::Testing::FailingLargeAllocations;
using Kor::Testing::OversizedJson;
using Kor::Testing::PeakMemory;
using Kor::Testing::ReadFileBytes;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::ThrownMessage;
using Kor::Testing::WriteFileBytes;

// The JSON library's error id, or 0 when the call did not throw one.
template <typename Call>
int JsonErrorId(Call call, std::string* message = nullptr) {
    try {
        call();
    } catch (const json::exception& error) {
        if (message) {
            *message = error.what();
        }
        return error.id;
    }
    return 0;
}

TEST(JsonWrite, PoliciesDecideWhetherAKeyIsWritten) {
    json document;
    Kor::ToJson(document, "name", std::string());
    Kor::ToJson(document, "unset", std::optional<int>());
    Kor::ToJson(document, "set", std::optional<bool>(false));
    Kor::ToJson(document, "empty", std::vector<double>());
    Kor::ToJson(document, "list", std::vector<double>{1.5, 2});
    Kor::ToJsonOptional(document, "sameInt", 4, 4);
    Kor::ToJsonOptional(document, "otherInt", 5, 4);
    Kor::ToJsonOptional(document, "lastDiffers", cv::Vec3d(0, 0, 1), cv::Vec3d(0, 0, 0));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Kor::ToJsonOptional(document, "nan", cv::Vec2d(nan, 0), cv::Vec2d(nan, 0));

    const json nanEntry = document["nan"];
    document.erase("nan");
    EXPECT_EQ(document, json::parse(R"({"name": "", "set": false, "list": [1.5, 2.0], "otherInt": 5,
                                        "lastDiffers": [0.0, 0.0, 1.0]})"))
        << document.dump();
    ASSERT_EQ(nanEntry.size(), 2u);
    EXPECT_TRUE(std::isnan(nanEntry[0].get<double>()));
}

TEST(JsonWrite, KindsAndKeyOrder) {
    json document;
    Kor::ToJson(document, "a", 0.1f);
    Kor::ToJson(document, "B", 7u);
    Kor::ToJson(document, "a", 0.1f);  // replacing keeps one key
    EXPECT_EQ(document.dump(), R"({"B":7,"a":0.10000000149011612})");
    EXPECT_EQ(document["a"].get<float>(), 0.1f);
    EXPECT_TRUE(document["B"].is_number_unsigned());

    json array = json::array();
    std::string message;
    EXPECT_EQ(JsonErrorId([&] { Kor::ToJson(array, "k", 1); }, &message), 305);
    EXPECT_NE(message.find("with array"), std::string::npos) << message;
    EXPECT_EQ(array, json::array());
    // An empty optional does nothing, even on a value that cannot take keys.
    EXPECT_EQ(JsonErrorId([&] { Kor::ToJson(array, "k", std::optional<int>()); }), 0);
}

TEST(JsonRead, ConversionsAndTypeErrors) {
    const json source = json::parse(R"({"t": true, "f": 3.9, "n": -3.9, "null": null,
                                        "list": [1, 2.5], "empty": [], "mixed": [1, "x"],
                                        "bools": [true]})");
    int integer = 0;
    Kor::FromJsonOptional(source, "t", integer);
    EXPECT_EQ(integer, 1);
    Kor::FromJsonOptional(source, "f", integer);
    EXPECT_EQ(integer, 3);
    Kor::FromJsonOptional(source, "n", integer);
    EXPECT_EQ(integer, -3);
    float real = 0;
    Kor::FromJsonOptional(source, "t", real);
    EXPECT_EQ(real, 1.0f);

    std::optional<bool> flag;
    Kor::FromJson(source, "absent", flag);
    EXPECT_FALSE(flag);
    Kor::FromJson(source, "t", flag);
    EXPECT_EQ(flag, true);

    std::vector<double> list{9};
    Kor::FromJson(source, "list", list);
    EXPECT_EQ(list, (std::vector<double>{1, 2.5}));
    std::string message;
    EXPECT_EQ(JsonErrorId([&] { Kor::FromJson(source, "mixed", list); }, &message), 302);
    EXPECT_EQ(list, (std::vector<double>{1, 2.5})) << "a failed read keeps the old list";
    EXPECT_EQ(JsonErrorId([&] { Kor::FromJson(source, "bools", list); }, &message), 302);
    EXPECT_NE(message.find("type must be number, but is boolean"), std::string::npos) << message;
    Kor::FromJson(source, "empty", list);
    EXPECT_TRUE(list.empty());

    // Numbers that do not fit an int are refused, never cut to their low bits.
    const json large = json::parse(R"({"wrap": 4294967301, "negative": -2147483649, "far": 1e10})");
    for (const char* key : {"wrap", "negative", "far"}) {
        integer = 5;
        EXPECT_EQ(JsonErrorId([&] { Kor::FromJsonOptional(large, key, integer); }), 406) << key;
        EXPECT_EQ(integer, 5) << key;
    }

    integer = 5;
    EXPECT_EQ(JsonErrorId([&] { Kor::FromJsonOptional(source, "null", integer); }, &message), 302);
    EXPECT_NE(message.find("type must be number, but is null"), std::string::npos) << message;
    EXPECT_EQ(integer, 5);
    bool boolean = false;
    EXPECT_EQ(JsonErrorId([&] { Kor::FromJsonOptional(source, "null", boolean); }, &message), 302);
    EXPECT_NE(message.find("type must be boolean, but is null"), std::string::npos) << message;

    // Values that are not objects hold no keys: nothing is read and nothing fails.
    for (const json& notAnObject : {json(), json::array({1}), json(3), json("s"), json(true)}) {
        int untouched = 7;
        Kor::FromJsonOptional(notAnObject, "t", untouched);
        EXPECT_EQ(untouched, 7);
    }
}

TEST(JsonFile, WritesTheExactBytes) {
    TemporaryDirectory directory;
    const std::string path = directory / "a.json";
    Kor::WriteJson(path, json{{"a", 1}}, 4);
    EXPECT_EQ(ReadFileBytes(path), "{\n    \"a\": 1\n}");
    Kor::WriteJson(path, json{{"a", 1}}, 0);
    EXPECT_EQ(ReadFileBytes(path), "{\"a\":1}");
    Kor::WriteJson(path, json{{"b", json::object()}, {"a", json::array()}, {"\xC3\xA9", "\xE2\x82\xAC"}}, 4);
    EXPECT_EQ(ReadFileBytes(path),
              "{\n    \"a\": [],\n    \"b\": {},\n    \"\xC3\xA9\": \"\xE2\x82\xAC\"\n}");

    json back;
    Kor::ReadJson(path, back);
    EXPECT_EQ(back, (json{{"b", json::object()}, {"a", json::array()}, {"\xC3\xA9", "\xE2\x82\xAC"}}));
}

TEST(JsonFile, FailedWritesKeepTheOldFile) {
    TemporaryDirectory directory;
    const std::string path = directory / "keep.json";
    Kor::WriteJson(path, json{{"old", true}}, 4);
    const std::string before = ReadFileBytes(path);

    // A number the readers could not read back is refused, naming where it is.
    try {
        Kor::WriteJson(path, json{{"group", {{"values", {1.0, std::nan("")}}}}}, 4);
        FAIL();
    } catch (const Kor::Exception& error) {
        EXPECT_EQ(error.Message(), "Cannot write to " + path +
                                       ": the value of \"group/values/1\" is not a finite number.");
    }
    EXPECT_EQ(ReadFileBytes(path), before);

    // Invalid UTF-8 fails while serialising, before the file is touched.
    EXPECT_EQ(JsonErrorId([&] { Kor::WriteJson(path, json{{"s", "\xFF"}}, 4); }), 316);
    EXPECT_EQ(ReadFileBytes(path), before);

    // A folder that cannot be written to: the old file stays and no temporary file is left.
    if (geteuid() != 0) {
        chmod(directory.Path().c_str(), 0500);
        EXPECT_THROW(Kor::WriteJson(path, json{{"new", 1}}, 4), Kor::Exception);
        chmod(directory.Path().c_str(), 0700);
        EXPECT_EQ(ReadFileBytes(path), before);
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory.Path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST(JsonFile, ErrorsNameThePathAndTheSystemError) {
    TemporaryDirectory directory;
    const std::string missing = directory / "no/such/a.json";
    try {
        Kor::WriteJson(missing, json{{"a", 1}}, 4);
        FAIL();
    } catch (const Kor::Exception& error) {
        EXPECT_EQ(error.Message(), "Cannot write to " + missing + ": No such file or directory.");
    }
    json document;
    try {
        Kor::ReadJson(missing, document);
        FAIL();
    } catch (const Kor::Exception& error) {
        EXPECT_EQ(error.Message(), "Cannot read from " + missing + ": No such file or directory.");
    }

    // A folder is named as one.
    try {
        Kor::ReadJson(directory.Path().string(), document);
        FAIL();
    } catch (const Kor::Exception& error) {
        EXPECT_EQ(error.Message(), "Cannot read " + directory.Path().string() + ": it is a folder, not a file.");
    }
}

// The two readers of a file: from its path, and from the file open at a descriptor (opened
// without waiting, as the system's own callers open what may be a named pipe).
std::vector<std::function<void(json&)>> Readers(const std::string& path) {
    return {
        [path](json& document) { Kor::ReadJson(path, document); },
        [path](json& document) {
            const Kor::UniqueDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            ASSERT_TRUE(file.IsOpen()) << path;
            Kor::ReadJson(path, file.Get(), document);
        },
    };
}

// Both readers, from the path and from a file open at a descriptor, read the file's first value
// and not the text after it. Only a bare number has no end of its own: the parser reads on past
// it, and where it meets the end of the file instead, the file fails with the reason named.
TEST(JsonFile, ReadsTheFirstValueOnly) {
    TemporaryDirectory directory;
    const std::string path = directory / "document.json";
    const std::string bareNumber =
        "Cannot read from " + path + ": The file ends in a bare number with nothing after it.";
    const struct {
        const char* name;
        const char* content;
        json read;         // when it reads
        std::string error; // of the failure, when it fails with a Kor::Exception
        int parseError;    // the JSON library's error id, when it fails with one
    } cases[] = {
        {"an object with text after it", R"({"a": 1} trailing words)", json{{"a", 1}}, "", 0},
        {"an array with a second value after it", "[1] [2]", json{1}, "", 0},
        {"an object cut short after it", R"({"a": 1}{"b": )", json{{"a", 1}}, "", 0},
        {"a literal that ends the file", "true", json(true), "", 0},
        {"a number with a line break after it", "12\n", json(12), "", 0},
        {"a number with a second value after it", "12 {", json(12), "", 0},
        {"a bare number that ends the file", "12", json(), bareNumber, 0},
        {"a bare fraction after blanks that ends the file", "  -1.5e3", json(), bareNumber, 0},
        {"an empty file", "", json(), "", 101},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        WriteFileBytes(path, row.content);
        for (const auto& read : Readers(path)) {
            json document;
            std::string message;
            const int parseError = JsonErrorId([&] {
                try {
                    read(document);
                } catch (const Kor::Exception& error) {
                    message = error.Message();
                }
            });
            EXPECT_EQ(parseError, row.parseError);
            EXPECT_EQ(message, row.error);
            if (row.error.empty() && row.parseError == 0) {
                EXPECT_EQ(document, row.read);
            }
        }
    }
}

// What follows the first value is never read: gibibytes of zero bytes after it (a sparse file,
// which takes no room on the disk) cost neither memory nor time, whichever reader reads it.
TEST(JsonFile, WhatFollowsTheFirstValueIsNeitherReadNorHeld) {
    TemporaryDirectory directory;
    const std::string path = directory / "document.json";
    const std::uintmax_t threeGibibytes = std::uintmax_t(3) << 30;
    const struct {
        const char* name;
        const char* content; // before the zero bytes
        json read;
        int parseError; // the JSON library's error id, when it fails with one
    } cases[] = {
        {"an object", R"({"index": 1, "name": "Vase"})", json{{"index", 1}, {"name", "Vase"}}, 0},
        {"a number, which the first zero byte ends", "12", json(12), 0},
        {"nothing but the zero bytes", "", json(), 101},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        WriteFileBytes(path, row.content);
        std::filesystem::resize_file(path, threeGibibytes);
        for (const auto& read : Readers(path)) {
            const PeakMemory peak;
            ASSERT_TRUE(peak.Measures()) << peak.Why();
            json document;
            EXPECT_EQ(JsonErrorId([&] { read(document); }), row.parseError);
            EXPECT_EQ(document, row.read);
            EXPECT_LT(peak.KibibytesAbove(), 64 << 10) << "kibibytes at the peak above the start: the file was read on";
        }
    }
}

// The readers of a file: from its path, from a descriptor, and from its bytes already read (an
// archive's entry).
enum class Reader { Path, Descriptor, Text };

void Read(Reader reader, const std::string& path, const std::string& content, json& document) {
    if (reader == Reader::Text) {
        Kor::ReadJsonText(path, content, document);
    } else {
        Readers(path)[reader == Reader::Path ? 0 : 1](document);
    }
}

// A first value that does not end within the bound is refused, naming the file, when the parser
// asks for the byte past the bound: the file is read no further, and nothing is built of the
// value, which could take thirty times its text. A value that ends at the bound reads, whatever
// follows it.
TEST(JsonFile, AValuePastTheBoundIsRefusedAndReadNoFurther) {
    TemporaryDirectory directory;
    const std::string path = directory / "document.json";
    const std::string tooLarge =
        "Cannot read " + path + ": it is larger than 16777216 bytes, more than any file of its kind.";
    const std::string longest(Kor::maximumJsonFileSize - 2, 'a');
    const std::string array = OversizedJson();
    std::string objects = "[";
    while (objects.size() <= Kor::maximumJsonFileSize) {
        objects += "{},";
    }
    const struct {
        const char* name;
        const std::string& content;
        Reader reader;
        std::string error; // "no exception" when it reads
    } cases[] = {
        {"an array that goes on past the bound, from its path", array, Reader::Path, tooLarge},
        {"an array that goes on past the bound, from a descriptor", array, Reader::Descriptor, tooLarge},
        {"an array that goes on past the bound, from its bytes", array, Reader::Text, tooLarge},
        {"empty objects past the bound", objects, Reader::Descriptor, tooLarge},
        {"blanks up to the bound before a value", std::string(Kor::maximumJsonFileSize, ' ') + "{}", Reader::Descriptor,
         tooLarge},
        {"a number that only the byte past the bound ends", std::string(Kor::maximumJsonFileSize, '1') + " ",
         Reader::Descriptor, tooLarge},
        {"a string that ends at the bound, with more after it", "\"" + longest + "\"" + std::string(1 << 20, '['),
         Reader::Descriptor, "no exception"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        WriteFileBytes(path, row.content);
        const PeakMemory peak;
        ASSERT_TRUE(peak.Measures()) << peak.Why();
        json document;
        EXPECT_EQ(ThrownMessage([&] { Read(row.reader, path, row.content, document); }), row.error);
        EXPECT_EQ(document, row.error == tooLarge ? json() : json(longest));
        // A refusal costs at most the parser's longest token, which it holds twice as it grows:
        // far less than the 440 MiB that building the empty objects would take.
        if (row.error == tooLarge) {
            EXPECT_LT(peak.KibibytesAbove(), 8 * static_cast<std::int64_t>(Kor::maximumJsonFileSize >> 10))
                << "kibibytes at the peak above the start";
        }
    }
    // No more is read than the block that holds the byte past the bound.
    WriteFileBytes(path, array);
    const Kor::UniqueDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    json document;
    EXPECT_EQ(ThrownMessage([&] { Kor::ReadJson(path, file.Get(), document); }), tooLarge);
    EXPECT_LE(lseek(file.Get(), 0, SEEK_CUR), static_cast<off_t>(Kor::maximumJsonFileSize + (1 << 16)));
}

// Running out of memory while the parser builds a value is named with the file, in place of the
// bare text of std::bad_alloc, which tells nobody what could not be read.
TEST(JsonFile, RunningOutOfMemoryNamesTheFile) {
    TemporaryDirectory directory;
    const std::string path = directory / "document.json";
    std::string numbers = "[";
    for (int i = 0; i < 200000; ++i) {
        numbers += "1,";
    }
    numbers.back() = ']';
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"a long string, which the parser's token holds", "\"" + std::string(4 << 20, 'a') + "\""},
        {"a long array, which the value holds", numbers},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        WriteFileBytes(path, row.content);
        for (const Reader reader : {Reader::Path, Reader::Descriptor, Reader::Text}) {
            json document;
            std::string message;
            {
                const FailingLargeAllocations failing(1 << 20);
                message = ThrownMessage([&] { Read(reader, path, row.content, document); });
            }
            EXPECT_EQ(message, "Cannot read " + path + ": there is not enough memory to read it.");
            EXPECT_EQ(document, json());
        }
    }
}

// What is no regular file is named as what it is, and never waited for: a named pipe that no
// writer opens would hold the reader for ever, and a device can give bytes without end. The reader
// from a path names a named pipe, a socket or a device before it opens anything, for opening a
// device may act on it.
TEST(JsonFile, WhatIsNoFileIsNamedAsWhatItIs) {
    TemporaryDirectory directory;
    const std::string path = directory / "document.json";
    const struct {
        const char* name;
        std::function<void()> make;
        const char* kind;
        bool opens; // whether the file can be opened for the reader from a descriptor
    } cases[] = {
        {"a folder", [&] { std::filesystem::create_directory(path); }, "a folder", true},
        {"a named pipe", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "a named pipe", true},
        // The device reached through a link, which the reader from a path follows.
        {"a device", [&] { std::filesystem::create_symlink("/dev/zero", path); }, "a device", true},
        {"a socket",
         [&] {
             const Kor::UniqueDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             ASSERT_LT(path.size(), sizeof address.sun_path);
             path.copy(address.sun_path, path.size());
             ASSERT_EQ(bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         },
         "a socket", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(path);
        row.make();
        auto readers = Readers(path);
        if (!row.opens) {
            readers.pop_back();
        }
        for (std::size_t reader = 0; reader < readers.size(); ++reader) {
            const Kor::Testing::PathFaultsScope faults;
            // The reader from a descriptor is given what the test opened.
            const bool fromPath = reader == 0;
            if (fromPath) {
                Kor::Testing::PathFaults::RecordSpecialOpenings(directory.Path());
            }
            json document;
            std::string message;
            try {
                readers[reader](document);
            } catch (const Kor::Exception& error) {
                message = error.Message();
            }
            EXPECT_EQ(message, "Cannot read " + path + ": it is " + row.kind + ", not a file.");
            EXPECT_EQ(Kor::Testing::PathFaults::TakeSpecialOpenings(), "") << "opened before it was named";
        }
    }
}

} // namespace
