#include <openssl/bio.h>
#include <openssl/x509_vfy.h>
namespace velno {
BIO* ByBioNewFile(const char* path) { return BIO_new_file(path, "r"); }
// a macro of BIO_ctrl with the file's name
long ByBioReadFilename(BIO* bio, const char* path) { return BIO_read_filename(bio, path); }
int ByX509LoadCertFile(X509_LOOKUP* lookup, const char* path) { return X509_load_cert_file(lookup, path, X509_FILETYPE_PEM); }
int ByStoreLoadLocations(X509_STORE* store, const char* path) { return X509_STORE_load_locations(store, path, nullptr); }
}  // namespace velno
