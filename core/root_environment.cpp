#include "core/root_environment.h"

#include <unistd.h>

#include <cstdlib>

namespace velno {

const std::vector<std::string>& LibraryFileVariables() {
  static const std::vector<std::string> names = {
      // curl: the TLS key log it appends to
      "SSLKEYLOGFILE",
      // OpenSSL: its configuration, its modules and engines, its certificate
      // store, its random seed file and the certificate transparency logs
      "OPENSSL_CONF", "OPENSSL_CONF_INCLUDE", "OPENSSL_MODULES", "OPENSSL_ENGINES", "SSL_CERT_FILE",
      "SSL_CERT_DIR", "RANDFILE", "CTLOG_FILE",
      // GnuTLS (linked by curl's own libraries): its priority file
      "GNUTLS_SYSTEM_PRIORITY_FILE",
      // the tools' start-up files and certificate bundles
      "WGETRC", "CURL_CA_BUNDLE", "CURL_HOME"};
  return names;
}

void ClearLibraryFileVariablesForRoot() {
  if (::geteuid() != 0) return;
  for (const std::string& name : LibraryFileVariables()) ::unsetenv(name.c_str());
}

}  // namespace velno
