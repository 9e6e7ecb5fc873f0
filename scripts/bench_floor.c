/* The floor of mounting a Pi image's partitions, for scripts/bench: the fewest steps the job
 * takes when everything is known beforehand. For each partition it takes a free loop device from
 * /dev/loop-control, binds the image to it from the partition's offset in one LOOP_CONFIGURE
 * with autoclear, and mounts the device with the file-system type given. No table is read, no
 * type is guessed, nothing is checked. The mounts stay, as kelvane's do: the bench unmounts them
 * with umount, as it does the other ways', and autoclear then frees the devices.
 *
 * Usage: bench_floor IMAGE OFFSET TYPE DIR [OFFSET TYPE DIR]...
 * Exit status 0, or 1 with a message on the first failure. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#define BIND_ATTEMPTS 64 /* another process may bind the offered device first: take the next */

static int fail(const char *what, const char *arg) {
  fprintf(stderr, "bench_floor: %s %s: %s\n", what, arg, strerror(errno));
  return 1;
}

/* Binds `image` from `offset` on to a free loop device and mounts it on `dir` as `type`. */
static int mount_partition(int control, int image, unsigned long long offset, const char *type,
                           const char *dir) {
  struct loop_config config;
  memset(&config, 0, sizeof config);
  config.fd = (unsigned)image;
  config.info.lo_offset = offset;
  config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
  char device[32];
  int fd = -1;
  for (int attempt = 1;; ++attempt) {
    int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) return fail("LOOP_CTL_GET_FREE", "/dev/loop-control");
    snprintf(device, sizeof device, "/dev/loop%d", number);
    fd = open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail("open", device);
    if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) break;
    int error = errno;
    close(fd);
    errno = error;
    if (error != EBUSY || attempt == BIND_ATTEMPTS) return fail("LOOP_CONFIGURE", device);
  }
  if (mount(device, dir, type, 0, NULL) != 0) return fail("mount", device);
  /* Autoclear: the kernel unbinds the device when its last user lets go; from here, the mount.
   * Closed any earlier, the device would be unbound before it is mounted. */
  close(fd);
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 5 || (argc - 2) % 3 != 0) {
    fprintf(stderr, "usage: bench_floor IMAGE OFFSET TYPE DIR [OFFSET TYPE DIR]...\n");
    return 2;
  }
  const char *image_path = argv[1];
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return fail("open", "/dev/loop-control");
  int image = open(image_path, O_RDWR | O_CLOEXEC);
  if (image < 0) return fail("open", image_path);
  for (char **partition = argv + 2; partition < argv + argc; partition += 3) {
    if (mount_partition(control, image, strtoull(partition[0], NULL, 10), partition[1],
                        partition[2]) != 0)
      return 1;
  }
  return 0;
}
