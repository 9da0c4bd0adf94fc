/* The floor a durable replace cannot go below: read the file, write a temporary beside it, flush
 * it, rename it over the file and flush the folder. No parsing, no confinement, no checks.
 * Usage: floor FILE */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
  if (argc != 2) return 2;
  char buffer[1 << 16];
  const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (in < 0) return 1;
  const ssize_t size = read(in, buffer, sizeof buffer);
  close(in);
  if (size < 0) return 1;
  char temporary[4096];
  snprintf(temporary, sizeof temporary, "%s.floor", argv[1]);
  const int out = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (out < 0 || write(out, buffer, (size_t)size) != size || fsync(out) != 0) return 1;
  close(out);
  if (rename(temporary, argv[1]) != 0) return 1;
  char *slash = strrchr(argv[1], '/');
  if (slash != NULL) *slash = '\0';
  const int folder = open(slash != NULL ? argv[1] : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || fsync(folder) != 0) return 1;
  return 0;
}
