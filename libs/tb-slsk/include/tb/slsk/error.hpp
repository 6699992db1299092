// The failures of every call to the slskd daemon, as tb::Error values: the root text is the display text
// ("http error: …", "slskd api error: …", "request timed out", "search failed: …",
// "configuration error: …"), which is what commands answer; contexts added further up keep it as the root
// of the chain, so a log of error.full() shows the daemon's failure with everything it caused.
//
// What failed stays readable through the error's tag: error_kind() gives the kind (empty for an error that
// did not come from here), error_status() the HTTP status of an Api failure of a failure status (0
// otherwise), error_transport() the transport failure behind an Http one.
#pragma once

#include <optional>
#include <string>

#include "tb/base/http.hpp"
#include "tb/base/result.hpp"

namespace tb::slsk {

// The values are this library's range of tb::Error codes.
enum class ErrorKind : int { Http = 0x5101, Api, Timeout, SearchFailed, Config };

// `text`: the HTTP client's error text ("error sending request for url (…)"); `transport` says which failure
// it was, when there was one (a request that could not be built has Build).
tb::Error http_error(std::string text, std::optional<tb::http::FailureKind> transport);
tb::Error api_error(std::string text);
// An Api error for an answer with a status outside 200..299.
tb::Error api_status_error(int status, std::string text);
tb::Error timeout_error();
tb::Error search_failed_error(std::string text);
tb::Error config_error(std::string text);

std::optional<ErrorKind> error_kind(const tb::Error& e) noexcept;
// For Api errors of a failure status: that status (404, 429 …); 0 otherwise.
int error_status(const tb::Error& e) noexcept;
// For Http errors: the transport failure behind it, when there was one.
std::optional<tb::http::FailureKind> error_transport(const tb::Error& e) noexcept;
// The kind's payload: the display text without its prefix ("" for Timeout).
std::string error_text(const tb::Error& e);
// The diagnostic form: the kind's name and its payload in parentheses ("Api(…)", "Timeout"); for an
// error that did not come from here, its full chain.
std::string error_debug(const tb::Error& e);

}  // namespace tb::slsk
