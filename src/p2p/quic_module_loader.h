#pragma once
// Finds and loads the QUIC module (libtessaly_quic.so) once per process.
// It sits beside the executable in a build tree, and in the package's
// library folder (TESSALY_QUIC_MODULE_RELDIR from the executable) when
// installed. It is loaded with RTLD_LOCAL | RTLD_DEEPBIND: the TLS library
// inside it exports OpenSSL's names, and neither side may bind to the other.
#include <string>

#include "core/error.h"
#include "p2p/quic_module_api.h"

namespace tessaly::p2p {

// The module's table, or the error of finding or loading it (kept for the
// life of the process).
Result<const tq_api*> QuicModule();

// The module file to use instead of the search (tests, before first use).
void SetQuicModulePath(const std::string& path);

}  // namespace tessaly::p2p
