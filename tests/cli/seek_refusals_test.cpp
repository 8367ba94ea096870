// Every refusal `varn seek` makes before it answers, with its code, in the order the checks
// run, and `--schema`, which answers from anywhere.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/seek_fixture.hpp"

namespace varn::test {
namespace {

// Runs `varn seek` with command lines it must refuse and compares standard error, standard output
// and exit status with the expected text. Tables of cases go through one helper, which runs a case
// as a person would type it and again with `--json` added, so a row holds the words, the code and
// the message. Many rows carry several faults at once and expect the earliest, so together they
// pin the order of the checks. Messages that quote a value come from small functions, and fixed
// ones are shared constants. The last test compares the whole `--schema` document, its example
// host aside.
struct SeekRefusal {
  std::vector<std::string> args;
  std::string code;
  std::string message;
};

// Each refusal in both shapes: the human message and, under --json, the code with it. Every
// refusal here comes before the one --json would draw from a --read question.
void seek_expect_refusals(const Session& s, const std::vector<SeekRefusal>& cases) {
  // The checks in this loop are EXPECTs, so a failing row does not hide the rows after it, and
  // `shown` tells which command line failed.
  for (const SeekRefusal& c : cases) {
    std::string shown;
    bool json_given = false;
    for (const std::string& a : c.args) {
      shown += "'" + a + "' ";
      // Once true it stays true, whatever word follows. Such a row has no human form, because its
      // output is the machine form already, so only the second run is made for it.
      json_given = json_given || a == "--json";
    }
    if (!json_given) {
      const Result human = s.run(c.args);
      EXPECT_EQ(human.err, refusal(c.message)) << shown;
      EXPECT_EQ(human.out, "") << shown;
      EXPECT_EQ(human.status, 1) << shown;
    }
    // Before any other word, so that it stays a flag even when the words hold "--".
    std::vector<std::string> json = c.args;
    // Index 0 is the verb, so a row must start with `seek`. A row that holds `--json` itself runs
    // with it twice: `seek --read f --json` becomes `seek --json --read f --json` and must still
    // answer read_is_bytes.
    json.insert(json.begin() + 1, "--json");
    const Result machine = s.run(json);
    EXPECT_EQ(machine.err, seek_json_refusal(c.code, c.message)) << shown;
    EXPECT_EQ(machine.out, "") << shown;
    EXPECT_EQ(machine.status, 1) << shown;
  }
}

// Two of the rows that expect this also hold --read. With `--json` added they break the rule that
// --read takes no machine format as well, and this message must still win.
const std::string kSeekRidesText =
    "-l, --count and --max-line ride --text <pattern>, which shapes the hits of a search, and "
    "this question has none";
// The text is the same whether --json or --porcelain was given, so it names both.
const std::string kSeekReadIsBytes =
    "--read writes the recorded bytes verbatim and takes no machine format: bytes are not a row, "
    "and a lossy rendering that exits 0 is the failure `varn cat` was built never to have. Drop "
    "--json or --porcelain, or list with --path instead";

// The value is quoted exactly as it was given, which keeps the leading blank of ' 3' visible in
// the message.
std::string seek_limit_refusal(const std::string& value) {
  return "--limit wants a number of rows, not '" + value +
         "' — a valued flag consumes the token after it, so `--limit <n>` must carry its count";
}
// `x` draws this because it is no number; `+1` and `10` pass as numbers and meet the local-target
// check instead.
std::string seek_fresh_refusal(const std::string& value) {
  return "--fresh wants a number of seconds, not '" + value +
         "' — a cache refreshed within that window answers as it stands, and 0 refreshes every "
         "time";
}
// Both `/` and `\` count as separators, as the `a/b` and `a\b` rows show.
std::string seek_name_refusal(const std::string& value) {
  return "--name wants a basename glob such as '*.rs', not '" + value +
         "' — a pattern with a separator is a path, and belongs to --path";
}
// `items` follows the verb's own order, not the order typed: `-i --path a b` gives `--path, -i,
// the paths`. Loose words are not quoted; the single `b` after `--` gives `the path`. The `--json`
// that the helper adds is not listed, because --schema accepts it.
std::string seek_schema_refusal(const std::string& items) {
  return "--schema prints the verb's contract and takes no question; drop " + items;
}
const std::string kSeekLocalFresh =
    "--fresh names a refresh window, and a local target is read as it stands with no refresh to "
    "skip; drop --fresh, or name a remote";

// A row shows an order only when it breaks two rules at once. `--text x -E -F -l --count` breaks
// the matcher rule and the rule on -l with --count, and expects the first; the next row drops -E
// and -F and so meets the second. If a check is moved or added, the rows beside it need a second
// fault that shows its place.
TEST(SeekRefusals, FlagsAreCheckedInTheVerbsOrder) {
  SeekRepo r;
  // Taken after the fixture is built and before the first refusal, so the comparison at the end
  // sees only what the refused commands did.
  const auto before = store_file_bytes(r.s.work());
  // Several rows sit on an edge. 18446744073709551616 is 2^64, one more than an unsigned 64-bit
  // count holds, so it must be refused and not wrapped to 0. `-3` is consumed as the value of
  // --limit, not read as a flag. The pattern `a{1,` has four characters, and its error names
  // character 5, the place just after its end. `*.rs` is a well-formed name, and its message lists
  // the three path globs made from it.
  seek_expect_refusals(
      r.s,
      {
          // --schema is looked at first, then --gc, then a --gc-only flag in a question.
          {{"seek", "--schema", "--porcelain"},
           "conflicting_flags",
           seek_schema_refusal("--porcelain")},
          {{"seek", "--schema", "-i", "--path", "a", "b"},
           "conflicting_flags",
           seek_schema_refusal("--path, -i, the paths")},
          {{"seek", "--schema", "--", "b"}, "conflicting_flags", seek_schema_refusal("the path")},
          {{"seek", "--schema", "--gc"}, "conflicting_flags", seek_schema_refusal("--gc")},
          {{"seek", "--gc", "--cap", "5", "--text", "x"},
           "conflicting_flags",
           "--gc tends the cache home and takes no question; drop --text"},
          {{"seek", "--dry-run", "--cap", "5", "--text", "x", "--read", "f"},
           "conflicting_flags",
           "--cap is --gc's and means nothing to a question; give --gc, or drop it"},
          {{"seek", "--older-than", "3", "--dry-run"},
           "conflicting_flags",
           "--dry-run is --gc's and means nothing to a question; give --gc, or drop it"},
          {{"seek", "--older-than", "3"},
           "conflicting_flags",
           "--older-than is --gc's and means nothing to a question; give --gc, or drop it"},
          // The question.
          {{"seek", "-l"}, "conflicting_flags", kSeekRidesText},
          {{"seek", "--count", "--read", "f"}, "conflicting_flags", kSeekRidesText},
          {{"seek", "--max-line", "3"}, "conflicting_flags", kSeekRidesText},
          {{"seek", "--read", "f", "-l"}, "conflicting_flags", kSeekRidesText},
          {{"seek", "--read", "f", "--porcelain"}, "read_is_bytes", kSeekReadIsBytes},
          {{"seek", "--read", "f", "--json"}, "read_is_bytes", kSeekReadIsBytes},
          {{"seek", "--text", "x", "--read", "f", "-E", "-F"},
           "conflicting_flags",
           "--text and --read ask different questions; give one"},
          {{"seek", "--text", "x", "-E", "-F", "-l", "--count"},
           "conflicting_flags",
           "-F and -E ask for different matchers; give one or neither (fixed-string is the "
           "default)"},
          {{"seek", "--text", "x", "-l", "--count", "--max-line", "0"},
           "conflicting_flags",
           "-l keeps the names of the paths that hit and --count keeps how many times each did; "
           "give one"},
          {{"seek", "--text", "x", "--count", "--max-line", "0"},
           "conflicting_flags",
           "--max-line cuts the hit lines, and -l and --count carry none; give one"},
          {{"seek", "--text", "x", "--max-line", "0", "--first", "--last"},
           "bad_flag_value",
           "--max-line wants a byte budget above zero, not '0' — a hit line longer than it is cut "
           "at a character boundary and emitted as a C row (clipped: true under --json)"},
          {{"seek", "--text", "x", "-E", "--text", "a{1,", "--first", "--last"},
           "error",
           "bad pattern 'a{1,': expected a number at character 5\n  -E takes a POSIX extended "
           "regular expression; drop -E for a literal search"},
          // The row bound, then the fresh window, the pathspec and the cache cap.
          {{"seek", "--first", "--last", "--limit", "x"},
           "conflicting_flags",
           "--first and --last each keep one row; give one"},
          {{"seek", "--last", "--limit", "x"},
           "conflicting_flags",
           "--limit bounds the rows and --first/--last keep one; give one"},
          {{"seek", "--limit", "-3", "--fresh", "x"}, "bad_flag_value", seek_limit_refusal("-3")},
          {{"seek", "--limit", "3.0"}, "bad_flag_value", seek_limit_refusal("3.0")},
          {{"seek", "--limit", " 3"}, "bad_flag_value", seek_limit_refusal(" 3")},
          {{"seek", "--limit", "18446744073709551616"},
           "bad_flag_value",
           seek_limit_refusal("18446744073709551616")},
          {{"seek", "--fresh", "x", "--name", "a/b"}, "bad_flag_value", seek_fresh_refusal("x")},
          {{"seek", "--name", "a/b"}, "bad_flag_value", seek_name_refusal("a/b")},
          {{"seek", "--name", "a\\b"}, "bad_flag_value", seek_name_refusal("a\\b")},
          {{"seek", "--name", ""}, "bad_flag_value", seek_name_refusal("")},
          {{"seek", "--name", "*.rs"}, "error", seek_unmatched("'*.rs', '**/*.rs', '**/*.rs/**'")},
      });
  // Nothing refused wrote anything.
  EXPECT_EQ(store_file_bytes(r.s.work()), before);
}

// Even a bare `seek` of a local repository reads the cap, so a bad value in the environment stops
// a question that names no cache. Both rows of the table run under the same bad cap, which is what
// lets the second one show that the name is checked earlier.
TEST(SeekRefusals, TheCacheCapIsReadForEveryQuestion) {
  SeekRepo r;
  // A lone blank holds no digits and is refused, although blanks around a number are accepted
  // further down. The setting holds for the runs that follow until it is replaced.
  r.s.set_env("VARN_SEEK_CACHE_CAP", " ");
  seek_expect_refusals(r.s,
                       {
                           {{"seek"},
                            "bad_flag_value",
                            "VARN_SEEK_CACHE_CAP wants a number of bytes (0 for no cap), not ' '"},
                           // The name check comes before the cap.
                           {{"seek", "--name", "a/b"}, "bad_flag_value", seek_name_refusal("a/b")},
                       });
  // --schema reads no cap.
  EXPECT_EQ(r.s.run({"seek", "--schema"}).status, 0);
  // The number must fill the value: `12x` is not read as 12.
  r.s.set_env("VARN_SEEK_CACHE_CAP", "12x");
  EXPECT_EQ(r.s.run({"seek", "--path", "a.b"}).err,
            refusal("VARN_SEEK_CACHE_CAP wants a number of bytes (0 for no cap), not '12x'"));
  // Blanks around the number, a zero and a plus sign are accepted here, while --limit refuses '
  // 3'. The list holds C strings, and the declared type of `cap` turns each into a std::string.
  for (const std::string cap : {" 1048576 ", "0", "+7", ""}) {
    r.s.set_env("VARN_SEEK_CACHE_CAP", cap);
    expect_ok(r.s.run({"seek", "--path", "a.b"}), "a.b\tinternal\n");
  }
}

// `+1` parses as a number, so its row gets past the check on the value and shows that the refusal
// for a local target is a separate, later one.
TEST(SeekRefusals, ALocalTargetHasNoRefreshWindow) {
  SeekRepo r;
  seek_expect_refusals(
      r.s, {
               {{"seek", "--fresh", "10"}, "conflicting_flags", kSeekLocalFresh},
               {{"seek", "--in", ".", "--fresh", "+1"}, "conflicting_flags", kSeekLocalFresh},
               {{"seek", "--in", "", "--fresh", "10"},
                "bad_flag_value",
                "--in wants a directory, a remote name or a URL, not an empty "
                "word"},
           });
  // Zero asks for a refresh every time and so skips nothing, which a local target can honour: the
  // question is answered with and without `--in`.
  expect_ok(r.s.run({"seek", "--fresh", "0", "--path", "a.b"}), "a.b\tinternal\n");
  expect_ok(r.s.run({"seek", "--in", ".", "--fresh", "0", "--path", "a.b"}), "a.b\tinternal\n");
}

// The host in the example is the one part allowed to vary. The test lifts it out of the output,
// checks that it is a reserved name, and sets it into an otherwise literal document for the
// comparison.
TEST(SeekSchema, PrintsTheContractFromAnywhere) {
  Session s;  // an empty directory: no repository, no cache
  const Result doc = s.run({"seek", "--schema"});
  EXPECT_EQ(doc.err, "");
  EXPECT_EQ(doc.status, 0);
  // The example host is a name reserved for examples; everything else is fixed.
  const std::string marker = "\"resolved\":\"varn+https://";
  const std::size_t at = doc.out.find(marker);
  // This has to be an ASSERT: if the marker were missing, `at + marker.size()` would wrap, npos +
  // 25 being 24, and the code below would cut out unrelated text.
  ASSERT_NE(at, std::string::npos) << doc.out;
  const std::size_t host_end = doc.out.find("/ns/repo\"", at);
  ASSERT_NE(host_end, std::string::npos);
  // The host lies between the 25-character marker and `/ns/repo"`. For `relay.example`, host_end
  // is at + 38, and 38 - 25 gives its 13 characters.
  const std::string host = doc.out.substr(at + marker.size(), host_end - at - marker.size());
  // Subdomains are accepted under example.com but not under example.org or example.net, so
  // `relay.example.org` would fail here.
  const bool reserved = host.ends_with(".example") || host == "example.com" ||
                        host == "example.org" || host == "example.net" ||
                        host.ends_with(".example.com") || host.ends_with(".test") ||
                        host.ends_with(".invalid");
  EXPECT_TRUE(reserved) << host;
  // The `answer` and `counted` examples both embed this object, so it is built once around the
  // host that was found.
  const std::string target =
      "{\"kind\":\"varn-remote\",\"spelling\":\"origin\",\"resolved\":"
      "\"varn+https://" +
      host + "/ns/repo\",\"refreshed\":1700000000}";
  // Thirty-two times two digits make a 64-digit id, which serves as the head under `at` and as the
  // change of the row.
  std::string ids;
  for (int i = 0; i < 32; ++i) ids += "ab";
  // The comparison is byte for byte, so key order, flag lists, codes and the final newline all
  // count, and a flag or code added to the verb needs an edit here. The doubled backslashes are
  // JSON escapes for line breaks inside a message and keep the output on one line.
  const std::string expected =
      "{\"contract\":14,\"verb\":\"seek\",\"flags\":{\"valued\":[\"--in\",\"--at\",\"--text\","
      "\"--read\",\"--limit\",\"--identity-from\",\"--max-line\",\"--fresh\",\"--name\"],\"bare\":"
      "[\"-E\",\"-F\",\"-i\",\"-w\",\"-l\",\"--count\",\"--first\",\"--last\",\"--porcelain\","
      "\"--json\",\"--schema\"],\"pathspec\":[\"--path\"]},\"maintenance\":{\"valued\":["
      "\"--older-than\",\"--cap\"],\"bare\":[\"--gc\",\"--dry-run\"],\"porcelain\":{\"G\":["
      "\"kind\",\"bytes\",\"refreshed\",\"action\",\"reason\",\"target\"],\"H\":[\"before\","
      "\"after\",\"removed\"]}},\"porcelain\":{\"P\":[\"change\",\"visibility\",\"path\"],\"T\":["
      "\"line\",\"text\"],\"C\":[\"line\",\"text\"],\"N\":[\"hits\"],\"S\":[\"skipped_sealed\","
      "\"flags\"]},\"verb_codes\":[\"conflicting_flags\",\"read_is_bytes\",\"no_identity\","
      "\"multi_head\",\"bad_revision\",\"no_such_remote\"],\"shared_codes\":[\"no_repo\","
      "\"unknown_flag\",\"bad_flag_value\",\"error\"],\"example\":{\"answer\":{\"contract\":14,"
      "\"target\":" +
      target + ",\"at\":[\"" + ids + "\"],\"rows\":[{\"change\":\"" + ids +
      "\",\"path\":\"docs/plan.md\",\"visibility\":\"internal\",\"hits\":[{\"line\":2,\"text\":"
      "\"needle here\"},{\"line\":9,\"text\":\"a line\",\"clipped\":true}]}],\"skipped_sealed\":1,"
      "\"truncated\":false},\"counted\":{\"contract\":14,\"target\":" +
      target + ",\"at\":[\"" + ids + "\"],\"rows\":[{\"change\":\"" + ids +
      "\",\"path\":\"docs/plan.md\",\"visibility\":\"internal\",\"hits\":[],\"hit_count\":1}],"
      "\"skipped_sealed\":1,\"truncated\":false},\"refusal\":{\"contract\":14,\"error\":{\"code\":"
      "\"multi_head\",\"message\":\"origin holds 2 heads and this cache pins none; name one with "
      "--at <id>:\\n  0f9bb5802b85  fork B\\n  2e496b093a6c  seal\"}}}}\n";
  EXPECT_EQ(doc.out, expected);
  // One line, the same beside --json and inside a repository.
  expect_ok(s.run({"seek", "--schema", "--json"}), expected);
  // The runs above took place outside a repository. This turns the same directory into one, so the
  // next run shows that the answer does not depend on it.
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  expect_ok(s.run({"seek", "--json", "--schema"}), expected);
  // std::filesystem::is_empty throws for a missing path, so the directory has to exist; no run in
  // this test, `init` included, may leave an entry in it.
  EXPECT_TRUE(std::filesystem::is_empty(s.work().parent_path() / "cache"));
}

}  // namespace
}  // namespace varn::test
