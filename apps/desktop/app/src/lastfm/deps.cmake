# Last.fm: OpenSSL for the MD5 of signatures and login tokens.
find_package(OpenSSL REQUIRED)
target_link_libraries(tb-app PRIVATE OpenSSL::Crypto)
