// The line matcher at the sizes the diff admits (the largest pair under the diff's bound, and a
// common file with one line in a hundred changed) and at the sizes a history walk admits (a long
// file edited near its top, and the largest pair under the history bound).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "varn-work/text/hunks.hpp"
#include "varn-work/text/textdiff.hpp"

namespace {

std::vector<std::string> make_lines(std::size_t count, unsigned seed) {
  std::vector<std::string> lines;
  lines.reserve(count);
  unsigned state = seed;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 1103515245u + 12345u;
    lines.push_back("    value_" + std::to_string(state % 997) + " = compute(" + std::to_string(i) +
                    ");");
  }
  return lines;
}

// About 2,000 against 4,000 lines: the product sits right at the diff's 8,000,000 bound.
void BM_LargestAdmittedPair(benchmark::State& state) {
  const auto old_lines = make_lines(2000, 1);
  auto new_lines = make_lines(4000, 2);
  for (std::size_t i = 0; i < 2000; i += 3) new_lines[i * 2] = old_lines[i];
  for (auto _ : state) {
    auto m =
        varn::work::lcs_line_diff(old_lines, new_lines, false, varn::work::kDiffLineProductBound);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_LargestAdmittedPair)->Unit(benchmark::kMillisecond);

// 1,000 lines with every hundredth one rewritten, through the whole hunk pipeline.
void BM_ThousandLinesOnePercentChanged(benchmark::State& state) {
  const auto old_lines = make_lines(1000, 3);
  auto new_lines = old_lines;
  for (std::size_t i = 5; i < new_lines.size(); i += 100) new_lines[i] += " // edited";
  for (auto _ : state) {
    auto h = varn::work::diff_edit_script(old_lines, new_lines);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_ThousandLinesOnePercentChanged)->Unit(benchmark::kMicrosecond);

// 100,000 lines with the third line rewritten: everything after it is in the table.
void BM_LongFileEditedNearItsTop(benchmark::State& state) {
  const auto old_lines = make_lines(100'000, 5);
  auto new_lines = old_lines;
  new_lines[2] += " // edited";
  for (auto _ : state) {
    auto m = varn::work::match_line_history(old_lines, new_lines, false);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_LongFileEditedNearItsTop)->Unit(benchmark::kMillisecond);

// Two unrelated 99,000-line texts: close to the history bound, the worst a blame step can cost.
void BM_LargestHistoryPair(benchmark::State& state) {
  const auto old_lines = make_lines(99'000, 6);
  const auto new_lines = make_lines(99'000, 7);
  for (auto _ : state) {
    auto m = varn::work::match_line_history(old_lines, new_lines, false);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_LargestHistoryPair)->Unit(benchmark::kMillisecond);

}  // namespace
