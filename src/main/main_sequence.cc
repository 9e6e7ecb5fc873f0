#include "main/main_sequence.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/output.h"
#include "base/unique_fd.h"
#include "image/byte_source.h"
#include "image/image_format.h"
#include "image/opened_image.h"
#include "image/partition_table.h"
#include "image/pi_layout.h"
#include "image/zip_directory.h"
#include "loop/loop_scan.h"
#include "main/command_line.h"
#include "main/exit.h"
#include "main/image_hints.h"
#include "main/mount_requests.h"
#include "main/run_options.h"

namespace kelvane {

namespace {

RunOptions run_options_from(const ParsedArguments& arguments) {
  RunOptions options;
  options.image_path = arguments.value("image").value_or(std::string());
  options.print_info = arguments.occurred("print-info");
  options.mount_boot = arguments.value("mount-boot");
  options.mount_root = arguments.value("mount-root");
  return options;
}

// Descriptors 0, 1 and 2 that the caller left closed are opened on /dev/null: otherwise
// the next file opened (the loop device, the image) would take the number, and a line
// meant for standard error would be written into it. Read-only, so that a write to a
// stream the caller closed still fails (EBADF), as it would on the closed descriptor, and
// a report that cannot be written is a fatal stop, not lost. One poll() tells which are
// closed.
void occupy_standard_descriptors() {
  std::array<pollfd, 3> standard{
      {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}}};
  if (::poll(standard.data(), standard.size(), 0) < 0) {
    end_process(ExitStatus::fatal);
  }
  for (const pollfd& slot : standard) {
    if ((slot.revents & POLLNVAL) == 0) {
      continue;
    }
    // open() takes the lowest free number, which is this one: those below it are open. It is
    // the stream for the rest of the run (close-on-exec, as every descriptor here: kelvane
    // runs no other program).
    Result<UniqueFd> null = open_file("/dev/null", O_RDONLY | O_NOCTTY);
    if (!null || null->get() != slot.fd) {
      end_process(ExitStatus::fatal);
    }
    (void)null->release();
  }
}

// The image as inspected: its table, which file it is, and the descriptor, which a refusal
// by the layout rule reads the first bytes from again and only the mounts need after it.
struct ImageTable {
  std::vector<PartitionEntry> entries;
  OpenedImage image;
};

// The first bytes of the image, for a hint; fewer when the image is shorter.
std::vector<std::uint8_t> first_bytes(BorrowedFd image) {
  std::vector<std::uint8_t> head(4096);
  const ssize_t got = ::pread(image.get(), head.data(), head.size(), 0);
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return head;
}

// Whether something is at `path` already (anything but ENOENT: a name that cannot be looked
// at counts as taken), for a hint that names a file to write.
bool path_taken(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

// What the image's first bytes show instead of a partitioned disk, for the hint of a refusal;
// empty when they show nothing known. Only a zip is read further, at its end, for the list of
// its files.
std::string content_hint(const OpenedImage& image, const std::string& path) {
  const std::vector<std::uint8_t> head = first_bytes(image.file);
  const std::optional<ImageFormat> format = image_format_of(head);
  if (!format) {
    return content_problem(head, path);
  }
  if (*format == ImageFormat::zip) {
    BufferedFileReader reader(image.file, image.size);
    return zip_problem(head, read_zip_listing(reader, image.size), path);
  }
  return format_problem(*format, path, path_taken);
}

// The image opened, or the run stopped with the step that failed: anything but a regular file
// or a block device is refused with what it is.
OpenedImage open_image_or_stop(const std::string& path) {
  std::expected<OpenedImage, ImageUnopenable> image = open_image(path);
  if (image) {
    return std::move(*image);
  }
  const ImageUnopenable& failure = image.error();
  if (failure.step == ImageUnopenable::Step::kind) {
    const Error error = failure.error != 0 ? Error::os(failure.error)
                                           : Error::invalid_data("not a file or a block device");
    fatal_stop("Parsing partitions failed: " + error.describe(),
               file_kind_problem(failure.status, path));
  }
  fatal_stop("Failed to open file: " + printable(path) + ": " +
             Error::os(failure.error).describe());
}

ImageTable read_image_table(const std::string& path) {
  OpenedImage image = open_image_or_stop(path);
  BufferedFileReader reader(image.file, S_ISREG(image.status.st_mode) ? image.size : std::nullopt);
  auto entries = read_partition_table(reader);
  if (!entries) {
    const Error& error = entries.error();
    std::string hint = content_hint(image, path);
    if (hint.empty() && error.kind == ErrorKind::not_found) {
      hint = "sector 0 of the image has no MBR boot signature (bytes 55 aa at offset 510)";
    }
    fatal_stop("Parsing partitions failed: " + error.describe(), hint);
  }
  return {std::move(*entries), std::move(image)};
}

std::string report_line(std::string_view name, const PartitionEntry& entry) {
  return std::string(name) + ": start=" + std::to_string(entry.start) +
         " len=" + std::to_string(entry.length);
}

}  // namespace

ExitStatus run_main_sequence(int argc, char** argv) {
  occupy_standard_descriptors();
  // A report written into a closed pipe must end the run as a failed write (status 101),
  // not by the signal.
  std::signal(SIGPIPE, SIG_IGN);

  RunOptions options;
  {
    const CommandLineDefinition definition = make_command_line_definition();
    options = run_options_from(parse_command_line(argc, argv, definition));
  }

  ImageTable table = read_image_table(options.image_path);
  // The superuser's mounts look at the machine's other loop devices: those that cannot hold the
  // image are ruled out while nothing of this run writes it, and the others asked at once, in
  // the background, while the table is checked and the mounts get ready.
  LoopScan scan;
  if ((options.mount_boot || options.mount_root) && ::geteuid() == 0) {
    scan.rule_out_others(table.image.file);
    scan.prefetch();
  }
  auto layout = check_pi_layout(table.entries);
  if (!layout) {
    std::string hint = content_hint(table.image, options.image_path);
    if (hint.empty()) {
      hint = layout_problem(table.entries, layout.error(), options.image_path);
    }
    fatal_stop("Image file is not a normal raspberry pi image: ()", hint);
  }
  // The image stays open only for the mounts, which bind the file that was inspected.
  if (!options.mount_boot && !options.mount_root) {
    table.image.file.reset();
  }

  if (options.print_info) {
    // Both lines in one write.
    out_line(report_line("Boot", layout->boot) + "\n" + report_line("Root", layout->root));
  }
  if (options.mount_boot || options.mount_root) {
    run_mount_requests(options, *layout, table.image, scan);
  }
  return ExitStatus::success;
}

}  // namespace kelvane
