// The public-address check of the privacy panel: the address under which this machine is seen from the
// internet, as an outside lookup service reports it. Asked directly, never through the daemon.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tb/base/result.hpp"

namespace tb::app {

inline constexpr std::chrono::milliseconds kIpCheckLimit{8'000};

// TAMBREL_IPCHECK_URL (scheme, host, port and an optional prefix) or the public service, without a
// trailing "/".
std::string ipcheck_base_url();

// GET <base>/?format=json with the User-Agent "tambrel-privacy-check" and `limit` for the whole request;
// answers the reply's "ip" member as it stands. Fails with the HTTP client's own words alone: "builder
// error", "error sending request for url (…)" (no answer within the limit included), "HTTP status client
// error (…) for url (…)" / "HTTP status server error (…)" (the body is not read), "error decoding response
// body for url (…)" when the body is not an object with a text "ip".
Result<std::string> check_public_address(std::string_view base_url,
                                         std::chrono::milliseconds limit = kIpCheckLimit);

}  // namespace tb::app
