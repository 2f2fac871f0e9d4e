/*
 * Writes JSON state files by whole replacement and formats UTC time texts. write_json_atomic
 * serialises the value, writes it to an exclusively created temporary file with a random name in
 * the target's directory, syncs it and renames it over the target, so a reader sees either the old
 * file or the new one. random_characters and temp_file_name supply those temporary names.
 * utc_date_time_now reads the system clock and hands whole seconds to utc_text_from_unix_seconds.
 */
#include "atomic_json.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace ostrand {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string random_characters(std::size_t count) {
  std::string out;
  unsigned char bytes[16];
  while (out.size() < count) {
    ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
    // A getrandom call that fails or returns nothing is retried; the loop ends only once `count`
    // characters are collected.
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n && out.size() < count; ++i) {
      // 62 * 4 = 248: bytes from 248 on would bias the draw, so they are skipped.
      if (bytes[i] < 248) out.push_back(kAlphabet[bytes[i] % kAlphabet.size()]);
    }
  }
  return out;
}

std::string temp_file_name(TempName form) {
  // Six characters from the 62-letter alphabet, giving for example ".qz-a8Zk3Q.tmp" or
  // ".tmpa8Zk3Q"; the leading dot hides the file from plain listings.
  return form == TempName::qz_prefix ? ".qz-" + random_characters(6) + ".tmp"
                                     : ".tmp" + random_characters(6);
}

}  // namespace

std::expected<void, IoError> write_json_atomic(const std::filesystem::path& target,
                                               const nlohmann::ordered_json& value,
                                               JsonLayout layout, TempName temp_name) {
  std::filesystem::path dir = target.parent_path();
  // A bare file name has an empty parent, which is taken as the current directory.
  if (dir.empty()) dir = ".";
  if (auto checked = check_data_dir(dir); !checked) return checked;

  // A byte that is not valid UTF-8 is written as U+FFFD rather than failing the write: a
  // state file that can never be saved again would be worse than one changed text.
  constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;
  const std::string text = layout == JsonLayout::pretty ? value.dump(2, ' ', false, kReplace)
                                                        : value.dump(-1, ' ', false, kReplace);

  std::filesystem::path temp;
  UniqueFd fd;
  for (;;) {
    temp = dir / temp_file_name(temp_name);
    // O_EXCL makes the open fail if the name already exists, so an existing file is never reused;
    // O_NOFOLLOW refuses a symbolic link at that name.
    fd.reset(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd) break;
    // EEXIST only means the random name was taken, so another name is drawn; any other error ends
    // the write.
    if (errno != EEXIST) return std::unexpected(io_error_from_errno(errno));
  }

  auto fail = [&](IoError error) -> std::expected<void, IoError> {
    // The descriptor is closed before the temporary file is unlinked; the target itself is not
    // touched.
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all(fd.get(), text); !written) return fail(written.error());
  // An fsync interrupted by a signal is repeated, because the data must be on disk before the
  // rename makes it the target's content.
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return fail(io_error_from_errno(errno));
  }
  // rename within one directory replaces the target in a single step, so no reader sees a
  // half-written file.
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(io_error_from_errno(errno));
  return {};
}

std::string utc_text_from_unix_seconds(std::uint64_t seconds) {
  // Days to civil date in the proleptic Gregorian calendar, 400-year eras from 0000-03-01.
  const std::uint64_t days = seconds / 86400;
  const std::uint64_t rest = seconds % 86400;
  const unsigned hour = static_cast<unsigned>(rest / 3600);
  const unsigned minute = static_cast<unsigned>((rest % 3600) / 60);
  const unsigned second = static_cast<unsigned>(rest % 60);
  // Worked example: seconds 0 gives days 0, z 719468, era 4, doe 135080, yoe 369, doy 306 and mp
  // 10, so day 1, month 1 and year 369 + 1600 + 1 = 1970.
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z % 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::uint64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04llu-%02u-%02uT%02u:%02u:%02uZ",
                static_cast<unsigned long long>(year), month, day, hour, minute, second);
  return buf;
}

std::string utc_date_time_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A negative count is clamped to 0 because the formatter takes unsigned seconds.
  return utc_text_from_unix_seconds(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
}

}  // namespace ostrand
