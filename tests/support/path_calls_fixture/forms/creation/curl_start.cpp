extern "C" int curl_global_init(long flags);
namespace velno {
// curl's start appends to the file SSLKEYLOGFILE names.
int ByCurlStart() { return curl_global_init(3); }
}  // namespace velno
