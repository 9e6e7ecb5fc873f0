#include "main_sequence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "command_line.h"
#include "image/byte_source.h"
#include "image/partition_table.h"
#include "image/pi_layout.h"
#include "mount_requests.h"
#include "output.h"
#include "run_options.h"
#include "unique_fd.h"

namespace kelvane {

namespace {

RunOptions run_options_from(const ParsedArguments& arguments) {
  RunOptions options;
  options.image = arguments.value("image").value_or(std::string());
  options.print_info = arguments.occurred("print-info");
  options.mount_boot = arguments.value("mount-boot");
  options.mount_root = arguments.value("mount-root");
  return options;
}

// Descriptors 0, 1 and 2 that the caller left closed are opened on /dev/null: otherwise
// the next file opened (the loop device, the image) would take the number, and a line
// meant for standard error would be written into it.
void occupy_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
      continue;
    }
    // open() takes the lowest free number, which is `fd`: the ones below it are open.
    const int null = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (null != fd) {
      std::_Exit(kFatalStatus);
    }
  }
}

struct ImageTable {
  std::vector<PartitionEntry> entries;
  InspectedImage image;
};

ImageTable read_image_table(const std::string& path) {
  const Result<UniqueFd> image = open_file(path, O_RDONLY | O_NOCTTY);
  if (!image) {
    fatal_stop("Failed to open file: " + path + ": " + image.error().describe());
  }
  struct stat status {};
  if (::fstat(image->get(), &status) != 0) {
    fatal_stop("Failed to open file: " + path + ": " + Error::os(errno).describe());
  }
  BufferedFileReader reader(image->get());
  auto entries = read_partition_table(reader);
  if (!entries) {
    const Error& error = entries.error();
    std::string hint;
    if (error.kind == ErrorKind::not_found) {
      hint = "sector 0 of the image has no MBR boot signature (bytes 55 aa at offset 510)";
    }
    fatal_stop("Parsing partitions failed: " + error.describe(), hint);
  }
  // The reader and the descriptor go here: the image is not held open any longer. What
  // is kept is which file it was, so that a mount binds that file or none.
  return {std::move(*entries), {FileIdentity::of(status), S_ISBLK(status.st_mode)}};
}

// The path as one shell word, for a command the user can paste.
std::string shell_word(const std::string& path) {
  const bool plain = !path.empty() && path.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_-+.,/:@%") == std::string::npos;
  if (plain && path.front() != '-') {
    return path;
  }
  std::string word = "'";
  for (const char c : path) {
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return word + "'";
}

std::string layout_hint(const LayoutMismatch& mismatch, const std::string& image) {
  std::string hint = describe(mismatch);
  if (mismatch.failed == LayoutTest::first_bootable) {
    // Many image builders leave the flag clear; the layout asks for it.
    hint += "; images are often made without the boot flag: set it with 'sfdisk --activate " +
            shell_word(image) + " 1'";
  }
  return hint;
}

std::string report_line(std::string_view name, const PartitionEntry& entry) {
  return std::string(name) + ": start=" + std::to_string(entry.start) +
         " len=" + std::to_string(entry.length);
}

}  // namespace

int run_main_sequence(int argc, char** argv) {
  // A report written into a closed pipe must end the run as a failed write (status 101),
  // not by the signal.
  occupy_standard_descriptors();
  std::signal(SIGPIPE, SIG_IGN);

  RunOptions options;
  {
    const CommandLineDefinition definition = make_command_line_definition();
    options = run_options_from(parse_command_line(argc, argv, definition));
  }

  ImageTable table = read_image_table(options.image);
  auto layout = check_pi_layout(std::move(table.entries));
  if (!layout) {
    fatal_stop("Image file is not a normal raspberry pi image: ()", layout_hint(layout.error(), options.image));
  }

  if (options.print_info) {
    // Both lines in one write.
    out_line(report_line("Boot", layout->boot) + "\n" + report_line("Root", layout->root));
  }
  if (options.mount_boot || options.mount_root) {
    run_mount_requests(options, *layout, table.image);
  }
  return 0;
}

}  // namespace kelvane
