// The store's paths, path checks, locks, temporary files and blob verification.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "blob_store/blob_store.h"
#include "text_util.h"
#include "verify/verify.h"

namespace ostrand {
namespace fs = std::filesystem;

namespace {

// Errors made here carry code 0; only system_store_error records an errno.
StoreError store_error(StoreErrorKind kind, std::string text) {
  return StoreError{kind, std::move(text), 0};
}
StoreError system_store_error(int err) {
  return StoreError{StoreErrorKind::io, system_error_text(err), err};
}
// Carries over the errno that the private-file helpers put in an IoError.
StoreError io_store_error(const IoError& err) {
  return StoreError{StoreErrorKind::io, err.text, err.code};
}

// Private means a real directory owned by the effective user with neither the group nor the other
// write bit (022) set; callers pass lstat results, so a link never counts as a directory.
bool private_directory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// One process-wide counter for temporary names; it only grows.
std::atomic<std::uint64_t> temp_counter{0};

// Lets unique_ptr free the OpenSSL digest context on every return path of copy_into_store_temp.
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

void remove_temp(const fs::path& path) { ::unlink(path.c_str()); }

}  // namespace

StoreResult<fs::path> open_store_root(const fs::path& root) {
  struct stat st{};
  // Only the root's own last component is tested for a link here; a root that does not exist yet
  // goes on to the next step.
  if (::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(store_error(StoreErrorKind::io, std::string(kStoreRootSymlink)));
  }
  // Checks the ancestors before it creates the missing levels (0700), so that nothing is made
  // below a directory that others can write; then the root must be ours and unwritable by
  // others.
  if (auto checked = check_data_dir(root); !checked) {
    return std::unexpected(io_store_error(checked.error()));
  }
  // realpath resolves links and dots in the ancestors, so later component-wise prefix checks run
  // against the root's resolved form.
  char* resolved = ::realpath(root.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(system_store_error(errno));
  fs::path canonical(resolved);
  std::free(resolved);
  return canonical;
}

std::optional<std::string> normalize_store_digest(std::string_view text) {
  // Example: " ABCDEF…" with 64 hex digits and surrounding spaces becomes the 64 lower-case
  // digits; 63 or 65 digits, or a "sha256:" prefix, yield nothing.
  std::string digest = ascii_lower(trim_unicode_white_space(text));
  if (digest.size() != 64) return std::nullopt;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return digest;
}

StoreResult<fs::path> blob_path(const fs::path& root, std::string_view digest) {
  auto d = normalize_store_digest(digest);
  if (!d) return std::unexpected(store_error(StoreErrorKind::invalid_digest, std::string(digest)));
  // The first two hex digits name a fan-out directory; for example, a digest starting "ab" lands
  // in blobs/sha256/ab/.
  return root / "blobs" / "sha256" / d->substr(0, 2) / *d;
}

fs::path manifest_path(const fs::path& root, std::string_view digest) {
  // The digest text is used as given, unlike in blob_path, which normalises it first.
  return root / "manifests" / (std::string(digest) + ".json");
}

fs::path ref_path(const fs::path& root, std::string_view artifact_id, std::string_view revision) {
  // Hashing both texts turns any artifact id or revision, slashes and dots included, into a plain
  // 64-digit name.
  return root / "refs" / sha256_hex(artifact_id) / (sha256_hex(revision) + ".json");
}

fs::path partial_dir(const fs::path& root, std::string_view digest) {
  return root / "partials" / sha256_hex(digest);
}

fs::path lock_path(const fs::path& root, std::string_view name) {
  return root / "locks" / (sha256_hex(name) + ".lock");
}

StoreResult<void> check_store_path(const fs::path& root, const fs::path& path, bool create) {
  // Every refusal is an unsafe_path error that gives the reason and the full path.
  const auto unsafe = [&](std::string why) {
    return std::unexpected(store_error(StoreErrorKind::unsafe_path, why + ": " + path.string()));
  };
  auto p = path.begin();
  // The path is compared with the root one component at a time; for example, root /s and path
  // /s/locks/x.lock leave rest = {locks, x.lock}, while /t/x fails at "t".
  for (const auto& part : root) {
    if (part.empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != part) return unsafe("outside the store");
    ++p;
  }
  std::vector<fs::path> rest(p, path.end());
  // A path equal to the root is refused, since it has no entry below the root to check.
  if (rest.empty()) return unsafe("not below the store root");

  struct stat st{};
  // lstat does not follow a link, so a root that is a link fails the private-directory test.
  if (::lstat(root.c_str(), &st) != 0) return std::unexpected(system_store_error(errno));
  if (!private_directory(st)) return unsafe("store root not private");

  fs::path current = root;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto& name = rest[i].native();
    const bool last = i + 1 == rest.size();
    // Only plain names are accepted, so the walk can never climb out of the root through "..".
    if (name.empty() || name == "." || name == "..") return unsafe("not a plain name");
    current /= rest[i];
    if (::lstat(current.c_str(), &st) != 0) {
      const int err = errno;
      if (err != ENOENT) return std::unexpected(system_store_error(err));
      // Without `create`, or for the final component, a missing entry is accepted and the later
      // open reports it; any deeper components are then missing too.
      if (!create || last) continue;
      const bool made = ::mkdir(current.c_str(), 0700) == 0;
      // EEXIST means another process made the directory between lstat and mkdir; it is then
      // checked below like any existing entry.
      if (!made && errno != EEXIST) return std::unexpected(system_store_error(errno));
      if (made) {
        // Only a directory that this call created gets its parent flushed, so the new entry
        // survives a crash.
        if (auto synced = sync_parent_dir(current); !synced) return synced;
      }
      if (::lstat(current.c_str(), &st) != 0) return std::unexpected(system_store_error(errno));
    }
    if (S_ISLNK(st.st_mode)) return unsafe("symbolic link");
    // The final component may be a file, so only intermediate directories must be private; no
    // component may be a link.
    if (!last && !private_directory(st)) return unsafe("not a private directory");
  }
  return {};
}

StoreResult<UniqueFd> take_store_lock(const fs::path& root, std::string_view name) {
  const fs::path path = lock_path(root, name);
  // With create set, a missing locks directory is made before the lock file is opened.
  if (auto checked = check_store_path(root, path, true); !checked) {
    return std::unexpected(checked.error());
  }
  auto fd = open_private_file(path, true, false);
  if (!fd) return std::unexpected(io_store_error(fd.error()));
  // flock blocks until no other descriptor holds the lock, and a wait interrupted by a signal is
  // resumed. The lock lasts as long as the returned descriptor stays open.
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(system_store_error(errno));
  }
  return std::move(*fd);
}

