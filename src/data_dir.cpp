#include "data_dir.h"

#include <mutex>

namespace ostrand {
namespace {

std::mutex g_lock;
std::optional<std::filesystem::path> g_dir;  // guarded by g_lock; set at most once

}  // namespace

void register_data_dir(const std::filesystem::path& dir) {
  std::scoped_lock lock(g_lock);
  if (!g_dir) g_dir = dir;
}

std::optional<std::filesystem::path> registered_data_dir() {
  std::scoped_lock lock(g_lock);
  return g_dir;
}

}  // namespace ostrand
