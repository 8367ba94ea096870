/*
 * Pins the route table by repeating it as literals and checking the library's lookups against that
 * copy in both directions, from id to fields and from path back to route. A change to a row must
 * therefore be made in both places.
 */
#include "varn-net/routes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varn::net {
namespace {

// The table peers and failure messages depend on: every id's path, method and operation word.
TEST(RouteTable, EveryRowAsTheWireNamesIt) {
  // The id is written as a number rather than an enumerator, so two swapped rows in the library
  // show up as mismatches.
  struct Row {
    std::uint8_t id;
    const char* path;
    HttpMethod method;
    const char* operation;
  };
  const auto post = HttpMethod::kPost;
  const Row rows[] = {
      {0, "/info", HttpMethod::kGet, "info"},
      {1, "/stow", post, "push"},
      {2, "/negotiate", post, "pull"},
      {3, "/offer", post, "offer"},
      {4, "/fetch", post, "fetch"},
      {5, "/wants", post, "wants"},
      {6, "/haves", post, "haves"},
      {7, "/grant", post, "grant deposit"},
      {8, "/pull-grants", post, "pull-grants"},
      {9, "/grants/peek", post, "peek"},
      {10, "/grants/ack", post, "grants/ack"},
      {11, "/grants/deposit", post, "grant deposit"},
      {12, "/ref", post, "ref"},
      {13, "/ingest", post, "ingest"},
      {14, "/propose", post, "propose"},
      {15, "/propose/posture", post, "propose"},
      {16, "/propose/withdraw", post, "propose --withdraw"},
      {17, "/propose/decline", post, "propose --decline"},
      {18, "/propose/read", post, "propose --show"},
      {19, "/propose/list", post, "propose --list"},
      {20, "/propose/comment", post, "propose/comment"},
      {21, "/propose/comment/edit", post, "propose/comment/edit"},
      {22, "/propose/comment/withdraw", post, "propose/comment/withdraw"},
      {23, "/runners/add", post, "runner add"},
      {24, "/runners/retire", post, "runner retire"},
      {25, "/runners/list", post, "runners"},
      {26, "/jobs/claim", post, "runner claim"},
      {27, "/jobs/verdict", post, "runner verdict"},
      {28, "/runners/deposit", post, "runners/deposit"},
      {29, "/jobs/fetch", post, "runner fetch"},
  };
  // Stops the test when the library's route count moves without a matching row here.
  ASSERT_EQ(std::size(rows), kRouteCount);
  for (const Row& row : rows) {
    auto route = route_from_id(row.id);
    // An assertion, not an expectation, because the lines below dereference the optional. The cast
    // to int prints the id as a number instead of a character.
    ASSERT_TRUE(route) << int(row.id);
    EXPECT_EQ(all_routes()[row.id], *route);
    EXPECT_EQ(route_path(*route), row.path) << int(row.id);
    EXPECT_EQ(route_method(*route), row.method) << row.path;
    EXPECT_EQ(route_operation(*route), row.operation) << row.path;
    // Also catches a repeated path, since the search would return the lower id for both rows.
    EXPECT_EQ(route_for_path(row.path), route) << row.path;
    EXPECT_EQ(relay_serves(*route), row.id <= 10) << row.path;
  }
  // The first id past the table, then near misses of real paths: matching forgives neither a
  // trailing slash nor a change of case.
  EXPECT_FALSE(route_from_id(30));
  EXPECT_FALSE(route_for_path("/"));
  EXPECT_FALSE(route_for_path("/stow/"));
  EXPECT_FALSE(route_for_path("/STOW"));
  EXPECT_EQ(http_method_word(HttpMethod::kGet), "GET");
  EXPECT_EQ(http_method_word(HttpMethod::kPost), "POST");
}

}  // namespace
}  // namespace varn::net
