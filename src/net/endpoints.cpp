/*
 * Gives the build-time service origin with trailing slashes stripped, so endpoint paths append
 * directly.
 */
#include "net/endpoints.h"

#ifndef OSTRAND_SERVICE_BASE_URL
#error "OSTRAND_SERVICE_BASE_URL must name the service's https origin"
#endif

namespace ostrand {

std::string_view service_base_url() {
  std::string_view base = OSTRAND_SERVICE_BASE_URL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

}  // namespace ostrand
