// Fetching the release manifest and the update archive: HTTPS only, the server's certificate always
// verified, a time limit and a size limit, and the bytes handed on as they arrive so that a large
// archive never sits in memory. A body that ends early is an error, never a smaller file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

struct DownloadLimits {
  std::uint64_t max_bytes = 0;
  std::chrono::milliseconds total{std::chrono::minutes(1)};
  std::chrono::milliseconds connect{std::chrono::seconds(15)};
  // A transfer slower than 1 KiB/s for this long is given up, long before `total` passes.
  std::chrono::seconds stalled{std::chrono::seconds(60)};
};

struct DownloadSink {
  // Once, when the server has answered 200, with its Content-Length when it sent one.
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  // Each piece of the body, in order. May throw to end the download; that error is rethrown.
  std::function<void(std::string_view bytes)> chunk;
};

struct DownloadSource {
  std::string url;  // must be https
  // Certificate authorities to trust instead of the system's; empty: the system's.
  std::filesystem::path ca_file;
  // What is fetched, for error texts: "the update manifest", "the update".
  std::string subject;
};

// Downloads the whole body of `source.url`. Redirects are followed to HTTPS addresses only. Throws
// AppError with a sentence for the user when the address is not HTTPS, the server cannot be
// reached or is not trusted, answers other than 200, sends more than `max_bytes`, or ends the body
// before its Content-Length.
void download_https(const DownloadSource& source, const DownloadLimits& limits,
                    const DownloadSink& sink);

}  // namespace tavrin
