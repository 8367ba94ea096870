/*
 * Drives ticket_new with scripted id sources to show that taken ids are skipped and that a
 * source's error ends the filing. One repo serves both halves: a recorded ticket takes the first
 * id and a bare directory the second, so a source that counts up from 1 has to be asked three
 * times.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "varn-cli/verbs/ticket/ticket_verbs.hpp"
#include "varn-ticket/ids.hpp"
#include "varn-work/testing/sealed_repo.hpp"

namespace varn::cli::verbs {
namespace {

// Only the first byte varies, so different arguments give different ids.
ticket::TicketIdBytes id_bytes(std::uint8_t first) {
  ticket::TicketIdBytes bytes{};
  bytes[0] = first;
  return bytes;
}

TEST(TicketNewId, DrawsAgainWhileTheIdIsTaken) {
  work::testing::SealedRepo repo;
  // ticket_new refuses a repo without a key before it draws an id, so some key must be set for the
  // source to be reached.
  repo.handle.own_public_key = codec::PublicKey{};
  const ticket::TicketId taken = ticket::ticket_id_from_bytes(id_bytes(1));
  const ticket::TicketId on_disk = ticket::ticket_id_from_bytes(id_bytes(2));
  const ticket::TicketId free = ticket::ticket_id_from_bytes(id_bytes(3));
  // A recorded ticket holds the first id; a directory with no ticket file in it, the second.
  repo.version({{"tickets/" + taken.text() + "/meta", repo.seal("id 01\n")}});
  std::filesystem::create_directories(repo.dir.path() / "tickets" / on_disk.text());

  std::vector<std::uint8_t> answered;
  const TicketIdSource source = [&]() -> std::expected<ticket::TicketIdBytes, CliError> {
    // The size is read before the push, so the answers run 1, 2, 3, and back() is the one just
    // added.
    answered.push_back(static_cast<std::uint8_t>(answered.size() + 1));
    return id_bytes(answered.back());
  };
  TicketNewArgs args;
  args.title = "t";
  auto filed = ticket_new(repo.handle, args, source);
  ASSERT_TRUE(filed) << filed.error().message;
  EXPECT_EQ((*filed)->render(OutputMode::kHuman), free.text() + "\n");
  // Exactly three: fewer would mean a taken id was accepted, more that the free one was passed
  // over.
  EXPECT_EQ(answered.size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(repo.dir.path() / "tickets" / free.text() / "meta"));

  // A failing source stops the draw with its own error.
  const TicketIdSource failing = []() -> std::expected<ticket::TicketIdBytes, CliError> {
    return std::unexpected(cli_error("the OS random source failed: test"));
  };
  auto refused = ticket_new(repo.handle, args, failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the OS random source failed: test");
}

}  // namespace
}  // namespace varn::cli::verbs
