/*
 * Answers questions about a route from one constant table whose row order is the route id, so a
 * lookup by route is a plain array index. A raw byte enters through route_from_id, which bounds
 * it; the path, method and operation accessors then index without checking again. The way back,
 * from a path to its route, walks the routes in id order and compares whole strings.
 */
#include "varn-net/routes.hpp"

namespace varn::net {

namespace {

// The views point at string literals, so what the accessors return stays valid for the whole run.
// A table with too few rows would still compile, its last rows left with an empty path.
struct RouteRow {
  std::string_view path;
  HttpMethod method;
  std::string_view operation;
};

// Indexed by id. Routes 7 and 11 share an operation name, and so do 14 and 15: a user reads the
// same word for the same act whichever host kind it went to.
constexpr std::array<RouteRow, kRouteCount> kRouteRows = {{
    {"/info", HttpMethod::kGet, "info"},
    {"/stow", HttpMethod::kPost, "push"},
    {"/negotiate", HttpMethod::kPost, "pull"},
    {"/offer", HttpMethod::kPost, "offer"},
    {"/fetch", HttpMethod::kPost, "fetch"},
    {"/wants", HttpMethod::kPost, "wants"},
    {"/haves", HttpMethod::kPost, "haves"},
    {"/grant", HttpMethod::kPost, "grant deposit"},
    {"/pull-grants", HttpMethod::kPost, "pull-grants"},
    {"/grants/peek", HttpMethod::kPost, "peek"},
    {"/grants/ack", HttpMethod::kPost, "grants/ack"},
    {"/grants/deposit", HttpMethod::kPost, "grant deposit"},
    {"/ref", HttpMethod::kPost, "ref"},
    {"/ingest", HttpMethod::kPost, "ingest"},
    {"/propose", HttpMethod::kPost, "propose"},
    {"/propose/posture", HttpMethod::kPost, "propose"},
    {"/propose/withdraw", HttpMethod::kPost, "propose --withdraw"},
    {"/propose/decline", HttpMethod::kPost, "propose --decline"},
    {"/propose/read", HttpMethod::kPost, "propose --show"},
    {"/propose/list", HttpMethod::kPost, "propose --list"},
    {"/propose/comment", HttpMethod::kPost, "propose/comment"},
    {"/propose/comment/edit", HttpMethod::kPost, "propose/comment/edit"},
    {"/propose/comment/withdraw", HttpMethod::kPost, "propose/comment/withdraw"},
    {"/runners/add", HttpMethod::kPost, "runner add"},
    {"/runners/retire", HttpMethod::kPost, "runner retire"},
    {"/runners/list", HttpMethod::kPost, "runners"},
    {"/jobs/claim", HttpMethod::kPost, "runner claim"},
    {"/jobs/verdict", HttpMethod::kPost, "runner verdict"},
    {"/runners/deposit", HttpMethod::kPost, "runners/deposit"},
    {"/jobs/fetch", HttpMethod::kPost, "runner fetch"},
}};

constexpr std::array<Route, kRouteCount> make_route_list() {
  // The cast needs the enumerators to run from 0 without a gap, so that index i and id i are one
  // route.
  std::array<Route, kRouteCount> routes{};
  for (std::size_t i = 0; i < kRouteCount; ++i) routes[i] = static_cast<Route>(i);
  return routes;
}

constexpr std::array<Route, kRouteCount> kAllRoutes = make_route_list();

}  // namespace

std::optional<Route> route_from_id(std::uint8_t id) {
  // Id 29 is the last one accepted and 30 gives none; a Route cast from 30 would index past the
  // table in the accessors below.
  if (id >= kRouteCount) return std::nullopt;
  return static_cast<Route>(id);
}

const std::array<Route, kRouteCount>& all_routes() {
  return kAllRoutes;
}

std::string_view route_path(Route route) {
  return kRouteRows[route_id(route)].path;
}

HttpMethod route_method(Route route) {
  return kRouteRows[route_id(route)].method;
}

std::string_view route_operation(Route route) {
  return kRouteRows[route_id(route)].operation;
}

std::string_view http_method_word(HttpMethod method) {
  return method == HttpMethod::kGet ? "GET" : "POST";
}

std::optional<Route> route_for_path(std::string_view path) {
  // No two rows share a path, so the first match is the only one.
  for (Route route : kAllRoutes)
    if (route_path(route) == path) return route;
  return std::nullopt;
}

}  // namespace varn::net
