// MD5 as lower-case hex, worked out here on its own, for the Last.fm stand-in and the tests that check
// the program's signatures and tokens against it. Header-only; the user links OpenSSL's crypto library.
#pragma once

#include <openssl/evp.h>

#include <cstdio>
#include <string>

namespace tbtest {

inline std::string md5_hex(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    out += buf;
  }
  return out;
}

}  // namespace tbtest
