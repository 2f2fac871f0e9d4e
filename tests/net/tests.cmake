# The fake web service in tests/support uses cpp-httplib (Debian builds it as a library with
# OpenSSL support) and OpenSSL to make its test certificates.
find_library(CPP_HTTPLIB_LIBRARY NAMES cpp-httplib REQUIRED)
target_compile_definitions(ostrand_test_support PUBLIC CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(ostrand_test_support PUBLIC ${CPP_HTTPLIB_LIBRARY} OpenSSL::SSL OpenSSL::Crypto)
