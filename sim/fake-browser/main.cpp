// fake-browser URL: a browser whose user approves every Google sign-in. It opens URL, follows
// the redirects (the fake Google service's sign-in page sends it straight on to the
// application's loopback address) and exits 0 when the last page answered 2xx, like a user who
// reached the application's "you may close this window" page.
#include <curl/curl.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kMaxRedirects = 10;
constexpr long kConnectSeconds = 5;
constexpr long kTotalSeconds = 30;

struct Page {
  long status = 0;
  std::string redirect;  // absolute, as the Location header gave it or resolved against the URL
  std::string body;
};

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* page) {
  static_cast<Page*>(page)->body.append(data, size * count);
  return size * count;
}

// One GET without following redirects, or an error text.
std::string load(const std::string& url, Page& page) {
  CURL* curl = curl_easy_init();
  if (!curl) return "libcurl could not start";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTotalSeconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &page);
  const CURLcode result = curl_easy_perform(curl);
  std::string error;
  if (result == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &page.status);
    char* redirect = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect);
    if (redirect) page.redirect = redirect;
  } else {
    error = curl_easy_strerror(result);
  }
  curl_easy_cleanup(curl);
  return error;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "fake-browser: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: fake-browser URL");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string url = argv[1];
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    Page page;
    if (const auto error = load(url, page); !error.empty()) {
      return fail("could not load " + url + ": " + error);
    }
    if (page.status >= 300 && page.status < 400 && !page.redirect.empty()) {
      url = page.redirect;
      continue;
    }
    if (page.status >= 200 && page.status < 300) return 0;
    return fail(url + " answered " + std::to_string(page.status) + ": " + page.body);
  }
  return fail("too many redirects");
}
