/*
 * Runs one interactive sign-in from start to finish: it starts a loopback HTTP server, sends the
 * browser to a URL carrying that server's port, blocks until a matching redirect arrives, then
 * trades the code for credentials. The server handles requests on its own threads, while the
 * sign-in runs on the caller's. The two meet only in the stored answer, guarded by a mutex and
 * signalled by a condition variable. The listener must exist before the URL is built, because the
 * system picks the port, and it is gone before the exchange begins.
 */
#include "oauth_flow.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "platform/http_transport.h"
#include "platform/open_url.h"
#include "util/app_error.h"
#include "util/base64.h"
#include "util/random.h"
#include "util/sha256.h"
#include "util/url.h"

namespace tavrin {
namespace {

constexpr const char* LISTEN_ADDRESS = "127.0.0.1";

std::string html_page(const std::string& message) {
  return "<!doctype html><html><head><meta "
         "charset=\"utf-8\"><title>Mirolet</title></head><body><p>" +
         message + "</p></body></html>";
}

struct RedirectAnswer {
  std::string code;
  std::string error;  // Google's error code, when the user refused or Google failed
};

// Serves one redirect on the loopback interface and closes when destroyed.
class LoopbackListener {
 public:
  explicit LoopbackListener(std::string expected_state)
      : expected_state_(std::move(expected_state)) {
    // Two workers, so that one connection left idle by the browser still leaves a thread for the
    // redirect.
    server_.new_task_queue = [] { return new httplib::ThreadPool(2); };
    server_.set_keep_alive_max_count(1);
    server_.Get("/", [this](const httplib::Request& request, httplib::Response& response) {
      answer(request, response);
    });
    // Binding is separate from listening, so the port is known here, before the thread starts; a
    // failed bind gives no positive port.
    port_ = server_.bind_to_any_port(LISTEN_ADDRESS);
    if (port_ <= 0) throw AppError("Could not open a port on 127.0.0.1 for the Google sign-in.");
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      std::lock_guard lock(mutex_);
      serving_ended_ = true;
      changed_.notify_all();
    });
    wait_until_serving();
  }

  // The serving thread uses the members below, so it must be joined before they are destroyed;
  // stop() is what makes listen_after_bind return.
  ~LoopbackListener() {
    server_.stop();
    thread_.join();
  }

  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }

  // Returns a copy of the answer, or nullopt once the deadline passes. An answer stored before the
  // call is returned at once, since the predicate is tested before sleeping.
  std::optional<RedirectAnswer> wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return answer_.has_value(); });
    return answer_;
  }

 private:
  // The server ignores stop() until its accept loop runs: wait for that (or for its failure), so
  // that the destructor can always end it.
  void wait_until_serving() {
    std::unique_lock lock(mutex_);
    while (!server_.is_running() && !serving_ended_) {
      // Nothing signals changed_ when the accept loop starts, so is_running() is polled every 5
      // ms; a failed listen does signal it.
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
    if (serving_ended_) {
      lock.unlock();
      // A constructor that throws gets no destructor call, and destroying a thread that is still
      // joinable terminates the program, so the join happens here.
      thread_.join();
      throw AppError("Could not listen on 127.0.0.1 for the Google sign-in.");
    }
  }

  void answer(const httplib::Request& request, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    // An absent parameter reads as an empty string, so a request without a state fails the
    // comparison below.
    RedirectAnswer redirect{request.get_param_value("code"), request.get_param_value("error")};
    // One lock covers both the check and the store, so when two matching redirects arrive together
    // the first is kept and the second gets the 400 page.
    std::lock_guard lock(mutex_);
    if (request.get_param_value("state") != expected_state_ || answer_ ||
        (redirect.code.empty() && redirect.error.empty())) {
      response.status = 400;
      response.set_content(html_page("This page does not belong to the sign-in in progress."),
                           "text/html; charset=utf-8");
      return;
    }
    response.set_content(
        html_page(redirect.error.empty()
                      ? "Sign-in complete. You can close this tab and return to Mirolet."
                      : "Sign-in was not completed. You can close this tab."),
        "text/html; charset=utf-8");
    answer_ = std::move(redirect);
    changed_.notify_all();
  }

  const std::string expected_state_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;  // guards answer_ and serving_ended_
  std::condition_variable changed_;
  std::optional<RedirectAnswer> answer_;
  bool serving_ended_ = false;
};

std::string join_with_spaces(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

std::string authorization_url(const OAuthClientConfig& client, const SignInOptions& options,
                              const std::string& redirect_uri, const std::string& state,
                              const std::string& code_verifier) {
  // Only the SHA-256 of the verifier travels through the browser; the verifier itself is first
  // sent with the code exchange.
  QueryParameters query{{"response_type", "code"},
                        {"client_id", client.client_id},
                        {"redirect_uri", redirect_uri},
                        {"scope", join_with_spaces(options.scopes)},
                        {"state", state},
                        {"code_challenge", base64url_encode(sha256_bytes(code_verifier))},
                        {"code_challenge_method", "S256"},
                        {"prompt", "consent select_account"},
                        {"access_type", "offline"}};
  if (options.login_hint) query.emplace_back("login_hint", *options.login_hint);
  // An auth_uri ending in "/auth" continues with "?response_type=code", one ending in "/auth?a=1"
  // with "&response_type=code".
  const char separator = client.auth_uri.find('?') == std::string::npos ? '?' : '&';
  return client.auth_uri + separator + encode_query(query);
}

}  // namespace

GoogleCredentials run_installed_app_flow(const OAuthClientConfig& client,
                                         const SignInOptions& options, HttpTransport& transport) {
  const std::string state = random_hex(16);
  // 96 characters from PKCE's allowed alphabet (43 to 128 are allowed).
  const std::string code_verifier = random_hex(48);
  std::string redirect_uri;
  RedirectAnswer redirect;
  {
    // The block bounds the listener's life: a timeout or a browser that fails to open also closes
    // the port on the way out.
    LoopbackListener listener(state);
    // Kept beyond the block because OAuth requires the exchange to repeat the redirect address of
    // the authorization request exactly.
    redirect_uri = "http://localhost:" + std::to_string(listener.port()) + "/";
    const std::string url = authorization_url(client, options, redirect_uri, state, code_verifier);
    if (options.open_browser) {
      options.open_browser(url);
    } else {
      open_url(url);
    }
    // The limit starts once the browser call has returned, and the steady clock keeps it
    // unaffected by changes to the system time.
    const auto answer = listener.wait(std::chrono::steady_clock::now() + options.time_limit);
    if (!answer) {
      throw AppError("Google sign-in did not finish within " +
                     std::to_string(options.time_limit.count()) + " seconds.");
    }
    redirect = *answer;
  }
  // An error wins even if the redirect also carried a code.
  if (!redirect.error.empty()) {
    throw AppError("Google sign-in was not completed: " + redirect.error + ".");
  }
  // Read before the exchange request goes out and rounded down, so 12:00:05.9 counts as 12:00:05.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return exchange_authorization_code(
      transport, client, {redirect.code, code_verifier, redirect_uri}, options.scopes, now);
}

}  // namespace tavrin
