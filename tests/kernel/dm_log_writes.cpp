// Puts the kernel's dm-log-writes target between a disk and a log disk, marks the log and takes
// the target down again, through the device mapper's ioctls, so that the kernel tier's guest
// needs no dmsetup and its libraries.
//
// Usage: dm_log_writes create NAME DATA_DEVICE LOG_DEVICE   (prints the new /dev/dm-N)
//        dm_log_writes mark NAME MARK
//        dm_log_writes remove NAME
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One ioctl's buffer: the header, then what the command takes after it.
class Request {
 public:
  Request(const std::string& name, std::size_t payload)
      : buffer_(sizeof(dm_ioctl) + payload + 8, 0) {
    dm_ioctl* header = this->header();
    header->version[0] = DM_VERSION_MAJOR;
    header->version[1] = 0;
    header->version[2] = 0;
    header->data_size = static_cast<std::uint32_t>(buffer_.size());
    header->data_start = sizeof(dm_ioctl);
    std::snprintf(header->name, sizeof header->name, "%s", name.c_str());
  }
  dm_ioctl* header() { return reinterpret_cast<dm_ioctl*>(buffer_.data()); }
  char* payload() { return buffer_.data() + sizeof(dm_ioctl); }

 private:
  std::vector<char> buffer_;
};

bool call(unsigned long command, Request& request, const char* what) {
  const int control = open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    std::perror("/dev/mapper/control");
    return false;
  }
  const int result = ioctl(control, command, request.header());
  const int error = errno;
  close(control);
  if (result != 0) {
    std::fprintf(stderr, "dm_log_writes: %s: %s\n", what, std::strerror(error));
    return false;
  }
  return true;
}

bool create(const std::string& name, const std::string& data, const std::string& log) {
  const int disk = open(data.c_str(), O_RDONLY | O_CLOEXEC);
  std::uint64_t bytes = 0;
  if (disk < 0 || ioctl(disk, BLKGETSIZE64, &bytes) != 0) {
    std::perror(data.c_str());
    return false;
  }
  close(disk);
  Request made(name, 0);
  if (!call(DM_DEV_CREATE, made, "create")) return false;
  const std::string parameters = data + " " + log;
  Request table(name, sizeof(dm_target_spec) + parameters.size() + 1);
  table.header()->target_count = 1;
  auto* target = reinterpret_cast<dm_target_spec*>(table.payload());
  target->sector_start = 0;
  target->length = bytes / 512;
  std::snprintf(target->target_type, sizeof target->target_type, "log-writes");
  std::memcpy(table.payload() + sizeof(dm_target_spec), parameters.c_str(), parameters.size() + 1);
  if (!call(DM_TABLE_LOAD, table, "load")) return false;
  Request resume(name, 0);  // suspending with no flags set resumes, making the table live
  if (!call(DM_DEV_SUSPEND, resume, "resume")) return false;
  std::printf("/dev/dm-%u\n", minor(resume.header()->dev));
  return true;
}

bool mark(const std::string& name, const std::string& text) {
  const std::string message = "mark " + text;
  Request request(name, sizeof(dm_target_msg) + message.size() + 1);
  auto* target = reinterpret_cast<dm_target_msg*>(request.payload());
  target->sector = 0;
  std::memcpy(request.payload() + sizeof(dm_target_msg), message.c_str(), message.size() + 1);
  return call(DM_TARGET_MSG, request, "message");
}

bool remove(const std::string& name) {
  Request request(name, 0);
  return call(DM_DEV_REMOVE, request, "remove");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  bool ok = false;
  if (args.size() == 4 && args[0] == "create") {
    ok = create(args[1], args[2], args[3]);
  } else if (args.size() == 3 && args[0] == "mark") {
    ok = mark(args[1], args[2]);
  } else if (args.size() == 2 && args[0] == "remove") {
    ok = remove(args[1]);
  } else {
    std::fprintf(stderr,
                 "usage: dm_log_writes create NAME DATA LOG | mark NAME MARK | remove NAME\n");
    return 2;
  }
  return ok ? 0 : 1;
}