StoreResult<StoreTemp> create_store_temp(const fs::path& target) {
  if (!target.has_parent_path()) return std::unexpected(store_error(StoreErrorKind::io, "no parent"));
  if (!target.has_filename()) {
    return std::unexpected(store_error(StoreErrorKind::io, "no file name"));
  }
  const fs::path parent = target.parent_path();
  if (auto created = create_private_directories(parent); !created) {
    return std::unexpected(io_store_error(created.error()));
  }
  // Example: target dir/abc, pid 4242 and counter 7 give dir/.abc.4242-7.partial; the pid and the
  // counter keep names apart across processes and calls.
  const std::string prefix = "." + target.filename().string() + "." + std::to_string(::getpid());
  for (;;) {
    fs::path temp = parent / (prefix + "-" + std::to_string(temp_counter.fetch_add(1)) + ".partial");
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return StoreTemp{std::move(temp), std::move(fd)};
    // A leftover file with the same name is skipped by drawing the next counter value.
    if (errno != EEXIST) return std::unexpected(system_store_error(errno));
  }
}

StoreResult<fs::path> write_store_temp(const fs::path& target, std::string_view bytes) {
  auto temp = create_store_temp(target);
  if (!temp) return std::unexpected(temp.error());
  StoreError failure;
  if (auto written = write_all(temp->fd.get(), bytes); !written) {
    failure = io_store_error(written.error());
  } else if (::fsync(temp->fd.get()) != 0) {
    failure = system_store_error(errno);
  } else if (::close(temp->fd.release()) != 0) {
    failure = system_store_error(errno);
  } else {
    return temp->path;
  }
  // On any failure the descriptor is dropped and the partly written file is removed, so nothing is
  // left beside the target.
  temp->fd.reset();
  remove_temp(temp->path);
  return std::unexpected(failure);
}

