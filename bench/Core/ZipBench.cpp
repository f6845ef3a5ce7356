// Packs a folder of about 1 GB of mixed files with ZipDirectory and extracts it with
// Unzip::Extract, against "zip -1 -r" and "unzip" on the same data. Throughput is the folder's
// size per second. KOR_BENCH_ZIP_MB sets the folder size in MB (default 1000).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/Support/RandomBytes.h"
#include "Kor/Core/System.h"
#include "Kor/Core/Unzip.h"
#include "Kor/Core/Zip.h"

namespace fs = std::filesystem;

namespace {

// A project-like folder: a few large mesh-like files of floats (compress a little), image-like
// random files (do not compress), and many small JSON-like text files (compress well).
class Workload {
public:
    // Writes the whole folder before returning, so its cost falls outside the benchmarks' timed
    // loops.
    Workload() {
        std::string pattern = (fs::temp_directory_path() / "kor-zip-bench-XXXXXX").string();
        // mkdtemp writes the unique name over the six X's in place, so it needs the string's own
        // buffer; afterwards pattern holds the real path.
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("Cannot create a temporary folder.");
        }
        m_root = pattern;
        const char* megabytes = std::getenv("KOR_BENCH_ZIP_MB");
        // Decimal megabytes: a setting of 50 gives a target of 50000000 bytes. Text that does not
        // begin with a number makes stoull throw.
        const std::uint64_t target = (megabytes ? std::stoull(megabytes) : 1000) * 1000000;
        // The fixed seed repeats the same sequence of numbers in every run, which keeps runs of
        // the same size comparable.
        std::mt19937 engine(7);
        int index = 0;
        // The bytes written so far decide when to stop. A step is not cut short, so the folder can
        // end somewhat above the target.
        while (m_bytes < target) {
            // Twenty steps share a folder: steps 0 to 19 fill Scan-0 and step 20 starts Scan-1.
            const fs::path folder = Source() / ("Scan-" + std::to_string(index / 20));
            fs::create_directories(folder);
            switch (index % 4) {
            case 0: Write(folder / ("mesh-" + std::to_string(index) + ".ply"), Kor::Bench::RandomFloats(engine, 24000000)); break;
            case 1: Write(folder / ("image-" + std::to_string(index) + ".png"), Kor::Bench::RandomNoise(engine, 6000000)); break;
            // Steps 2 and 3 of every four come here. Each writes 50 files of about 20 kB, so about
            // 1 MB spread over many small files.
            default:
                for (int k = 0; k < 50; ++k) {
                    Write(folder / ("data-" + std::to_string(index) + "-" + std::to_string(k) + ".json"),
                          Text(engine, 20000));
                }
            }
            ++index;
        }
    }
    ~Workload() {
        // The overload with an error code reports a failed removal there instead of throwing out
        // of the destructor.
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    fs::path Source() const { return m_root / "source"; }
    // Archives and extracted files lie beside the source folder, not in it, so packing does not
    // pick up earlier results.
    fs::path Scratch(const std::string& name) const { return m_root / name; }
    std::uint64_t Bytes() const { return m_bytes; }

private:
    void Write(const fs::path& path, const std::string& bytes) {
        // The temporary stream closes at the end of the statement, so the file is flushed before
        // the next one is written.
        std::ofstream(path, std::ios::binary) << bytes;
        m_bytes += bytes.size();
    }
    static std::string Text(std::mt19937& engine, std::size_t size) {
        std::string text;
        std::uniform_int_distribution<int> number(0, 99999);
        // Adds whole lines only, so the text can exceed the size by less than one line.
        while (text.size() < size) {
            text += "{\"index\": " + std::to_string(number(engine)) + ", \"name\": \"Group\"},\n";
        }
        return text;
    }

    fs::path m_root;
    std::uint64_t m_bytes = 0;
};

Workload& TheWorkload() {
    // Built on the first call and shared by all the benchmarks; its destructor removes the folder
    // when the program exits.
    static Workload workload;
    return workload;
}

void Run(const std::vector<std::string>& command) {
    // A tool that fails must stop the run, or its short time would count as a result.
    if (Kor::RunCommand(command).exitStatus != 0) {
        throw std::runtime_error("The command " + command[0] + " failed.");
    }
}

const auto noProgress = [](unsigned long, const std::vector<std::string>&) {};

// Times pack(source folder, archive path) on the whole workload.
void MeasurePacking(benchmark::State& state, const std::string& archiveName,
                    const std::function<void(const std::string&, const std::string&)>& pack) {
    Workload& workload = TheWorkload();
    const std::string archive = workload.Scratch(archiveName).string();
    for (auto _ : state) {
        state.PauseTiming();
        // zip updates an archive that already exists, so each iteration has to start without one.
        // Nothing happens when there is none yet.
        fs::remove(archive);
        state.ResumeTiming();
        pack(workload.Source().string(), archive);
    }
    // Counts the uncompressed size, so packers that compress differently stay comparable: two
    // iterations over 1 GB make 2 GB.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * workload.Bytes()));
    state.counters["archive_MB"] = static_cast<double>(fs::file_size(archive)) / 1e6;
}

// Times unpack(archive path, target folder) of our archive of the workload into a fresh folder.
void MeasureExtraction(benchmark::State& state, const std::string& targetName,
                       const std::function<void(const std::string&, const std::string&)>& unpack) {
    Workload& workload = TheWorkload();
    const std::string archive = workload.Scratch("ours.zip").string();
    // ZipDirectory is registered first and leaves this archive behind. When a filter skips it, the
    // archive is made here, before the timed loop. Both extractors thus read the same archive.
    if (!fs::exists(archive)) {
        Kor::ZipDirectory(archive, workload.Source().string(), noProgress);
    }
    const fs::path target = workload.Scratch(targetName);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(target);
        state.ResumeTiming();
        unpack(archive, target.string());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * workload.Bytes()));
}

void ZipDirectory(benchmark::State& state) {
    MeasurePacking(state, "ours.zip", [](const std::string& source, const std::string& archive) {
        Kor::ZipDirectory(archive, source, noProgress);
    });
}

void ZipTool(benchmark::State& state) {
    MeasurePacking(state, "tool.zip", [](const std::string& source, const std::string& archive) {
        // Changing into the source first makes the entry names relative to it. The archive path
        // must therefore be absolute. Starting the shell is part of the measured time.
        Run({"sh", "-c", "cd '" + source + "' && zip -q -1 -r '" + archive + "' ."});
    });
}

void Extract(benchmark::State& state) {
    MeasureExtraction(state, "extracted", [](const std::string& archive, const std::string& target) {
        Kor::Unzip(archive).Extract(target, [](const std::string&) {});
    });
}

void UnzipTool(benchmark::State& state) {
    MeasureExtraction(state, "extracted-tool", [](const std::string& archive, const std::string& target) {
        // With -o unzip overwrites without asking, so it cannot stop at a prompt.
        Run({"unzip", "-q", "-o", archive, "-d", target});
    });
}

} // namespace

// Real time is needed for the comparison: the tools work in child processes, whose CPU time the
// benchmark's own does not include.
BENCHMARK(ZipDirectory)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK(ZipTool)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK(Extract)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK(UnzipTool)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
