// The regular-expression kernel alone: one line of 1 KiB up to 1 MiB matched against patterns of
// each shape grep sees. Time per byte should not grow with the line: the automaton makes one pass.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "varn-work/ere/ere.hpp"
#include "varn-work/ere/ere_tree.hpp"

namespace {

// Source-like text with no match for the searched patterns, so every byte is looked at.
std::string ere_bench_line(std::size_t size) {
  std::string line;
  std::uint32_t state = 7;
  while (line.size() < size) {
    state = state * 1103515245u + 12345u;
    line += " value_" + std::to_string(state % 997) + " = compute(item_" +
            std::to_string(state % 131) + ");";
  }
  line.resize(size);
  return line;
}

void ere_bench_run(benchmark::State& state, const char* pattern, const std::string& line,
                   bool ignore_case, bool whole_word, bool simulated = false) {
  auto compiled = varn::work::ere_compile(pattern);
  if (!compiled) {
    state.SkipWithError(compiled.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        simulated ? varn::work::ere_line_matches_simulated(*compiled, line, ignore_case, whole_word)
                  : varn::work::ere_line_matches(*compiled, line, ignore_case, whole_word));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  state.counters["ns_per_byte"] =
      benchmark::Counter(static_cast<double>(state.iterations() * line.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EreLiteral(benchmark::State& state) {
  ere_bench_run(state, "compute\\(missing", ere_bench_line(state.range(0)), false, false);
}
void BM_EreLiteralIgnoreCase(benchmark::State& state) {
  ere_bench_run(state, "COMPUTE\\(MISSING", ere_bench_line(state.range(0)), true, false);
}
void BM_EreWholeWord(benchmark::State& state) {
  ere_bench_run(state, "value", ere_bench_line(state.range(0)), false, true);
}
void BM_EreAlternation(benchmark::State& state) {
  ere_bench_run(state, "(fetch|store|load)_[0-9]+\\(", ere_bench_line(state.range(0)), false,
                false);
}
void BM_EreNestedRepetition(benchmark::State& state) {
  ere_bench_run(state, "(a|aa)*c", std::string(static_cast<std::size_t>(state.range(0)), 'a'),
                false, false);
}
// The simulation alone, as a line runs once the cache of automaton states is full.
void BM_EreSimulatedNestedRepetition(benchmark::State& state) {
  ere_bench_run(state, "(a|aa)*c", std::string(static_cast<std::size_t>(state.range(0)), 'a'),
                false, false, true);
}
void BM_EreSimulatedAlternation(benchmark::State& state) {
  ere_bench_run(state, "(fetch|store|load)_[0-9]+\\(", ere_bench_line(state.range(0)), false, false,
                true);
}
void BM_EreDotStar(benchmark::State& state) {
  ere_bench_run(state, "v.*q.*z", ere_bench_line(state.range(0)), false, false);
}

#define ERE_BENCH_SIZES ->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_EreLiteral) ERE_BENCH_SIZES;
BENCHMARK(BM_EreLiteralIgnoreCase) ERE_BENCH_SIZES;
BENCHMARK(BM_EreWholeWord) ERE_BENCH_SIZES;
BENCHMARK(BM_EreAlternation) ERE_BENCH_SIZES;
BENCHMARK(BM_EreNestedRepetition) ERE_BENCH_SIZES;
BENCHMARK(BM_EreDotStar) ERE_BENCH_SIZES;
BENCHMARK(BM_EreSimulatedNestedRepetition) ERE_BENCH_SIZES;
BENCHMARK(BM_EreSimulatedAlternation) ERE_BENCH_SIZES;

}  // namespace
