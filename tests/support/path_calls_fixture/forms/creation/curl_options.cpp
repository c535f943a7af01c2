#include <curl/curl.h>
namespace velno {
// The option is an argument: every caller of curl_easy_setopt is listed.
CURLcode ByCurlCainfo(CURL* curl, const char* path) { return curl_easy_setopt(curl, CURLOPT_CAINFO, path); }
CURLcode ByCurlCookiefile(CURL* curl, const char* path) { return curl_easy_setopt(curl, CURLOPT_COOKIEFILE, path); }
}  // namespace velno
