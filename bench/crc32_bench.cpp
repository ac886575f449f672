// CRC-32 throughput of crc32_update against zlib's crc32 on the same buffer,
// measured side by side in one run. The figure that counts is the ratio.
//
//   crc32_bench [--size-mib=N] [Google Benchmark flags]   (default 64 MiB)
//
// With --benchmark_repetitions=N the median of each side counts.

#include "common/crc32.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char>& buffer()
{
    static std::vector<unsigned char> data;
    return data;
}

void fill(std::size_t size)
{
    auto& data = buffer();
    data.resize(size);
    std::uint32_t x = 0x2545F491u;
    for (auto& b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x);
    }
}

void BM_crc32_update(benchmark::State& state)
{
    const auto& data = buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_update(0, data.data(), data.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}

void BM_zlib_crc32(benchmark::State& state)
{
    const auto& data = buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0, data.data(), static_cast<uInt>(data.size())));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}

// Keeps each side's throughput so the ratio can be printed at the end: the
// median of its repetitions, which a busy shared machine disturbs least, or
// its one run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    double ours = 0;
    double zlib = 0;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end())
                continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median)
                continue;
            std::string name = run.benchmark_name();
            double& side = name.rfind("BM_crc32_update", 0) == 0 ? ours : zlib;
            side = it->second.value; // a median comes after its repetitions
        }
    }
};

} // namespace

BENCHMARK(BM_crc32_update)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_crc32)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    std::size_t mib = 64;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--size-mib=", 11) == 0)
            mib = std::strtoul(argv[i] + 11, nullptr, 10);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    if (mib == 0) {
        std::fprintf(stderr, "crc32_bench: --size-mib must be at least 1\n");
        return 2;
    }
    fill(mib << 20);
    if (crc32_update(0, buffer().data(), buffer().size()) != crc32(0, buffer().data(), static_cast<uInt>(buffer().size()))) {
        std::fprintf(stderr, "crc32_bench: crc32_update and zlib disagree\n");
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.ours <= 0 || reporter.zlib <= 0) {
        std::fprintf(stderr, "crc32_bench: no throughput measured\n");
        return 1;
    }
    std::printf("crc32 throughput, crc32_update / zlib crc32 on %zu MiB: %.2f\n", mib, reporter.ours / reporter.zlib);
    return 0;
}
