// The program's own road for plain http:// to an IPv4 address: the request written here, the
// reply read by HttpResponseReader, connections kept in one pool, one retry rule, over the
// thin socket layer of road_socket.h. What it does not do (proxies, credentials, host names,
// https) goes to the platform's HTTP stack.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http_transport.h"

namespace zorulua {

// The address (network byte order) when text is the plain dotted form of one: four decimal
// numbers up to 255, no leading zeros ("010" is octal to some parsers), nothing else.
bool ParseDottedIpv4(std::string_view text, std::uint32_t& address);

}  // namespace zorulua

namespace zorulua::http_detail {

// Where a road exchange goes.
struct RoadTarget {
  std::uint32_t address = 0;  // network byte order
  std::uint16_t port = 80;
  std::string host;  // the Host line: the address, and the port unless it is 80
  std::string path;  // with the query; "/" when the URL has none
};

// Whether the road carries the exchange: lower-case "http://", a dotted IPv4 address, an
// optional port, no credentials, no proxy, and a path that may stand in a request line as it
// is. Everything else belongs to the platform's stack.
bool RoadTakes(const Exchange& exchange, RoadTarget& target);

// The URL a redirect's Location names, seen from the road URL `from`; empty when it cannot
// be made out.
std::string ResolveLocation(const std::string& from, std::string_view location);

// Carries the exchange on the road (the caller has checked RoadTakes).
void RunOnRoad(Exchange& exchange, const RoadTarget& target);

}  // namespace zorulua::http_detail
