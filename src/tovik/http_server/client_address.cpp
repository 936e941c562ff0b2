/*
 * Maps a connection's address to the caller name it counts under; text that does not parse as an
 * address is returned unchanged.
 */
#include "tovik/http_server/client_address.h"

#include <boost/asio/ip/address.hpp>

namespace tovik::http_server {

std::string anonymous_caller(std::string_view client_address) {
  namespace ip = boost::asio::ip;
  boost::system::error_code error;
  ip::address address = ip::make_address(std::string(client_address), error);
  if (error) return std::string(client_address);
  if (address.is_v6() && address.to_v6().is_v4_mapped()) address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  if (address.is_loopback()) return "loopback";
  return address.to_string();
}

}  // namespace tovik::http_server
