// PPD files: a driver the page names (plain or gzip-compressed), and the
// queue's PPD that the raster page header is made from.
#include <sys/mman.h>
#include <unistd.h>

#include "harness/fuzz_target.h"
#include "printing/drivers.h"
#include "printing/queue_ppd.h"

TESSALY_FUZZ_TARGET(ppd) {
  using namespace tessaly::printing;
  const std::string bytes(tessaly::fuzz::Bytes(data, size));
  (void)PpdNickName(DriverFile{"driver.ppd", bytes});

  // The PPD reader takes a path: a memory file's stands in for the copy
  // the print server hands over.
  int fd = ::memfd_create("fuzz.ppd", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
    auto ppd = QueuePpd::Open("/proc/self/fd/" + std::to_string(fd));
    if (ppd.ok() && ppd.value) {
      cups_page_header2_t header;
      (void)ppd.value->pageHeader({}, {{"media", "iso_a4_210x297mm"}, {"printer-resolution", "600dpi"}}, header);
      (void)ppd.value->readsCupsRaster();
      (void)ppd.value->defaultYResolution({});
    }
  }
  ::close(fd);
  return 0;
}
