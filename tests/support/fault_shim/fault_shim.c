/* A library preloaded into the program under test (LD_PRELOAD) to make chosen system calls
 * fail, so that tests reach error paths that a healthy machine, or root, never takes.
 *
 * Each fault is switched on by one environment variable whose value is "ERRNO" or
 * "ERRNO:COUNT" (fail only the first COUNT matching calls of the process):
 *   FAULT_SHIM_FLOCK        every flock
 *   FAULT_SHIM_FSYNC_DIR    fsync of a directory
 *   FAULT_SHIM_FSYNC_PART   fsync of a file whose name ends in ".part"
 *   FAULT_SHIM_WRITE_PART   write to a file whose name ends in ".part"
 *   FAULT_SHIM_RENAME_PART  rename of a file whose name ends in ".part"
 *   FAULT_SHIM_UNLINK_PART  unlink of a file whose name ends in ".part"
 * Without its variable a call goes straight to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

enum { FAULT_FLOCK, FAULT_FSYNC_DIR, FAULT_FSYNC_PART, FAULT_WRITE_PART, FAULT_RENAME_PART,
       FAULT_UNLINK_PART, FAULT_COUNT };

static const char* const fault_names[FAULT_COUNT] = {
    "FAULT_SHIM_FLOCK", "FAULT_SHIM_FSYNC_DIR", "FAULT_SHIM_FSYNC_PART",
    "FAULT_SHIM_WRITE_PART", "FAULT_SHIM_RENAME_PART", "FAULT_SHIM_UNLINK_PART"};

static atomic_long fault_uses[FAULT_COUNT];

/* The errno to fail this call with, or 0 to let it through. */
static int fault_errno(int fault) {
  const char* value = getenv(fault_names[fault]);
  if (value == NULL || *value == '\0') return 0;
  char* end = NULL;
  long err = strtol(value, &end, 10);
  if (err <= 0) return 0;
  if (*end == ':') {
    long limit = strtol(end + 1, NULL, 10);
    if (atomic_fetch_add(&fault_uses[fault], 1) >= limit) return 0;
  }
  return (int)err;
}

static int ends_with_part(const char* path) {
  size_t n = strlen(path);
  return n >= 5 && strcmp(path + n - 5, ".part") == 0;
}

static int fd_is_part_file(int fd) {
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  return ends_with_part(target);
}

static int fd_is_directory(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

static void* next_symbol(const char* name) { return dlsym(RTLD_NEXT, name); }

int flock(int fd, int operation) {
  int err = fault_errno(FAULT_FLOCK);
  if (err != 0) {
    errno = err;
    return -1;
  }
  int (*real)(int, int) = (int (*)(int, int))next_symbol("flock");
  return real(fd, operation);
}

int fsync(int fd) {
  int err = 0;
  if (getenv("FAULT_SHIM_FSYNC_DIR") != NULL && fd_is_directory(fd)) {
    err = fault_errno(FAULT_FSYNC_DIR);
  } else if (getenv("FAULT_SHIM_FSYNC_PART") != NULL && fd_is_part_file(fd)) {
    err = fault_errno(FAULT_FSYNC_PART);
  }
  if (err != 0) {
    errno = err;
    return -1;
  }
  int (*real)(int) = (int (*)(int))next_symbol("fsync");
  return real(fd);
}

ssize_t write(int fd, const void* buffer, size_t size) {
  if (getenv("FAULT_SHIM_WRITE_PART") != NULL && fd_is_part_file(fd)) {
    int err = fault_errno(FAULT_WRITE_PART);
    if (err != 0) {
      errno = err;
      return -1;
    }
  }
  ssize_t (*real)(int, const void*, size_t) =
      (ssize_t (*)(int, const void*, size_t))next_symbol("write");
  return real(fd, buffer, size);
}

int rename(const char* from, const char* to) {
  if (getenv("FAULT_SHIM_RENAME_PART") != NULL && ends_with_part(from)) {
    int err = fault_errno(FAULT_RENAME_PART);
    if (err != 0) {
      errno = err;
      return -1;
    }
  }
  int (*real)(const char*, const char*) =
      (int (*)(const char*, const char*))next_symbol("rename");
  return real(from, to);
}

int unlink(const char* path) {
  if (getenv("FAULT_SHIM_UNLINK_PART") != NULL && ends_with_part(path)) {
    int err = fault_errno(FAULT_UNLINK_PART);
    if (err != 0) {
      errno = err;
      return -1;
    }
  }
  int (*real)(const char*) = (int (*)(const char*))next_symbol("unlink");
  return real(path);
}
