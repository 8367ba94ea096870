#include "varn-cli/verbs/seek/seek_local.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-work/testing/sealed_repo.hpp"
#include "varn-work/text/text.hpp"

namespace varn::cli {
namespace {

using codec::Oid;
using codec::Visibility;

std::vector<std::string> seek_row_paths(const std::vector<SeekRow>& rows) {
  std::vector<std::string> paths;
  for (const SeekRow& row : rows) paths.push_back(row.path);
  return paths;
}

std::vector<SeekRow> seek_rows_of(const std::vector<std::string>& paths) {
  std::vector<SeekRow> rows;
  for (const std::string& path : paths) rows.push_back(SeekRow{"c", path, "internal", {}});
  return rows;
}

SeekQuestion seek_text_question(std::vector<std::string> patterns, bool extended = false) {
  SeekQuestion question;
  question.kind = SeekQuestion::Kind::kText;
  question.text.patterns = std::move(patterns);
  question.text.options.extended = extended;
  question.text.matchers = compile_matchers(question.text.patterns, question.text.options).value();
  return question;
}

TEST(SeekRows, SortByPathComponentsAndKeepTheOrderOfOnePath) {
  std::vector<SeekRow> rows = seek_rows_of({"a.b", "b", "a/b", "a-b", "a", "a/b/c", "B"});
  rows.push_back(SeekRow{"first", "z", "-", {}});
  rows.push_back(SeekRow{"second", "a/b", "-", {}});
  rows.push_back(SeekRow{"third", "z", "-", {}});
  sort_seek_rows(rows);
  EXPECT_EQ(seek_row_paths(rows), (std::vector<std::string>{"B", "a", "a/b", "a/b", "a/b/c", "a-b",
                                                            "a.b", "b", "z", "z"}));
  // A path recorded at several versions keeps the order the versions were asked in.
  EXPECT_EQ(rows[2].change, "c");
  EXPECT_EQ(rows[3].change, "second");
  EXPECT_EQ(rows[8].change, "first");
  EXPECT_EQ(rows[9].change, "third");
}

TEST(SeekRows, BoundsOverNoneOneAndFiveRows) {
  using Kind = RowBound::Kind;
  const std::vector<std::string> five = {"a", "b", "c", "d", "e"};
  struct Case {
    std::size_t rows;
    RowBound bound;
    std::vector<std::string> kept;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {0, {Kind::kAll, 0}, {}, false},
      {0, {Kind::kFirst, 0}, {}, false},
      {0, {Kind::kLast, 0}, {}, false},
      {0, {Kind::kLimit, 0}, {}, false},
      {1, {Kind::kAll, 0}, {"a"}, false},
      {1, {Kind::kFirst, 0}, {"a"}, false},
      {1, {Kind::kLast, 0}, {"a"}, false},
      {1, {Kind::kLimit, 0}, {}, true},
      {1, {Kind::kLimit, 1}, {"a"}, false},
      {5, {Kind::kAll, 0}, five, false},
      {5, {Kind::kFirst, 0}, {"a"}, true},
      {5, {Kind::kLast, 0}, {"e"}, true},
      {5, {Kind::kLimit, 0}, {}, true},
      {5, {Kind::kLimit, 3}, {"a", "b", "c"}, true},
      {5, {Kind::kLimit, 5}, five, false},
      {5, {Kind::kLimit, 18446744073709551615ULL}, five, false},
  };
  for (const Case& c : cases) {
    std::vector<SeekRow> rows =
        seek_rows_of(std::vector<std::string>(five.begin(), five.begin() + c.rows));
    const bool truncated = apply_row_bound(rows, c.bound);
    EXPECT_EQ(seek_row_paths(rows), c.kept)
        << c.rows << " rows, bound " << int(c.bound.kind) << " " << c.bound.limit;
    EXPECT_EQ(truncated, c.truncated)
        << c.rows << " rows, bound " << int(c.bound.kind) << " " << c.bound.limit;
  }
}

TEST(SeekBody, PatternsAreTheirUnionAndEachLineOnce) {
  const std::string body = "alpha\nbeta\nalphabet\r\ngamma\n";
  struct Case {
    std::vector<std::string> patterns;
    bool extended;
    std::optional<std::vector<SeekHit>> hits;
  };
  const std::vector<Case> cases = {
      {{"alpha", "bet"}, false, std::vector<SeekHit>{{1, "alpha"}, {2, "beta"}, {3, "alphabet"}}},
      {{"bet", "alpha"}, false, std::vector<SeekHit>{{1, "alpha"}, {2, "beta"}, {3, "alphabet"}}},
      {{"^g", "a$"}, true, std::vector<SeekHit>{{1, "alpha"}, {2, "beta"}, {4, "gamma"}}},
      {{"delta"}, false, std::nullopt},
      {{""}, false, std::nullopt},
  };
  EreBudget budget;
  for (const Case& c : cases) {
    EXPECT_EQ(search_body(seek_text_question(c.patterns, c.extended), codec::as_bytes(body), budget)
                  .value(),
              c.hits)
        << c.patterns.front();
  }
  // Content holding a NUL byte is not text: no hit, however plainly it matches.
  EXPECT_EQ(
      search_body(seek_text_question({"alpha"}), codec::as_bytes(std::string("alpha\0", 6)), budget)
          .value(),
      std::nullopt);
  EXPECT_EQ(search_body(SeekQuestion{}, codec::as_bytes(body), budget).value(),
            std::vector<SeekHit>());
}

TEST(SeekBodyDeathTest, AReadNeverBuildsRows) {
  SeekQuestion read;
  read.kind = SeekQuestion::Kind::kRead;
  EreBudget budget;
  EXPECT_DEATH((void)search_body(read, codec::as_bytes("x"), budget), "a read never builds rows");
}

struct SeekPosition {
  testing::SealedRepo repo;  // identity "me", clock 1000
  SeekTargetName target{SeekTargetKind::kVarnLocal, "-", "/repo"};