StoreResult<void> sync_parent_dir(const fs::path& path) {
  if (!path.has_parent_path()) return std::unexpected(store_error(StoreErrorKind::io, "no parent"));
  UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(system_store_error(errno));
  // Flushing the directory makes an entry just created or renamed in it durable.
  if (::fsync(dir.get()) != 0) return std::unexpected(system_store_error(errno));
  return {};
}

StoreResult<fs::path> copy_into_store_temp(const fs::path& source, const fs::path& target,
                                           std::string_view digest) {
  auto temp = create_store_temp(target);
  if (!temp) return std::unexpected(temp.error());
  auto fail = [&](StoreError error) -> StoreResult<fs::path> {
    temp->fd.reset();
    remove_temp(temp->path);
    return std::unexpected(std::move(error));
  };

  auto in = open_private_file(source, false, false);
  if (!in) return fail(io_store_error(in.error()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail(store_error(StoreErrorKind::io, "SHA-256 digest unavailable"));
  }
  auto buffer = std::make_unique_for_overwrite<char[]>(kStoreCopyPieceSize);
  for (;;) {
    // Each piece is hashed and written from the same buffer, so the digest covers exactly the
    // bytes in the temporary file.
    ssize_t n = ::read(in->get(), buffer.get(), kStoreCopyPieceSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_store_error(errno));
    }
    if (n == 0) break;
    const auto count = static_cast<std::size_t>(n);
    if (EVP_DigestUpdate(ctx.get(), buffer.get(), count) != 1) {
      return fail(store_error(StoreErrorKind::io, "SHA-256 digest failed"));
    }
    if (auto written = write_all(temp->fd.get(), {buffer.get(), count}); !written) {
      return fail(io_store_error(written.error()));
    }
  }
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int raw_size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), raw, &raw_size) != 1) {
    return fail(store_error(StoreErrorKind::io, "SHA-256 digest failed"));
  }
  const std::string actual = lower_hex(raw, raw_size);
  // Only case is ignored: the expected digest is not trimmed, so surrounding white space counts as
  // a mismatch.
  if (actual != ascii_lower(digest)) {
    return fail(store_error(StoreErrorKind::digest_mismatch,
                            "expected " + std::string(digest) + ", actual " + actual));
  }
  in->reset();
  // The copy is flushed and closed only after the digest matched; on a mismatch it is removed
  // without a sync.
  if (::fsync(temp->fd.get()) != 0) return fail(system_store_error(errno));
  if (::close(temp->fd.release()) != 0) return fail(system_store_error(errno));
  return temp->path;
}

StoreResult<fs::path> verify_blob(const fs::path& root, std::string_view digest,
                                  std::optional<std::uint64_t> expected_size) {
  auto d = normalize_store_digest(digest);
  if (!d) return std::unexpected(store_error(StoreErrorKind::invalid_digest, std::string(digest)));
  auto path = blob_path(root, *d);
  if (!path) return std::unexpected(path.error());
  // The check runs without create, so verifying never makes directories; a missing blob fails at
  // the open.
  if (auto checked = check_store_path(root, *path, false); !checked) {
    return std::unexpected(checked.error());
  }
  auto fd = open_private_file(*path, false, false);
  if (!fd) return std::unexpected(io_store_error(fd.error()));
  // The stamp is taken from the open descriptor that is then hashed, so both describe the same
  // opened file.
  auto stamp = file_stamp(fd->get());
  if (!stamp) return std::unexpected(store_error(StoreErrorKind::io, stamp.error()));
  auto hashed = hash_model_file(fd->get(), *stamp);
  if (!hashed) return std::unexpected(store_error(StoreErrorKind::io, hashed.error()));
  if (hashed->sha256 != *d) {
    return std::unexpected(store_error(StoreErrorKind::digest_mismatch,
                                       "expected " + *d + ", actual " + hashed->sha256));
  }
  // The size is compared only after the digest matched, so a wrong length is reported as
  // inconsistent rather than as digest_mismatch.
  if (expected_size && hashed->bytes_hashed != *expected_size) {
    return std::unexpected(store_error(StoreErrorKind::inconsistent, "blob size differs"));
  }
  return *path;
}

}  // namespace ostrand
