/*
 * Fetches one document with a blocking libcurl transfer per hop, following redirects in its own
 * loop so that each new address passes isAllowedAddress() before a request goes out. Every hop
 * gets a new easy handle and a new Transfer, which receive() fills and progress() reads while
 * curl_easy_perform() runs. Afterwards fetch() maps the flag in Transfer, the curl result and the
 * HTTP status to an error, a further hop or the body. One deadline covers all hops.
 */
#include "platform/linux/desktop/CurlFeedChecker.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

namespace vantorel::CurlFeedChecker {

namespace {

using Code = UpdateCheckError::Code;

// Fetches may start on several threads at once; call_once makes the later ones wait until
// libcurl's global setup has finished.
void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

CurlString urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return nullptr;
  return CurlString(text);
}

bool isLoopbackHost(std::string host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// The context of one hop, kept on fetch()'s stack. cancelled must be set, since progress()
// dereferences it unchecked.
struct Transfer {
  std::string body;
  std::int64_t maxBytes = 0;
  bool tooLarge = false;
  const std::atomic<bool>* cancelled = nullptr;
};

std::size_t receive(char* data, std::size_t size, std::size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  const std::size_t bytes = size * count;
  // Tested before appending, so body never exceeds maxBytes: with a limit of 65536 and 60000 bytes
  // held, a chunk of 8000 is refused. This also covers a response that announces no length.
  if (static_cast<std::int64_t>(transfer.body.size() + bytes) > transfer.maxBytes) {
    transfer.tooLarge = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  transfer.body.append(data, bytes);
  return bytes;
}

int progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& transfer = *static_cast<Transfer*>(context);
  return transfer.cancelled->load() ? 1 : 0;
}

UpdateCheckError error(Code code, std::string value = {}, std::int64_t number = 0) {
  return {code, std::move(value), number};
}

}  // namespace

bool isAllowedAddress(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  const CurlString scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
  const CurlString host = urlPart(parsed.get(), CURLUPART_HOST);
  if (!scheme || !host) return false;
  const std::string schemeText = scheme.get();
  return schemeText == "https" || (schemeText == "http" && isLoopbackHost(host.get()));
}

Result<std::string, UpdateCheckError> fetch(const std::string& url, const Limits& limits,
                                            const std::string& userAgent,
                                            const std::atomic<bool>& cancelled) {
  initialiseCurlOnce();
  // Rounded up, so that 0.0004 seconds becomes 1 ms and not an already expired deadline of 0.
  const auto timeoutMilliseconds = static_cast<std::int64_t>(std::ceil(limits.timeout * 1000.0));
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  std::string address = url;
  for (int redirects = 0;; ++redirects) {
    if (!isAllowedAddress(address)) return failure(error(Code::unsafeAddress, address));
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Zero must not reach CURLOPT_TIMEOUT_MS, where it means no time limit.
    if (remaining.count() <= 0) return failure(error(Code::timedOut, {}, timeoutMilliseconds));

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return failure(error(Code::transferFailed, "could not create a transfer"));
    Transfer transfer{.maxBytes = limits.maxBytes, .cancelled = &cancelled};
    char message[CURL_ERROR_SIZE] = {};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, address.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
    curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode result = curl_easy_perform(e);
    // Comes before the general failure check, because a refusal by receive() shows up there as a
    // mere write error.
    if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
      return failure(error(Code::tooLarge, {}, limits.maxBytes));
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
      return failure(error(Code::timedOut, {}, timeoutMilliseconds));
    }
    if (result != CURLE_OK) {
      return failure(error(Code::transferFailed, *message ? message : curl_easy_strerror(result)));
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    // libcurl resolves a relative Location to an absolute address here. The text belongs to the
    // easy handle, so it is copied into address before the handle goes.
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
    if (status >= 300 && status < 400 && location != nullptr) {
      // With maxRedirects 3, up to four requests are made; a redirect in the fourth answer fails.
      if (redirects == limits.maxRedirects) {
        return failure(error(Code::transferFailed, "too many redirects"));
      }
      address = location;
      continue;
    }
    if (status != 200) return failure(error(Code::httpStatus, {}, status));
    return std::move(transfer.body);
  }
}

}  // namespace vantorel::CurlFeedChecker
