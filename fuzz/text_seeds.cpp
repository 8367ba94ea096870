#include "fuzz/text_seeds.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/verbs/patch/patch_fixtures.hpp"
#include "varn-identity/mnemonic.hpp"
#include "varn-work/render/test_fixtures.hpp"
#include "varn-work/text/delta.hpp"

namespace varn::fuzz {
namespace {

using codec::Bytes;

Bytes text_seed(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

std::vector<Bytes> text_seeds(std::initializer_list<std::string_view> texts) {
  std::vector<Bytes> out;
  for (const auto text : texts) out.push_back(text_seed(text));
  return out;
}

// A leading NUL makes the config and remotes targets check one key and value pair instead.
std::vector<Bytes> config_seeds() {
  using namespace std::string_view_literals;
  return text_seeds(
      {"# local settings\n"
       "remote = https://relay.example/x?a=b\n"
       "\n"
       "user.name =  Alice Example \n"
       "telemetry=off\r\n",
       "remote = a\nremote = b\n= empty key\nno equals sign\n", "\0remote\0https://relay/x"sv});
}

std::vector<Bytes> remotes_seeds() {
  using namespace std::string_view_literals;
  return text_seeds(
      {"origin = https://Relay.Example.org/team/\n"
       "backup = ssh://HOST.example/Path/\n"
       "local = /srv/varn/repo\n",
       "\0origin\0HTTPS://Relay.Example/x/"sv});
}

std::vector<Bytes> attributes_seeds() {
  return text_seeds(
      {"# who may read what\n"
       "*.md internal\n"
       "secret/** restricted=alice,bob\n"
       "docs/** published\n"
       "launch.txt embargoed=1900000000\n",
       "build/ internal\nnotes\\*.txt restricted=*\nx nonsense\n** public\n"});
}

std::vector<Bytes> ignore_seeds() {
  return text_seeds({"# build output\nbuild/\n*.o\n**/tmp/**\n!keep.o\n",
                     "node_modules/\n  .env  \nlogs\\*.log\n"});
}

std::vector<Bytes> view_seeds() {
  return text_seeds({"src/**\ndocs/*.md\n# only these\nREADME\n", "a\\b/**\n  \n*\n"});
}

// The first byte picks the verb and whether the words are typed in a subdirectory.
std::vector<Bytes> path_filter_seeds() {
  using namespace std::string_view_literals;
  return text_seeds({"\x00--path\0src/\0--path\0docs/*.md"sv,
                     "\x81-n\0--\0../top.txt\0./here/**\0a\\b"sv,
                     "\x04-i\0needle\0@\0--\0src/**\0*.h"sv});
}

std::vector<Bytes> revset_seeds() {
  return text_seeds({"HEAD~2..@", "ancestors(3) & ~author(\"aa\") | description('fix')",
                     "all() ~ visible()", "20..", "descendants(31 | 6d)"});
}

// The pattern, a line feed, then the line.
std::vector<Bytes> ere_seeds() {
  return text_seeds({"a(b|c)*d{2,3}[^x-z]$\nxxabcbdddq", "^(foo|ba[rz])+\\.c\nbarfoo.c",
                     "[]a-]x{0}|(a?){2}\na-", "[[:alpha:]]\n[:]"});
}

// A patch as format-patch writes it: a change, an added, a deleted and a renamed file, one of
// them without a final line feed; and a git mail behind the lines a varn patch needs.
std::vector<Bytes> patch_seeds() {
  std::vector<work::DeltaRow> rows;
  rows.push_back(work::testing::text_row("c.txt", "hello\nold\n", "hello\nworld\n"));
  rows.push_back(work::testing::text_row("new/added.txt", "", "fresh\n", work::DeltaClass::kAdded));
  rows.push_back(work::testing::text_row("gone.txt", "bye\nnow", "", work::DeltaClass::kDeleted));
  work::DeltaRow renamed =
      work::testing::text_row("x b/y", "1\n2", "1\n3", work::DeltaClass::kRenamedModified);
  renamed.change.old_path = "tab\there.txt";
  rows.push_back(std::move(renamed));
  const work::Delta delta = work::testing::delta_of(std::move(rows));
  return {text_seed(cli::testing::written_sample_patch(delta)),
          text_seed(std::string(cli::testing::kVarnPatchPreamble) +
                    std::string(cli::testing::kGitFormatPatchMail))};
}

std::vector<Bytes> gates_seeds() {
  return text_seeds(
      {"# name phase posture command\n"
       "lint finalize required ./lint.sh {paths}\n"
       "tests push honored make test\n"
       "msg finalize honored check-msg --file={message} {message}\n",
       "\xEF\xBB\xBF"
       "dup land required a\ndup land required b\nx pre-commit honored y\n"});
}

std::vector<Bytes> pipeline_file_seeds() {
  return text_seeds(
      {"# steps judged on every version that might land\n"
       "hygiene change check line-ending\n"
       "tests change run make test\n"
       "lint change run tools/lint {paths} --x={message}\n"
       "smoke main run ./smoke.sh\n"
       "require tests\n"
       "require approval\n",
       "\xEF\xBB\xBF  a change run true\r\n"
       "lint change run\nx later run true\napproval change run true\na main run true\n"
       "h change check doc-link extra words\np change check {paths}\nrequire\n"
       "require approval\nrequire approval\nrequire ghost\nrequire smoke\n"
       "smoke main run true\nbad change run echo \x1b[2J\n"});
}

// Made with ssh-keygen for these seeds alone: an Ed25519 key without a passphrase, one under
// "fuzz passphrase" with one bcrypt round (-a 1), and an ECDSA key.
std::vector<Bytes> openssh_private_seeds() {
  return text_seeds(
      {"-----BEGIN OPENSSH PRIVATE KEY-----\n"
       "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
       "QyNTUxOQAAACDM92ngZ/WpgFPDnRNYafXB7Qc7Ajqtm3Lt5JDyqNS1EwAAAJDsNc5o7DXO\n"
       "aAAAAAtzc2gtZWQyNTUxOQAAACDM92ngZ/WpgFPDnRNYafXB7Qc7Ajqtm3Lt5JDyqNS1Ew\n"
       "AAAEAg4DIbQZS1pNgvEI0P8piV1kvUH07WcyE011fWWYxXYcz3aeBn9amAU8OdE1hp9cHt\n"
       "BzsCOq2bcu3kkPKo1LUTAAAACWZ1enpAdmFybgECAwQ=\n"
       "-----END OPENSSH PRIVATE KEY-----\n",
       "-----BEGIN OPENSSH PRIVATE KEY-----\n"
       "b3BlbnNzaC1rZXktdjEAAAAACmFlczI1Ni1jdHIAAAAGYmNyeXB0AAAAGAAAABBUzWbPhD\n"
       "xOC238RnZuf7gWAAAAAQAAAAEAAAAzAAAAC3NzaC1lZDI1NTE5AAAAILszXD8dIOYCZrPN\n"
       "ZOJ3xUmW1C3nB6Z1a35ntE9EfLzYAAAAkFnFAAzC266UilmPJDIrjpjMVpm/MTNz+DTBDA\n"
       "v5YSoQ0A+ecS3UetKMfa1KcVUZktJp2hE1W3yFez6Dq12aj/e/g5pELOcABN/apX47/mpW\n"
       "oFayepfDS5dvbEvlzvRnJPcSYQz5hLJeuNh+1bIdYJBvR05RXDxt59ZZOQ96FWsuETCLlZ\n"
       "swNPgm39eLxStJDw==\n"
       "-----END OPENSSH PRIVATE KEY-----\n",
       "-----BEGIN OPENSSH PRIVATE KEY-----\n"
       "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAaAAAABNlY2RzYS\n"
       "1zaGEyLW5pc3RwMjU2AAAACG5pc3RwMjU2AAAAQQRmFwomg/HljClmc0dsigOyYl829Tpe\n"
       "5iwD42IBfYguDlwClcTidc5M45JdE1TtqwNIPoQWu68Ko/pw6WoGtGDMAAAAoCNBaBwjQW\n"
       "gcAAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBGYXCiaD8eWMKWZz\n"
       "R2yKA7JiXzb1Ol7mLAPjYgF9iC4OXAKVxOJ1zkzjkl0TVO2rA0g+hBa7rwqj+nDpaga0YM\n"
       "wAAAAgW+Iai/LZw8bwXOLih05OSHtCLKxvggP/8ZjRjh39kTwAAAAFb3RoZXIBAgM=\n"
       "-----END OPENSSH PRIVATE KEY-----\n"});
}

std::vector<Bytes> openssh_public_seeds() {
  return text_seeds(
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIMz3aeBn9amAU8OdE1hp9cHtBzsCOq2bcu3kkPKo1LUT "
       "fuzz@varn\n",
       "ecdsa-sha2-nistp256 "
       "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBGYXCiaD8eWMKWZzR2yKA7JiXzb1Ol7mLAPjYgF"
       "9iC4OXAKVxOJ1zkzjkl0TVO2rA0g+hBa7rwqj+nDpaga0YMw= other\n",
       "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIMz3aeBn9amAU8OdE1hp9cHtBzsCOq2bcu3kkPKo1LUT",
       "  ssh-ed25519\tAAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f\n"});
}

// The phrases of two seeds, one as written and one as a person might paste it.
std::vector<Bytes> recovery_phrase_seeds() {
  std::array<std::uint8_t, 32> zero{};
  std::array<std::uint8_t, 32> counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  std::string pasted = "\n  " + identity::key_to_phrase(counting) + " \n";
  for (char& c : pasted) {
    if (c == ' ') c = '\t';
    if (c >= 'a' && c <= 'm') c = static_cast<char>(c - 'a' + 'A');
  }
  const std::string phrase = identity::key_to_phrase(zero);
  return {text_seed(phrase), text_seed(pasted), text_seed(phrase.substr(0, phrase.rfind(' ')))};
}

// Host answers as the client's tests give them: the least record, every member, unknown members
// of several shapes, a duplicate, ranges just past their ends, and records that are not objects.
std::vector<Bytes> relay_info_seeds() {
  return text_seeds({
      R"j({"version":"v","format_major":14,"format_minor":0,"allowed_pubkeys":[]})j",
      R"j({"version":"varn relay 0.4.26 (format v14.0)","crate_version":"0.4.26","format_major":14,)j"
      R"j("format_minor":0,"allowed_pubkeys":["1111111111111111111111111111111111111111111111111111111111111111"],)j"
      R"j("grant_pubkeys":[],"relay_pubkey":null,"forge":false,"backup_retention_days":null,)j"
      R"j("fetch_depth":true,"late_attestations":true,"authenticated_reads":true,"grant_batch":false,)j"
      R"j("standing_supersede":false})j",
      R"j({"x":[1,{"a":[[]]}],"version":"f","format_major":15,"format_minor":2,"allowed_pubkeys":[],)j"
      R"j("forge":true,"backup_retention_days":30,"y":{"z":null}})j",
      R"j({"version":"v","format_major":14,"format_major":13,"format_minor":0,"allowed_pubkeys":[]})j",
      R"j({"version":"v","format_major":300,"format_minor":0,"allowed_pubkeys":[]})j",
      R"j({"version":"v","format_major":14,"format_minor":0,"allowed_pubkeys":[],"backup_retention_days":4294967296})j",
      R"j({"version":"v","format_major":14,"format_minor":0})j",
      "[]",
      "varn",
  });
}

std::vector<Bytes> stow_report_seeds() {
  return text_seeds({
      "{}",
      R"j({"bytes_received":null})j",
      R"j({"bytes_received":1097,"changes_deferred":3})j",
      R"j({"bytes_received":18446744073709551615,"x":[{}]})j",
      R"j({"bytes_received":1,"bytes_received":2})j",
      R"j({"bytes_received":-1})j",
      "not json",
  });
}

// The layouts the reader takes: as written, carriage returns, blank lines and spaces, an entry
// without a time, signed and overflowing times, a repeated key; then a name of another form.
std::vector<Bytes> mailbox_index_seeds() {
  const std::string a(64, 'a');
  const std::string b(64, '0');
  const std::string k1(64, '1');
  const std::string k2(64, '2');
  const std::vector<std::string> texts = {
      k1 + " = " + a + ":0," + b + ":1700000000\n" + k2 + " = " + a + ":0\n",
      k1 + " = " + a + ":5\r\n\r\n  " + k2 + "  =  " + b + " , " + a + ":+5 ,\n",
      k1 + "=" + a + "\nno equals sign\n" + k1 + " = " + b + ":18446744073709551616\n",
      k1 + " = " + a + ":soon," + b + ":-1\n" + k2 + " = \n",
      k1 + " = ../identity:0\n",
  };
  std::vector<Bytes> out;
  for (const std::string& text : texts) out.push_back(text_seed(text));
  return out;
}

// As the opener writes it, with extra tokens, a count where a label belongs, a verb log with a
// quote, a backslash and a carriage return, and bytes that are not UTF-8.
std::vector<Bytes> telemetry_last_open_seeds() {
  return text_seeds({"1k-9999 100-299ms\n", "10k+ 3s+ extra\n", "42 3s+\n",
                     "log\nsay \"hi\"\r\n\n  back\\slash \n", "0 <100ms\xff\n"});
}

// The first byte sets the piece size; the pieces alternate between standard error and output.
std::vector<Bytes> step_output_seeds() {
  using namespace std::string_view_literals;
  return text_seeds(
      {"\x07"
       "error: boom\nok\n"sv,
       "\x00\xff\xfe\x00\r\n  \xe2\x82"sv,
       "\x3f  warning: trailing blank lines follow\n\n\n   \n"sv});
}

// The record's four kinds, a plus sign, carriage returns and an unknown second line.
std::vector<Bytes> seek_refresh_record_seeds() {
  return text_seeds({"1700000000\n", "+42\r\nforge=0\r\nreads=signed\r\n", "42\nforge=1\n",
                     "42\nforge=0\n", "42\nforge=2\n", "42x\n"});
}

// The present time (eight bytes, little-endian), then the marker: live, stale, in the future,
// and without a number.
std::vector<Bytes> seek_marker_seeds() {
  const std::string now("\x00\xf1\x53\x65\x00\x00\x00\x00", 8);  // 1700000000
  return text_seeds(
      {now + "1700000000\n", now + "1699996399\n", now + "+1700003600\n", now + "not a time\n"});
}

// URLs of every form a position is named from, with dot pieces in path and host.
std::vector<Bytes> seek_position_path_seeds() {
  return text_seeds({"https://user:token@example.com:8443/team/proj.git",
                     "git@example.com:team/proj.git", "file:///srv/repos/x.git", "/srv/x",
                     "file:///../../../keep", "https://../x", "https://h/...git",
                     "https://exämple.com/päth"});
}

// Paths, records and NUL-separated builder fields (title, kind, label, gist, name, body).
std::vector<Bytes> ticket_files_seeds() {
  using namespace std::string_view_literals;
  return text_seeds({
      "tickets/kkkkkkkk/meta",
      "tickets/public/kkkkkkkk/c/0123456789abcdef",
      "tickets/team-a/kkkkkkkk/body",
      "tickets\\ops\\zzzzzzzz\\a\\ffffffffffffffff",
      "tickets/kkkkkkkk/c/0123456789ABCDEF",
      "id 000102030405060708090a0b0c0d0e0f\ntitle Fix login\nkind map\nparent kkkkkkkk\n"
      "x-extra kept\nauthor aaaa\ncreated-at 1970-01-02T00:00:00Z\n",
      "author a\ncreated-at t\ngist done\n\nthe answer\n\nkey value\n",
      "\nbody only\n",
      "id 00\r\ntitle x\r\n",
      "a 1\nb 2\na 3\n",
      "\xEF\xBB\xBFline one\r\nline two\r\n",
      " Fix login \0map\0llllllll\0 done \0 log.txt \0why\r\n"sv,
      "a\tb\0Task\0a,b\0\0\0 \n"sv,
  });
}

// Commit messages as the mirror writes them and as git users write them: a projected commit's
// trailers, a forged block in a description, CRLF ends, a block voided by a continuation line; a
// NUL then starts the trailers to append (key, NUL, value, ...).
std::vector<Bytes> trailers_seeds() {
  using namespace std::string_literals;
  const std::string id(64, 'a');
  const std::string author(64, 'b');
  const std::string projected =
      "fix the login\n\nlonger body\n\nVarn-Change-Id: " + id + "\nVarn-Author: " + author +
      "\nVarn-Signature: " + std::string(128, 'c') + "\nVarn-Predecessors: " + id + " " + author;
  const std::string review =
      "review\r\n\r\nVarn-Change-Id: " + id + "\r\nVarn-Provisional: true\r\n";
  const std::string forged = "subject\n\nVarn-Change-Id: " + std::string(63, 'F') +
                             "\n\nvarn-provisional: yes"s + "\0Change-Id\0"s + id +
                             "\0Provisional\0true"s;
  const std::string shaped =
      "Varn-Change-Id: only trailer-shaped\nOther: x"s + "\0Author\0 spaced value \0"s;
  return text_seeds({projected, review,
                     "landed on a forge\n\nSigned-off-by: A <a@example.org>\n  continued\n", forged,
                     shaped});
}

}  // namespace

std::vector<Bytes> text_seeds_for(std::string_view target) {
  if (target == "trailers") return trailers_seeds();
  if (target == "config") return config_seeds();
  if (target == "ticket_files") return ticket_files_seeds();
  if (target == "remotes") return remotes_seeds();
  if (target == "attributes") return attributes_seeds();
  if (target == "ignore_patterns") return ignore_seeds();
  if (target == "view_patterns") return view_seeds();
  if (target == "path_filter") return path_filter_seeds();
  if (target == "revset") return revset_seeds();
  if (target == "ere") return ere_seeds();
  if (target == "patch") return patch_seeds();
  if (target == "gates") return gates_seeds();
  if (target == "pipeline_file") return pipeline_file_seeds();
  if (target == "openssh_private") return openssh_private_seeds();
  if (target == "openssh_public") return openssh_public_seeds();
  if (target == "recovery_phrase") return recovery_phrase_seeds();
  if (target == "relay_info") return relay_info_seeds();
  if (target == "stow_report") return stow_report_seeds();
  if (target == "mailbox_index") return mailbox_index_seeds();
  if (target == "telemetry_last_open") return telemetry_last_open_seeds();
  if (target == "step_output") return step_output_seeds();
  if (target == "seek_refresh_record") return seek_refresh_record_seeds();
  if (target == "seek_marker") return seek_marker_seeds();
  if (target == "seek_position_path") return seek_position_path_seeds();
  return {};
}

}  // namespace varn::fuzz
