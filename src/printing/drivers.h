#pragma once
// Printer drivers on CUPS are PPDs. Installing one puts the PPD file into a
// model folder that the scheduler's driver listing scans (the setting
// printerDriverDir, /usr/local/share/ppd/tessaly by default), after which its
// make and model is offered like any driver of the system.
#include <string>
#include <vector>

#include "core/error.h"
#include "printing/driver_file.h"

namespace tessaly::printing {

struct DriverT {
  std::string ppdName;       // what lpadmin -m and ppd-name take
  std::string makeAndModel;  // the name the page shows
};

// Every driver the scheduler offers (CUPS-Get-PPDs), in its order.
Result<std::vector<DriverT>> ListDrivers();

// The ppd-name of the driver for `model`: the PPD that InstallDriver stored
// for that model, else a driver whose make and model is `model` (compared
// without regard to case). Error "driver not found: MODEL".
Result<std::string> FindDriverFor(const std::string& model);

// Writes the PPD (its bytes as read once) into the driver folder under a
// file name made from `model` (the PPD's own *NickName when `model` is
// empty); ".ppd.gz" for a gzip-compressed one.
Error InstallDriver(const std::string& model, const DriverFile& file);

// The PPD's *NickName (else *ModelName); error when the file is no PPD.
// A gzip-compressed PPD is read through.
Result<std::string> PpdNickName(const DriverFile& file);

}  // namespace tessaly::printing
