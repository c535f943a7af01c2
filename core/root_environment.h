// What a root run keeps of the environment it was started with.
//
// The libraries the program links open files that environment variables
// name, by themselves and with the process's identity: curl_global_init
// appends the TLS session keys to the file SSLKEYLOGFILE names (made if
// missing, links followed), OpenSSL reads the configuration OPENSSL_CONF
// names (and what it includes, loads modules and engines from their
// folders), and the certificates that SSL_CERT_FILE and SSL_CERT_DIR name
// stand in for the system's. The tools the root job starts inherit the
// environment and do the like (wget reads the start-up file WGETRC names).
// When the program runs as root those names may come from another account
// (sudo -E, a kept variable), so the program removes them before any
// library starts, and root's libraries and tools use only their own
// defaults, which only root can change.
#pragma once

#include <string>
#include <vector>

namespace velno {

// The variables removed for a root run.
const std::vector<std::string>& LibraryFileVariables();

// Removes LibraryFileVariables() from the environment when the program runs
// with root's identity (effective uid 0); does nothing otherwise. Called
// first in main, before any thread starts and any library reads them.
void ClearLibraryFileVariablesForRoot();

}  // namespace velno
