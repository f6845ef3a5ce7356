/*
 * Packs files with Kor::ZipFiles and Kor::ZipDirectory, reads archives with Kor::Unzip, and checks
 * both against Python's zipfile and the zip and unzip tools. Archives with altered headers, shared
 * bytes or names leading out of the target come from Python scripts run by MakeArchive; Names,
 * Tree and Extracted turn the outcome into values to compare. Many tests of a refusal compare the
 * thrown text and then look at what is left on disk. Archives beyond 4 GiB run as a parameterized
 * suite, and the last test checks where entries lie in the file.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/System.h"
#include "Kor/Core/Unzip.h"
#include "Kor/Core/Zip.h"
#include "Kor/Core/ZipLayout.h"
#include "Support/StreamFaults.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;

namespace {

using Kor::Testing::ThrownMessage;

using Kor::Testing::ReadFileBytes;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::WriteFileBytes;

// Builds an archive with Python's zipfile: the script sees the module zipfile, the archive path
// as path, and a helper patch(old, new) that replaces bytes in the written archive.
void MakeArchive(const std::string& path, const std::string& script) {
    // The script runs after the helpers in the same program, and a Python assert or exception ends
    // it with a non-zero status. That lets tests also use this function to inspect an archive that
    // already exists. patch() replaces every occurrence, in the local header as well as in the
    // central one; the offsets stored in the archive stay right only when old and new are equally
    // long.
    const std::string program = "import sys, zipfile\n"
                                "path = sys.argv[1]\n"
                                "def patch(old, new):\n"
                                "    data = open(path, 'rb').read()\n"
                                "    assert old in data\n"
                                "    open(path, 'wb').write(data.replace(old, new))\n" +
                                script;
    const Kor::CommandResult result = Kor::RunCommand({"/usr/bin/python3", "-c", program, path});
    // ASSERT_EQ returns from this helper alone: the calling test has a failure recorded but runs
    // on.
    ASSERT_EQ(result.exitStatus, 0) << script;
}

std::vector<std::string> Names(Kor::Unzip& archive) {
    std::vector<std::string> names;
    for (const auto& entry : archive.ListFiles()) {
        names.push_back(entry.name);
    }
    return names;
}

// Every path below root, relative to it, sorted.
std::vector<std::string> Tree(const fs::path& root) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        paths.push_back(fs::relative(entry.path(), root).generic_string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string Extracted(Kor::Unzip& archive, const std::string& name) {
    std::vector<std::uint8_t> buffer;
    archive.ExtractFile(name, buffer);
    return std::string(buffer.begin(), buffer.end());
}

TEST(Zip, ZipFilesStoresRelativeNamesInOrderAndOtherToolsAcceptIt) {
    TemporaryDirectory directory;
    fs::create_directories(directory.Path() / "base/sub");
    const std::string a = directory / "base/a.txt";
    const std::string b = directory / "base/sub/b.txt";
    WriteFileBytes(a, "first file");
    // Each byte is 138 further than the one before, modulo 251 (7919 = 31 * 251 + 138), and as 251
    // is prime all values from 0 to 250 occur before the pattern repeats. A byte lost or moved
    // therefore shows in the comparison.
    std::string binary(300000, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) {
        binary[i] = static_cast<char>((i * 7919) % 251);
    }
    WriteFileBytes(b, binary);

    std::vector<unsigned long> calls;
    const std::string zipPath = directory / "out.zip";
    Kor::ZipFiles(zipPath, {a, b}, directory / "base",
                  [&](unsigned long index, const std::vector<std::string>& files) {
                      EXPECT_EQ(files.size(), 2u);
                      // Called before the file is added: the archive is not there yet.
                      EXPECT_FALSE(fs::exists(zipPath));
                      calls.push_back(index);
                  });
    EXPECT_EQ(calls, (std::vector<unsigned long>{0, 1}));

    // unzip -t unpacks the entries without writing them and compares their checksums; damage makes
    // the status non-zero.
    EXPECT_EQ(Kor::RunCommand({"unzip", "-tq", zipPath}).exitStatus, 0);
    // Nothing is made here: the script only reads the archive, and its asserts reach the test
    // through the exit status.
    MakeArchive(zipPath, "z = zipfile.ZipFile(path)\n"
                         "assert [i.filename for i in z.infolist()] == ['a.txt', 'sub/b.txt']\n"
                         "assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())\n"
                         "assert z.read('a.txt') == b'first file'\n");

    Kor::Unzip archive(zipPath);
    EXPECT_EQ(Names(archive), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
    EXPECT_EQ(archive.ListFiles()[1].info.uncompressed_size, binary.size());
    EXPECT_EQ(archive.ListFiles()[1].info.compression_method, 8u);
    EXPECT_EQ(Extracted(archive, "sub/b.txt"), binary);
    std::ostringstream stream;
    archive.ExtractFile("a.txt", stream);
    EXPECT_EQ(stream.str(), "first file");
    // Neither copy nor copy/deep exists yet; extracting to a path has to make them.
    archive.ExtractFile("sub/b.txt", directory / "copy/deep/b.bin");
    EXPECT_EQ(ReadFileBytes(directory / "copy/deep/b.bin"), binary);
}

TEST(Zip, ZipDirectoryRoundTripsFilesButNotEmptyFolders) {
    TemporaryDirectory directory;
    const fs::path tree = directory.Path() / "tree";
    // A folder without files gets no entry, so it is absent from the names and from the extracted
    // tree below.
    fs::create_directories(tree / "empty");
    fs::create_directories(tree / "x/y");
    WriteFileBytes(tree / "top.json", "{}");
    WriteFileBytes(tree / "x/y/z.bin", std::string(70000, 'z'));
    WriteFileBytes(tree / "x/zero", "");
    // The archive is placed inside the folder it packs and must not hold itself.
    const std::string zipPath = (tree / "self.zip").string();
    Kor::ZipDirectory(zipPath, tree.string(), [](unsigned long, const std::vector<std::string>&) {});

    Kor::Unzip archive(zipPath);
    std::vector<std::string> names = Names(archive);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"top.json", "x/y/z.bin", "x/zero"}));
    EXPECT_EQ(Extracted(archive, "x/zero"), "");

    std::vector<std::string> callbacks;
    archive.Extract(directory / "out", [&](const std::string& name) { callbacks.push_back(name); });
    EXPECT_EQ(callbacks.size(), 3u);
    // The archive has no entries for folders: x and x/y appear because the files in them need
    // them.
    EXPECT_EQ(Tree(directory.Path() / "out"),
              (std::vector<std::string>{"top.json", "x", "x/y", "x/y/z.bin", "x/zero"}));
    EXPECT_EQ(ReadFileBytes(directory.Path() / "out/x/y/z.bin"), std::string(70000, 'z'));
}

TEST(Zip, ZipFilesRefusesFilesOutsideTheBaseFolder) {
    TemporaryDirectory directory;
    fs::create_directories(directory.Path() / "base");
    WriteFileBytes(directory.Path() / "outside.txt", "x");
    WriteFileBytes(directory.Path() / "base/in.txt", "x");
    const std::string zipPath = directory / "out.zip";
    const auto noProgress = [](unsigned long, const std::vector<std::string>&) {};
    // The first file given is a valid one, so the archive must be refused as a whole and not be
    // left with that file alone.
    EXPECT_EQ(ThrownMessage([&] {
                  Kor::ZipFiles(zipPath, {directory / "base/in.txt", directory / "outside.txt"},
                                directory / "base", noProgress);
              }),
              "Cannot add " + (directory / "outside.txt") +
                  " to the zip archive.  It is not inside the folder " + (directory / "base") + ".");
    EXPECT_FALSE(fs::exists(zipPath));
    // As text this path begins with the base folder; only resolving the ".." shows that it leaves
    // it.
    EXPECT_ANY_THROW(Kor::ZipFiles(zipPath, {directory / "base/../outside.txt"}, directory / "base",
                                   noProgress));
    // A link inside the folder keeps its own name even when its target lies elsewhere.
    fs::create_symlink(directory.Path() / "outside.txt", directory.Path() / "base/link.txt");
    // The slash at the end of the base folder must not change the stored name.
    Kor::ZipFiles(zipPath, {directory / "base/link.txt"}, directory / "base/", noProgress);
    Kor::Unzip archive(zipPath);
    EXPECT_EQ(Names(archive), std::vector<std::string>{"link.txt"});
}

TEST(Zip, FailedZipKeepsNoHalfArchive) {
    TemporaryDirectory directory;
    WriteFileBytes(directory.Path() / "a.txt", "a");
    const std::string zipPath = directory / "out.zip";
    // An archive from before stands at the target path, and the second file to pack does not
    // exist. The old archive must survive the failure byte for byte, and the folder listing shows
    // that no working file stays behind.
    WriteFileBytes(zipPath, "old archive");
    EXPECT_THROW(Kor::ZipFiles(zipPath, {directory / "a.txt", directory / "missing.txt"},
                               directory.Path().string(),
                               [](unsigned long, const std::vector<std::string>&) {}),
                 std::exception);
    EXPECT_EQ(ReadFileBytes(zipPath), "old archive");
    EXPECT_EQ(Tree(directory.Path()), (std::vector<std::string>{"a.txt", "out.zip"}));

    EXPECT_EQ(ThrownMessage([&] {
                  Kor::ZipFiles(directory / "no/such/out.zip", {}, directory.Path().string(),
                                [](unsigned long, const std::vector<std::string>&) {});
              }),
              "Cannot create zip archive " + (directory / "no/such/out.zip") +
                  ": No such file or directory");
    // Constructed without a path, so no archive is open; the file to add does exist.
    Kor::Zip closed;
    EXPECT_EQ(ThrownMessage([&] { closed.AddFile(directory / "a.txt", "a.txt", 8, 1); }),
              "Cannot add file to the zip archive.  The zip archive is not open.");
}

// A disk that fills up, turns read-only or refuses the file while the archive is written: the
// message says why, from the operating system, wherever the archive stood, and no archive is left.
TEST(Zip, FailuresOfTheArchiveFileNameTheirCause) {
    using Call = Kor::Testing::StreamFault::Call;
    // A local header takes 30 bytes and the name; a.bin's alone fits in 35.
    constexpr std::uint64_t headerOnly = 35;
    struct Case {
        const char* what;
        Call call;
        int error;
        // For a failing write, the bytes the archive may take before it: 0 stops the first header,
        // 35 lets it pass and stops what follows.
        std::uint64_t room;
        std::size_t size; // of the file archived, incompressible
        std::string message;
    };
    // The size picks the step that meets the error. 300000 random bytes outgrow 4096 while the
    // data is being written, so the write reports it; 100 bytes are expected to reach the disk
    // only when the entry is closed, so the message is the one for closing.
    const Case cases[] = {
        {"a full disk at the first header", Call::Write, ENOSPC, 0, 100,
         "Cannot open new file in zip a.bin: -1 (No space left on device)"},
        {"a full disk inside the data", Call::Write, ENOSPC, 4096, 300000,
         "Cannot write to zip file a.bin: No space left on device."},
        {"a file system turned read-only at the entry's end", Call::Write, EROFS, headerOnly, 100,
         "Cannot close the file in the zip archive: Read-only file system."},
        {"a refusal when the archive is closed", Call::Close, EACCES, 0, 100,
         "Cannot complete the zip archive: Permission denied."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryDirectory directory;
        // The fixed seed gives the same bytes on each run, and random bytes do not shrink under
        // deflate, so 300000 of them surely exceed the room of 4096.
        std::mt19937 random(7);
        std::string bytes(c.size, '\0');
        for (char& byte : bytes) {
            byte = static_cast<char>(random());
        }
        WriteFileBytes(directory / "a.bin", bytes);
        const std::string zipPath = directory / "out.zip";
        std::string message;
        {
            // Armed for this block alone, so the comparisons and the folder listing after it run
            // without it.
            const Kor::Testing::ArmedStreamFault fault({"out.zip", c.call, c.error, c.room});
            message = ThrownMessage([&] {
                Kor::ZipFiles(zipPath, {directory / "a.bin"}, directory.Path().string(),
                              [](unsigned long, const std::vector<std::string>&) {});
            });
        }
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(Tree(directory.Path()), std::vector<std::string>{"a.bin"});
    }
}

// Names of other scripts than Latin carry the format's UTF-8 flag (bit 11) in the local and the
// central header, so that other tools show them as written; the bytes of every name stay as
// they are. ASCII names keep the flags they had, and bytes that are not UTF-8 claim nothing.
TEST(Zip, NamesBeyondAsciiAreMarkedAsUtf8) {
    TemporaryDirectory directory;
    // The last two names are not valid UTF-8, so neither may carry the flag. Byte 0xE4 announces
    // two continuation bytes but a plain d follows, and 0xC0 0xAF is a two-byte form of 0x2F,
    // which may be written in one byte only.
    const struct {
        std::string name;
        bool flagged;
    } cases[] = {
        {"plain.ply", false},
        {"Sch\u00e4del \U0001f98a.ply", true},
        {"\u9aa8/Scan-1.ply", true},
        {"Sch\344del.ply", false},       // Latin-1
        {"over\xc0\xaflong.ply", false}, // an overlong "/"
    };
    std::vector<std::string> files;
    std::string expected;
    for (const auto& c : cases) {
        fs::create_directories((directory.Path() / c.name).parent_path());
        WriteFileBytes(directory / c.name, c.name);
        files.push_back(directory / c.name);
        // One line of expected output for each name: its bytes in hex, then the flag in the
        // central and in the local header. plain.ply gives "706c61696e2e706c79 False False". Hex
        // carries names that are not UTF-8 through the script's output unchanged.
        std::string hex;
        for (const unsigned char byte : c.name) {
            static const char digits[] = "0123456789abcdef";
            hex += {digits[byte >> 4], digits[byte & 15]};
        }
        const char* flag = c.flagged ? "True" : "False";
        expected += hex + " " + flag + " " + flag + "\n";
    }
    const std::string zipPath = directory / "names.zip";
    Kor::ZipFiles(zipPath, files, directory.Path().string(), [](unsigned long, const std::vector<std::string>&) {});

    // Python's reader decodes a name by the flag (else as code page 437) and, reading an entry,
    // refuses a local header whose name decodes otherwise than the central one.
    const auto read = Kor::RunCommand({"/usr/bin/python3", "-c",
                                       "import struct, sys, zipfile\n"
                                       "data = open(sys.argv[1], 'rb').read()\n"
                                       "z = zipfile.ZipFile(sys.argv[1])\n"
                                       "assert z.testzip() is None\n"
                                       "for i in z.infolist():\n"
                                       "    utf8 = bool(i.flag_bits & 0x800)\n"
                                       "    local = struct.unpack_from('<H', data, i.header_offset + 6)[0]\n"
                                       "    raw = i.filename.encode('utf-8' if utf8 else 'cp437')\n"
                                       "    print(raw.hex(), utf8, bool(local & 0x800))\n",
                                       zipPath});
    // The script gets the stored bytes back by encoding the decoded name with the same code page,
    // which works for any byte, as code page 437 gives each of the 256 values its own character.
    // The local flags stand 6 bytes into the local header, and 0x800 is bit 11.
    ASSERT_EQ(read.exitStatus, 0) << read.output;
    EXPECT_EQ(read.output, expected);
    // Our own reader takes the stored bytes, flag or not.
    Kor::Unzip archive(zipPath);
    std::vector<std::string> names;
    for (const auto& c : cases) {
        names.push_back(c.name);
    }
    EXPECT_EQ(Names(archive), names);
}

TEST(Zip, ArchivesOfOtherToolsWithDirectoryEntriesExtract) {
    TemporaryDirectory directory;
    const fs::path source = directory.Path() / "source";
    fs::create_directories(source / "folder/empty");
    WriteFileBytes(source / "folder/file.txt", "made by zip");
    const std::string toolArchive = directory / "tool.zip";
    // Changing into source first makes the stored names start with folder/ and not with the path
    // of the temporary folder.
    Kor::CommandResult zip = Kor::RunCommand({"sh", "-c", "cd '" + source.string() + "' && zip -qr '" + toolArchive + "' folder"});
    ASSERT_EQ(zip.exitStatus, 0);
    Kor::Unzip archive(toolArchive);
    std::vector<std::string> names = Names(archive);
    std::sort(names.begin(), names.end());
    // A slash at the end marks a folder entry, which is how folder/empty, with no file in it, can
    // be restored.
    EXPECT_EQ(names, (std::vector<std::string>{"folder/", "folder/empty/", "folder/file.txt"}));
    archive.Extract(directory / "fromTool", [](const std::string&) {});
    EXPECT_EQ(Tree(directory.Path() / "fromTool"),
              (std::vector<std::string>{"folder", "folder/empty", "folder/file.txt"}));
    EXPECT_EQ(ReadFileBytes(directory.Path() / "fromTool/folder/file.txt"), "made by zip");

    const std::string pythonArchive = directory / "python.zip";
    // The archive names d/ but not d/e/, so extraction has to handle both a folder that has its
    // own entry and one known only from a file's path.
    MakeArchive(pythonArchive, "z = zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED)\n"
                               "z.writestr(zipfile.ZipInfo('d/'), b'')\n"
                               "z.writestr('d/e/f.txt', b'python' * 1000)\n"
                               "z.writestr('empty.bin', b'')\n"
                               "z.close()\n");
    Kor::Unzip pythonZip(pythonArchive);
    pythonZip.Extract(directory / "fromPython", [](const std::string&) {});
    EXPECT_EQ(Tree(directory.Path() / "fromPython"),
              (std::vector<std::string>{"d", "d/e", "d/e/f.txt", "empty.bin"}));
    EXPECT_EQ(ReadFileBytes(directory.Path() / "fromPython/d/e/f.txt").size(), 6000u);
}

TEST(Zip, HostileEntryNamesAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* script;
        const char* name;
    };
    // The script text passes through two rounds of unescaping: four backslashes here are two in
    // Python and one in the entry's name. That name is refused because a backslash counts as a
    // separator, like the slash. sub/.. leads back to the target folder itself and is refused too.
    const Case cases[] = {
        {"z.writestr('../evil', b'x')", "../evil"},
        {"z.writestr('/abs', b'x')", "/abs"},
        {"z.writestr('a/../../x', b'x')", "a/../../x"},
        {"z.writestr('a\\\\..\\\\x', b'x')", "a\\..\\x"},
        {"z.writestr('sub/..', b'x')", "sub/.."},
    };
    // Each archive begins with the ordinary entry fine.txt. As neither that file nor the target
    // folder may exist afterwards, the names have to be checked before the first entry is written.
    for (const Case& c : cases) {
        TemporaryDirectory directory;
        const std::string path = directory / "evil.zip";
        MakeArchive(path, std::string("z = zipfile.ZipFile(path, 'w')\n"
                                      "z.writestr('fine.txt', b'fine')\n") +
                              c.script + "\nz.close()\n");
        Kor::Unzip archive(path);
        EXPECT_EQ(ThrownMessage([&] {
                      archive.Extract(directory / "target/inner", [](const std::string&) {});
                  }),
                  std::string("Cannot extract the zip archive entry \"") + c.name +
                      "\".  Its name leads outside the target folder.")
            << c.name;
        EXPECT_EQ(Tree(directory.Path()), std::vector<std::string>{"evil.zip"}) << c.name;
        EXPECT_FALSE(Kor::Unzip::IsSafeEntryName(c.name));
    }
    // Two dots within a longer part are plain characters, and a single dot stays in the same
    // folder; only a part that is exactly ".." climbs out of one.
    EXPECT_TRUE(Kor::Unzip::IsSafeEntryName("a/b..c/./d"));
    EXPECT_FALSE(Kor::Unzip::IsSafeEntryName(""));
    // The length is passed because the constructor would otherwise stop at the NUL byte and the
    // name tested would be a.
    EXPECT_FALSE(Kor::Unzip::IsSafeEntryName(std::string("a\0b", 3)));

    TemporaryDirectory directory;
    const std::string path = directory / "nul.zip";
    // Python first writes a name of the same length, and patch() then puts the NUL byte into both
    // headers without moving any offset.
    MakeArchive(path, "z = zipfile.ZipFile(path, 'w')\n"
                      "z.writestr('aQb', b'x')\n"
                      "z.close()\n"
                      "patch(b'aQb', b'a\\x00b')\n");
    // libzip hands such a name over with a blank in place of the NUL byte: it can no longer end
    // early, and the entry stays inside the target under that name.
    Kor::Unzip archive(path);
    EXPECT_EQ(archive.ListFiles()[0].name, "a b");
    archive.Extract(directory / "target", [](const std::string&) {});
    EXPECT_EQ(Tree(directory.Path()), (std::vector<std::string>{"nul.zip", "target", "target/a b"}));
}

// Into a folder named by its path, a link in the target folder is refused where it leads out of
// it; into a folder held open, every folder on the way is entered through the one above it, so
// that any link refuses the entry, naming the link. The entries before it are written, their
// folders made.
TEST(Zip, LinkInTheTargetFolderCannotCarryEntriesOutside) {
    TemporaryDirectory directory;
    fs::create_directories(directory.Path() / "target");
    fs::create_directories(directory.Path() / "elsewhere");
    fs::create_directory_symlink(directory.Path() / "elsewhere", directory.Path() / "target/link");
    const std::string path = directory / "link.zip";
    MakeArchive(path, "z = zipfile.ZipFile(path, 'w')\n"
                      "z.writestr('a/b/x.txt', b'x')\n"
                      "z.writestr('link/sub/y.txt', b'y')\n"
                      "z.close()\n");
    Kor::Unzip archive(path);
    const std::string refused = "Cannot extract the zip archive entry \"link/sub/y.txt\".  ";
    EXPECT_EQ(ThrownMessage([&] { archive.Extract(directory / "target", [](const std::string&) {}); }),
              refused + "Its folder is a link that leads outside the target folder.");
    EXPECT_TRUE(fs::is_empty(directory.Path() / "elsewhere"));

    // Removes what the first extraction wrote, so that the x.txt found below can only come from
    // the second one.
    fs::remove_all(directory.Path() / "target/a");
    int error = 0;
    const auto target = Kor::FileSystem::FolderHandle::Open(directory / "target", error);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(ThrownMessage([&] { archive.Extract(target, [](const std::string&) {}); }),
              refused + (directory / "target/link") + " is a symbolic link, which extraction does not follow.");
    EXPECT_TRUE(fs::is_empty(directory.Path() / "elsewhere"));
    EXPECT_TRUE(fs::is_regular_file(directory.Path() / "target/a/b/x.txt"));
    EXPECT_TRUE(fs::is_symlink(directory.Path() / "target/link"));
}

TEST(Zip, DuplicateNamesAreRefused) {
    TemporaryDirectory directory;
    const std::string path = directory / "twice.zip";
    // The two names differ as text but mean the same file once the "." is dropped, so comparing
    // the raw names would not find them, and the second entry would be written over the first.
    MakeArchive(path, "import warnings\n"
                      "warnings.simplefilter('ignore')\n"
                      "z = zipfile.ZipFile(path, 'w')\n"
                      "z.writestr('a/b.txt', b'first')\n"
                      "z.writestr('a/./b.txt', b'second')\n"
                      "z.close()\n");
    Kor::Unzip archive(path);
    EXPECT_EQ(ThrownMessage([&] { archive.Extract(directory / "target", [](const std::string&) {}); }),
              "Cannot extract the zip archive entry \"a/./b.txt\".  The archive holds this name "
              "more than once.");
    // No target folder means that the duplicate was found before anything was made on disk.
    EXPECT_FALSE(fs::exists(directory.Path() / "target"));
}

TEST(Zip, DamagedEntriesAreReportedNotExtracted) {
    TemporaryDirectory directory;
    const std::string content = "calibration observations, stored without compression";
    const std::string path = directory / "damaged.zip";
    struct Case {
        const char* what;
        const char* script;
        std::string message;
    };
    const std::string unreadable = "Cannot read current file data.bin of " + path + ".";
    // The checksum in the headers stays that of the original bytes, so one changed letter shows up
    // as a CRC-32 mismatch. In the size cases the data stays at 52 bytes and the compressed size
    // is not touched. 0xFFFFFFFE is the second largest value of the field; the largest,
    // 0xFFFFFFFF, would refer the reader to a ZIP64 record.
    const Case cases[] = {
        {"flipped data byte", "patch(b'observations', b'observatiOns')",
         "Cannot read current file data.bin.  Its CRC-32 checksum does not match."},
        // The uncompressed size in both headers made 64 KiB, 4 GiB - 2 (beyond the buffer's
        // limit of 1 GiB), then 5.
        {"size larger than the data", "size(0x10000)", unreadable},
        {"size beyond the buffer's limit", "size(0xFFFFFFFE)",
         "Cannot read current file data.bin to data buffer.  It holds more than 1073741824 bytes."},
        {"size smaller than the data", "size(5)", unreadable},
        {"sizes that disagree", "size(5, local=False)", unreadable},
    };
    for (const Case& c : cases) {
        // The single entry begins at offset 0, which puts the uncompressed size of its local
        // header at bytes 22 to 25. The same field stands 24 bytes into the central record, which
        // rindex finds from the end. Mode 'w' writes the archive anew for each case, so changes do
        // not add up.
        MakeArchive(path, "z = zipfile.ZipFile(path, 'w', zipfile.ZIP_STORED)\n"
                          "z.writestr('data.bin', b'" + content + "')\n"
                          "z.close()\n"
                          "def size(value, local=True):\n"
                          "    data = bytearray(open(path, 'rb').read())\n"
                          "    central = data.rindex(b'PK\\x01\\x02')\n"
                          "    data[central + 24:central + 28] = value.to_bytes(4, 'little')\n"
                          "    if local:\n"
                          "        data[22:26] = value.to_bytes(4, 'little')\n"
                          "    open(path, 'wb').write(data)\n" +
                              c.script + "\n");
        Kor::Unzip archive(path);
        std::vector<std::uint8_t> buffer;
        EXPECT_EQ(ThrownMessage([&] { archive.ExtractFile("data.bin", buffer); }), c.message)
            << c.what;
        // Bytes unpacked before the failure must not reach the caller, as nothing in the buffer
        // would tell them from a whole entry.
        EXPECT_TRUE(buffer.empty()) << c.what;
        // A stream may already have taken bytes by the time the damage shows, so only the
        // exception is checked for it; the file form must also leave no file.
        std::ostringstream stream;
        EXPECT_ANY_THROW(archive.ExtractFile("data.bin", stream)) << c.what;
        EXPECT_ANY_THROW(archive.ExtractFile("data.bin", directory / "data.bin")) << c.what;
        EXPECT_FALSE(fs::exists(directory.Path() / "data.bin")) << c.what;
    }

    // A cut central directory makes the archive unreadable; the message names it.
    const std::string truncated = directory / "truncated.zip";
    // The end record of an archive without a comment takes 22 bytes. Cutting 30 therefore removes
    // it and the last 8 bytes of the central directory before it.
    MakeArchive(truncated, "z = zipfile.ZipFile(path, 'w')\n"
                           "z.writestr('a.txt', b'a' * 100)\n"
                           "z.close()\n"
                           "data = open(path, 'rb').read()\n"
                           "open(path, 'wb').write(data[:-30])\n");
    EXPECT_EQ(ThrownMessage([&] { Kor::Unzip archive(truncated); }),
              "Cannot create zip archive " + truncated);
    WriteFileBytes(directory / "text.zip", "not a zip archive");
    EXPECT_EQ(ThrownMessage([&] { Kor::Unzip archive(directory / "text.zip"); }),
              "Cannot create zip archive " + (directory / "text.zip"));
}

// An entry that cannot be read is named with its archive as the archive was opened: by its path,
// or by the name given with a file already open, which is never opened again by a path.
TEST(Zip, AnUnreadableEntryIsNamedWithItsArchive) {
    TemporaryDirectory directory;
    const std::string path = directory / "damaged.zip";
    // Each script statement changes data, the archive's bytes, which the surrounding program loads
    // before it and writes back after it.
    const struct {
        const char* what;
        const char* script;
    } cases[] = {
        // The first bytes of the deflated stream made a block of the reserved type.
        {"deflated data that does not inflate", "data[30 + len(name):34 + len(name)] = b'\\xff' * 4"},
        // The uncompressed size in both headers made larger, then smaller than the data.
        {"a size larger than the data", "size(0x10000)"},
        {"a size smaller than the data", "size(5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The data of the only entry starts after the 30 bytes of the local header and the name.
        // With the byte 0xFF there, deflate reads a 1 for "last block" and then the bits 11 as the
        // block type, which the format reserves, so inflating cannot begin.
        MakeArchive(path, std::string("name = 'scans/part.bin'\n"
                                      "z = zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED)\n"
                                      "z.writestr(name, b'mesh data ' * 1000)\n"
                                      "z.close()\n"
                                      "data = bytearray(open(path, 'rb').read())\n"
                                      "def size(value):\n"
                                      "    central = data.rindex(b'PK\\x01\\x02')\n"
                                      "    data[central + 24:central + 28] = value.to_bytes(4, 'little')\n"
                                      "    data[22:26] = value.to_bytes(4, 'little')\n") +
                              c.script + "\nopen(path, 'wb').write(data)\n");
        std::vector<std::uint8_t> buffer;
        Kor::Unzip byPath(path);
        EXPECT_EQ(ThrownMessage([&] { byPath.ExtractFile("scans/part.bin", buffer); }),
                  "Cannot read current file scans/part.bin of " + path + ".");

        Kor::Unzip held;
        // The opened descriptor is handed over wrapped in its owner, so the test does not close it
        // by hand. The text beside it stands in messages where a path would, and need not be one.
        held.Open(Kor::UniqueDescriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC)), "the upload of project 7");
        std::ostringstream stream;
        EXPECT_EQ(ThrownMessage([&] { held.ExtractFile("scans/part.bin", stream); }),
                  "Cannot read current file scans/part.bin of the upload of project 7.");
    }
}

TEST(Zip, BufferExtractionIsBoundedByTheBytesDecompressed) {
    TemporaryDirectory directory;
    const std::string path = directory / "bomb.zip";
    MakeArchive(path, "z = zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED)\n"
                      "z.writestr('zeros', bytes(64 << 20))\n"
                      "z.close()\n");
    // 64 MiB of zeros shrink to less than 1 MiB, so the size of the archive gives no hint of what
    // unpacking it takes.
    EXPECT_LT(fs::file_size(path), 1u << 20);
    Kor::Unzip archive(path);
    std::vector<std::uint8_t> buffer;
    EXPECT_EQ(ThrownMessage([&] { archive.FindFile("zeros").Extract(buffer, 1 << 20); }),
              "Cannot read current file zeros to data buffer.  It holds more than 1048576 bytes.");
    // Zero capacity, not just zero size: the refusal must not leave memory allocated in the
    // caller's buffer.
    EXPECT_EQ(buffer.capacity(), 0u);
    // The limit is inclusive: an entry of exactly 64 << 20 = 67108864 bytes is still extracted.
    archive.FindFile("zeros").Extract(buffer, 64 << 20);
    EXPECT_EQ(buffer.size(), std::size_t{64} << 20);
}

TEST(Zip, FindFileMatchesWholeNamesCaseSensitively) {
    TemporaryDirectory directory;
    const std::string path = directory / "names.zip";
    MakeArchive(path, "z = zipfile.ZipFile(path, 'w')\n"
                      "z.writestr('scan-1.ply', b'a')\n"
                      "z.writestr('dir/Scan-1.ply', b'b')\n"
                      "z.close()\n");
    Kor::Unzip archive(path);
    // Two near matches are in the archive: scan-1.ply differs in case alone, and dir/Scan-1.ply
    // ends in the name asked for. Neither may be taken.
    EXPECT_EQ(ThrownMessage([&] { archive.FindFile("Scan-1.ply"); }),
              "Cannot find file in zip archive: Scan-1.ply");
    EXPECT_EQ(Extracted(archive, "dir/Scan-1.ply"), "b");

    Kor::Unzip moved = std::move(archive);
    // Moving closes the source, so listing it throws, while the open archive lives on in the
    // target of the move.
    EXPECT_FALSE(archive.IsOpen());
    EXPECT_EQ(ThrownMessage([&] { archive.ListFiles(); }), "The zip archive is not open.");
    EXPECT_EQ(Names(moved), (std::vector<std::string>{"scan-1.ply", "dir/Scan-1.ply"}));

    const std::string empty = directory / "empty.zip";
    // An empty list still has to give an archive that opens; extracting it must not call back even
    // once.
    Kor::ZipFiles(empty, {}, directory.Path().string(),
                  [](unsigned long, const std::vector<std::string>&) {});
    Kor::Unzip emptyArchive(empty);
    EXPECT_TRUE(emptyArchive.ListFiles().empty());
    emptyArchive.Extract(directory / "nothing", [](const std::string&) { ADD_FAILURE(); });
}

} // namespace

namespace {

// Counts what an extraction writes instead of keeping it, for entries too large to hold.
class CountingBuffer : public std::streambuf {
public:
    std::uint64_t count = 0;

protected:
    // No put area is set, so single characters come here while blocks go to xsputn. An end-of-file
    // argument carries no character and is not counted. The result is never end-of-file, which the
    // stream would take as a failed write.
    int_type overflow(int_type character) override {
        if (!traits_type::eq_int_type(character, traits_type::eof())) {
            ++count;
        }
        return traits_type::not_eof(character);
    }
    // Returning the full size tells the stream that all was taken, although the bytes are dropped.
    std::streamsize xsputn(const char*, std::streamsize size) override {
        count += static_cast<std::uint64_t>(size);
        return size;
    }
};

// 4294971392 bytes, 4096 more than 2^32, so the size does not fit the 32-bit fields of the classic
// headers.
constexpr std::uint64_t largeSize = (std::uint64_t{4} << 30) + 4096;

// An archive of another tool whose large entry is stored, so that the entry after it starts
// beyond 4 GiB. Its blocks of zeros become holes in the file, which keeps its disk use small;
// one block is made once and compared whole, as making a fresh block of zeros for each MiB
// took half of the time.
void MakeStoredLargeArchive(const std::string& path) {
    // Seeking forward over a block of zeros advances the position without writing, and tell()
    // reports the true position, so the offsets zipfile records stay right. 4096 blocks of 1 MiB
    // and a last 4096 bytes make up largeSize; that last piece is shorter than zeros and is
    // written out. force_zip64 is needed because zipfile does not know the size of the entry when
    // it writes the local header.
    MakeArchive(path, "zeros = bytes(1 << 20)\n"
                      "class Sparse:\n"
                      "    def __init__(self, f): self.f = f\n"
                      "    def write(self, data):\n"
                      "        if len(data) == len(zeros) and data == zeros:\n"
                      "            self.f.seek(len(data), 1)\n"
                      "        else:\n"
                      "            self.f.write(data)\n"
                      "        return len(data)\n"
                      "    def tell(self): return self.f.tell()\n"
                      "    def seek(self, *a): return self.f.seek(*a)\n"
                      "    def flush(self): self.f.flush()\n"
                      "    def seekable(self): return True\n"
                      "raw = open(path, 'wb')\n"
                      "with zipfile.ZipFile(Sparse(raw), 'w', zipfile.ZIP_STORED) as z:\n"
                      "    z.writestr('before.txt', b'before the large entry')\n"
                      "    with z.open('large.bin', 'w', force_zip64=True) as w:\n"
                      "        for _ in range(4096): w.write(zeros)\n"
                      "        w.write(bytes(4096))\n"
                      "    z.writestr('small.txt', b'after the large entry')\n"
                      "raw.truncate()\n"
                      "raw.close()\n");
}

struct LargeArchiveCase {
    std::string name;
    std::function<void(const fs::path& folder, const std::string& zipPath)> make;
    // Expected names in the order of the archive; they are compared without sorting.
    std::vector<std::string> names;
    bool ours; // then other tools must accept the archive as well
};

// GoogleTest calls this for the last part of each test's name, so the name of a case may hold only
// letters, digits and underscores and must be unique.
std::string LargeArchiveName(const testing::TestParamInfo<LargeArchiveCase>& info) {
    return info.param.name;
}

void MakeOurDeflatedLargeArchive(const fs::path& folder, const std::string& zipPath) {
    const fs::path large = folder / "large.bin";
    WriteFileBytes(large, "");
    // Extending an empty file gives zeros that take next to no disk space where the file system
    // supports holes. Deflated they become small, so small.txt starts well below 4 GiB: this case
    // needs ZIP64 for the size of large.bin, not for an offset.
    fs::resize_file(large, largeSize);
    WriteFileBytes(folder / "small.txt", "after the large entry");
    Kor::ZipFiles(zipPath, {large.string(), (folder / "small.txt").string()}, folder.string(),
                  [](unsigned long, const std::vector<std::string>&) {});
    fs::remove(large);
}

// Each archive takes half a minute to make and read: as cases of their own, the two may run
// side by side.
class ZipLargeArchive : public testing::TestWithParam<LargeArchiveCase> {};

// Archives beyond 4 GiB need ZIP64 records: our writer must write them and our reader must
// read them, both the sizes of large entries and the entries that start beyond 4 GiB.
TEST_P(ZipLargeArchive, ReadsBack) {
    const LargeArchiveCase& c = GetParam();
    TemporaryDirectory directory;
    const std::string zipPath = (directory.Path() / "large.zip").string();
    c.make(directory.Path(), zipPath);
    if (c.ours) {
        EXPECT_EQ(Kor::RunCommand({"unzip", "-tq", zipPath}).exitStatus, 0);
        MakeArchive(zipPath, "z = zipfile.ZipFile(path)\n"
                             "assert z.read('small.txt') == b'after the large entry'\n"
                             "assert z.getinfo('large.bin').file_size == (4 << 30) + 4096\n");
    }

    Kor::Unzip archive(zipPath);
    EXPECT_EQ(Names(archive), c.names);
    for (const auto& entry : archive.ListFiles()) {
        if (entry.name == "large.bin") {
            EXPECT_EQ(entry.info.uncompressed_size, largeSize);
        }
    }
    CountingBuffer counter;
    std::ostream counted(&counter);
    archive.ExtractFile("large.bin", counted);
    EXPECT_EQ(counter.count, largeSize);
    EXPECT_EQ(Extracted(archive, "small.txt"), "after the large entry");
    // Offsets and sizes beyond 32 bits come from the ZIP64 records.
    const auto extents = Kor::ReadZipEntryExtents(zipPath);
    // The counts must agree before the loop below indexes both lists, and entries[i] belongs to
    // extents[i] only as both follow the same order.
    ASSERT_EQ(extents.size(), c.names.size());
    EXPECT_FALSE(Kor::FindOverlappingEntries(extents));
    const auto entries = archive.ListFiles();
    for (std::size_t i = 0; i < extents.size(); ++i) {
        EXPECT_LE(extents[i].end, fs::file_size(zipPath));
        // Stored data takes as many bytes in the file as unpacked, and the local header comes on
        // top, hence strictly more than largeSize. Deflated zeros take far less, so the check does
        // not apply to them.
        if (entries[i].name == "large.bin" && entries[i].info.compression_method == 0) {
            EXPECT_GT(extents[i].end - extents[i].begin, largeSize);
        }
    }
}

// The two cases complement each other: deflated, large.bin has a size beyond 32 bits in a small
// archive; stored, it also pushes the start of small.txt beyond them. unzip and Python check only
// the archive that our writer made.
INSTANTIATE_TEST_SUITE_P(
    Zip, ZipLargeArchive,
    testing::Values(
        LargeArchiveCase{"OurWriterDeflated", MakeOurDeflatedLargeArchive, {"large.bin", "small.txt"}, true},
        LargeArchiveCase{"AnotherToolStored",
                         [](const fs::path&, const std::string& zipPath) { MakeStoredLargeArchive(zipPath); },
                         {"before.txt", "large.bin", "small.txt"},
                         false}),
    LargeArchiveName);

// Python statements that rewrite the central records of the archive at path: each record is
// given to edit(data, at, name) with its offset in data.
const std::string centralEditor = R"(
import struct
def edit_central(edit):
    data = bytearray(open(path, 'rb').read())
    at = data.find(b'PK\x01\x02')
    while at >= 0:
        length = struct.unpack_from('<H', data, at + 28)[0]
        edit(data, at, data[at + 46:at + 46 + length].decode())
        at = data.find(b'PK\x01\x02', at + 4)
    open(path, 'wb').write(bytes(data))
def three_entries():
    with zipfile.ZipFile(path, 'w') as z:
        for name in ('a.stl', 'b.stl', 'c.stl'):
            z.writestr(name, bytes(100))
)";

// Where each entry's bytes lie, so that entries sharing bytes are found before anything is
// unpacked.
TEST(ZipLayout, FindsWhereEntriesLieAndWhichShareBytes) {
    using Overlap = std::optional<std::pair<std::string, std::string>>;
    // When error is set, reading the extents must fail, and entries and overlap are not looked at.
    struct Case {
        const char* what;
        std::string script;
        std::size_t entries;
        Overlap overlap;
        std::string error; // the refusal's start when the records cannot be followed
    };
    // three_entries() writes 135 bytes for each entry, 30 for the header, 5 for the name and 100
    // of data, so b.stl starts at 135 and c.stl at 270. The field 42 bytes into a central record
    // is the offset of the local header: 0 puts every entry on the first, and 1 << 30 lies beyond
    // the file. The field at 20 is the compressed size: with 200 there b.stl reaches to 135 + 35 +
    // 200 = 370, past the start of c.stl.
    const Case cases[] = {
        {"entries one after another, with a comment",
         "with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:\n"
         "    z.writestr('a.stl', b'a' * 1000)\n"
         "    z.writestr('dir/b.obj', b'')\n"
         "    z.comment = b'PK\\x05\\x06 is no end record here'\n",
         2, std::nullopt, ""},
        {"more entries than the classic end record counts",
         "with zipfile.ZipFile(path, 'w') as z:\n"
         "    for i in range(65536):\n"
         "        z.writestr('%d.obj' % i, b'')\n",
         65536, std::nullopt, ""},
        {"every entry pointing at the first",
         "three_entries()\n"
         "edit_central(lambda data, at, name: struct.pack_into('<I', data, at + 42, 0))\n",
         3, Overlap({"a.stl", "b.stl"}), ""},
        {"the next header inside an entry's data",
         "three_entries()\n"
         "def grow(data, at, name):\n"
         "    if name == 'b.stl':\n"
         "        struct.pack_into('<I', data, at + 20, 200)\n"
         "edit_central(grow)\n",
         3, Overlap({"b.stl", "c.stl"}), ""},
        {"an entry beyond the end of the file",
         "three_entries()\n"
         "edit_central(lambda data, at, name: struct.pack_into('<I', data, at + 42, 1 << 30))\n",
         0, std::nullopt, "Cannot read the directory of the zip archive "},
        {"no end record", "open(path, 'wb').write(b'PK\\x03\\x04' + bytes(100))\n", 0, std::nullopt,
         "Cannot read the directory of the zip archive "},
    };
    for (const Case& c : cases) {
        TemporaryDirectory directory;
        const std::string path = (directory.Path() / "layout.zip").string();
        // The editor's functions stand in front of each script and do nothing until it calls them.
        MakeArchive(path, centralEditor + c.script);
        if (!c.error.empty()) {
            // rfind with position 0 matches at the start only; the rest of the message is left
            // open.
            EXPECT_EQ(ThrownMessage([&] { Kor::ReadZipEntryExtents(path); }).rfind(c.error, 0), 0U) << c.what;
            continue;
        }
        // The classic end record counts entries in 16 bits, at most 65535, so 65536 of them must
        // be counted from the ZIP64 record. The comment in the first case holds the end record's
        // signature behind the real one, where a search from the end of the file meets it first.
        const auto extents = Kor::ReadZipEntryExtents(path);
        ASSERT_EQ(extents.size(), c.entries) << c.what;
        // The result names one pair of entries that share bytes, or nothing; with all three at
        // offset 0 the pair expected is a.stl and b.stl, the first two.
        EXPECT_EQ(Kor::FindOverlappingEntries(extents), c.overlap) << c.what;
        if (!c.overlap) {
            // Archivers write the entries back to back from the start of the file.
            EXPECT_EQ(extents.front().begin, 0U) << c.what;
            for (std::size_t i = 1; i < extents.size(); ++i) {
                ASSERT_EQ(extents[i].begin, extents[i - 1].end) << c.what << ": " << extents[i].name;
            }
            EXPECT_EQ(extents.size(), Kor::Unzip(path).ListFiles().size()) << c.what;
        }
    }
}

} // namespace