  std::expected<SeekAnswer, CliError> ask(const SeekQuestion& question,
                                          const std::vector<Oid>& versions,
                                          const std::vector<std::string>& paths = {},
                                          RowBound bound = {}) {
    return seek_local(repo.handle, nullptr, question, versions, parse_pathspec(paths), bound,
                      target);
  }
};

TEST(SeekLocal, ListsWhatTheIdentityReadsAndCountsTheRest) {
  SeekPosition p;
  const Oid shared = p.repo.seal("needle\n");
  const Oid theirs = p.repo.seal("needle\n", Visibility::restricted({"bob"}));
  const Oid later = p.repo.seal("needle\n", Visibility::embargoed(5000));
  const Oid own = p.repo.seal("needle own\n", Visibility::restricted({"me"}));
  const Oid v1 = p.repo.version({{"docs/a.md", shared},
                                 {"docs/b.md", shared},
                                 {"theirs.txt", theirs},
                                 {"later.txt", later},
                                 {"own.txt", own}});
  const Oid v2 = p.repo.version({{"docs/a.md", shared}, {"theirs.txt", theirs}}, {v1});

  auto listed = p.ask(SeekQuestion{}, {v1, v2});
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(listed->at, (std::vector<std::string>{format_hex(v1.span()), format_hex(v2.span())}));
  EXPECT_EQ(seek_row_paths(listed->rows),
            (std::vector<std::string>{"docs/a.md", "docs/a.md", "docs/b.md", "own.txt"}));
  EXPECT_EQ(listed->rows[0].change, format_hex(v1.span()));
  EXPECT_EQ(listed->rows[1].change, format_hex(v2.span()));
  EXPECT_EQ(listed->rows[3].visibility, "restricted=me");
  // Each occurrence counts, at every version.
  EXPECT_EQ(listed->skipped_sealed, 3u);
  EXPECT_EQ(listed->reader, "me");
  EXPECT_EQ(listed->shape, HitShape::kLines);
  EXPECT_FALSE(listed->truncated);
  EXPECT_EQ(listed->freshness, Freshness::no_cache());

  auto found = p.ask(seek_text_question({"needle"}), {v1});
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(seek_row_paths(found->rows),
            (std::vector<std::string>{"docs/a.md", "docs/b.md", "own.txt"}));
  EXPECT_EQ(found->rows[2].hits, (std::vector<SeekHit>{{1, "needle own"}}));
  EXPECT_EQ(found->skipped_sealed, 2u);

  // A pathspec is judged per version: the second version lost docs/b.md.
  auto lost = p.ask(SeekQuestion{}, {v1, v2}, {"docs/b.md"});
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().message,
            "pathspec 'docs/b.md' matched no path — an empty answer here would read exactly like "
            "a clean one, so it is refused rather than printed");
  EXPECT_EQ(lost.error().code, "error");

  auto bounded = p.ask(SeekQuestion{}, {v1}, {"docs"}, RowBound{RowBound::Kind::kLast, 0});
  ASSERT_TRUE(bounded.has_value());
  EXPECT_EQ(seek_row_paths(bounded->rows), (std::vector<std::string>{"docs/b.md"}));
  EXPECT_TRUE(bounded->truncated);

  Oid unknown;
  unknown[0] = 0xde;
  unknown[1] = 0xad;
  auto missing = p.ask(SeekQuestion{}, {unknown});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "dead0000 names no recorded change");
}

}  // namespace
}  // namespace varn::cli
