/*
 * Replays a log's calendar inserts over HTTP and measures the wall time and CPU time they cost.
 * logged_inserts turns the log into an ordered list of requests, and time_raw_inserts lets its
 * lanes, one thread and one Connection each, draw from that list through a shared atomic index. A
 * Connection posts a lone insert as it is and wraps a batch's bodies into one envelope, and it
 * throws on an insert answered with anything but 200. A throw in one lane makes the whole run
 * throw, so times come back only when no lane failed.
 */
#include "minimal_writes.h"

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "google_batch.h"
#include "thread_cpu.h"
#include "util/url.h"

namespace tavrin::bench {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The id is encoded here because Connection switches off the client's own URL encoding.
// logged_inserts compares with the unencoded path instead.
std::string events_path(const std::string& calendar_id) {
  return "/calendar/v3/calendars/" + percent_encode(calendar_id) + "/events";
}

// The logged query, decoded into an object, encoded again (a repeated parameter is an array).
std::string query_text(const json& query) {
  QueryParameters parameters;
  for (const auto& [name, value] : query.items()) {
    // A single value is wrapped into a one-element array so that both shapes share the loop: {"a":
    // ["1", "2"], "b": "3"} gives a=1, a=2, b=3.
    for (const json& each : value.is_array() ? value : json::array({value})) {
      // get throws when a logged value is not a string, so a number in the query ends the run
      // instead of being converted.
      parameters.emplace_back(name, each.get<std::string>());
    }
  }
  return encode_query(parameters);
}

std::runtime_error refused(const std::string& what, int status, const std::string& body) {
  return std::runtime_error("raw " + what + " refused: " + std::to_string(status) + " " + body);
}

// One kept-alive connection of the minimal client, as libcurl keeps the backend's.
class Connection {
 public:
  Connection(const std::string& base_url, const std::string& access_token,
             const std::string& calendar_id)
      : client_(base_url),
        headers_{{"Authorization", "Bearer " + access_token}},
        path_(events_path(calendar_id)) {
    client_.set_keep_alive(true);
    client_.set_tcp_nodelay(true);  // as libcurl does by default
    // events_path and query_text have already encoded the target; a second pass would turn "%20"
    // into "%2520".
    client_.set_url_encode(false);
    // A batch of calls at Google's pace takes seconds: only a hang should fail it.
    client_.set_read_timeout(std::chrono::minutes(10));
  }

  void send(const InsertRequest& request) {
    if (request.batch) {
      send_batch(request);
    } else {
      send_alone(request);
    }
  }

 private:
  void send_alone(const InsertRequest& request) {
    // front() needs at least one body; logged_inserts gives a lone request exactly one.
    const auto answer = client_.Post(path_ + "?" + request.query, headers_,
                                     request.bodies.front(), "application/json");
    // No answer at all (no connection, a time-out) is a different case from a refusal and has to
    // be ruled out before the status is read.
    if (!answer) throw std::runtime_error("raw insert failed: " + httplib::to_string(answer.error()));
    if (answer->status != 200) throw refused("insert", answer->status, answer->body);
  }

  void send_batch(const InsertRequest& request) {
    std::vector<BatchCall> calls;
    for (const std::string& body : request.bodies) {
      calls.push_back({"POST", path_ + "?" + request.query, body});
    }
    const BatchEnvelope envelope = write_batch(calls);
    const auto answer =
        client_.Post("/batch/calendar/v3", headers_, envelope.body, envelope.content_type);
    if (!answer) throw std::runtime_error("raw batch failed: " + httplib::to_string(answer.error()));
    // Of the headers only the content type is handed on, since that is where a multipart answer
    // names the boundary between its parts.
    const TransportResponse whole{
        answer->status, {{"content-type", answer->get_header_value("Content-Type")}},
        answer->body};
    for (const auto& part : read_batch_answer(whole, calls.size())) {
      // A part without a value is reported with the outer answer's status and body, a part that
      // was refused with its own.
      if (!part) throw refused("batch", answer->status, answer->body);
      if (part->status != 200) throw refused("batched insert", part->status, part->body);
    }
  }

  httplib::Client client_;
  const httplib::Headers headers_;
  const std::string path_;
};

}  // namespace

// Entries with batch 7, no batch, then batch 7 again give two requests: the first entry opens
// request 0, the second becomes request 1, and the third finds 7 in the map and adds its body to
// request 0.
std::vector<InsertRequest> logged_inserts(const json& log, const std::string& calendar_id) {
  const std::string path = "/calendar/v3/calendars/" + calendar_id + "/events";
  std::vector<InsertRequest> requests;
  // Holds an index, not a pointer, because the vector moves its elements when it grows.
  std::map<int, std::size_t> batches;  // a batch's number in the log: its request
  for (const json& entry : log) {
    if (entry.at("method") != "POST" || entry.at("path") != path) continue;
    InsertRequest* request = nullptr;
    if (entry.contains("batch")) {
      // requests.size() is the index the push on the next line will fill; a number already in the
      // map keeps its old index.
      const auto [found, added] = batches.try_emplace(entry.at("batch").get<int>(), requests.size());
      // The query is taken from the batch's first entry and stands for the later ones, which add
      // only their bodies.
      if (added) requests.push_back({true, query_text(entry.at("query")), {}});
      request = &requests[found->second];
    } else {
      request = &requests.emplace_back(InsertRequest{false, query_text(entry.at("query")), {}});
    }
    request->bodies.push_back(entry.at("body").dump());
  }
  return requests;
}

// Counts events, not HTTP requests: one batch of 50 and two lone inserts give 52.
std::size_t insert_count(const std::vector<InsertRequest>& requests) {
  return std::accumulate(requests.begin(), requests.end(), std::size_t{0},
                         [](std::size_t sum, const InsertRequest& request) {
                           return sum + request.bodies.size();
                         });
}

RawWrites time_raw_inserts(const std::string& base_url, const std::string& access_token,
                           const std::string& calendar_id,
                           const std::vector<InsertRequest>& requests, int connections) {
  std::atomic<std::size_t> next{0};
  // One slot per lane, written by that lane alone and read after the join, so it needs no lock.
  // With 0 connections no lane would start and nothing would be sent.
  std::vector<Seconds> cpu(static_cast<std::size_t>(connections), Seconds{0});
  std::mutex failure_mutex;  // guards failure
  std::exception_ptr failure;
  const auto started = Clock::now();
  {
    // The jthreads join when this block ends, so the code below it sees every lane finished.
    std::vector<std::jthread> lanes;
    for (std::size_t lane = 0; lane < cpu.size(); ++lane) {
      lanes.emplace_back([&, lane] {
        // Must run on the lane's own thread, as must the reading at the end, because the clock
        // counts the calling thread only. Taken before the connection is made, so its set-up
        // counts too.
        const Seconds cpu_before = thread_cpu_time();
        try {
          Connection connection(base_url, access_token, calendar_id);
          // next++ claims an index atomically, so no request is sent twice. With 3 requests the
          // lanes draw 0, 1 and 2, and a lane that draws 3 or more stops.
          for (std::size_t index; (index = next++) < requests.size();) {
            connection.send(requests[index]);
          }
        } catch (...) {
          next = requests.size();  // the other lanes stop at their next request
          const std::lock_guard lock(failure_mutex);
          // If several lanes fail, the last one to get here is the one reported.
          failure = std::current_exception();
        }
        cpu[lane] = thread_cpu_time() - cpu_before;
      });
    }
  }
  // Thrown again on the caller's thread, since an exception that left a lane's function would end
  // the program.
  if (failure) std::rethrow_exception(failure);
  return {Clock::now() - started, std::accumulate(cpu.begin(), cpu.end(), Seconds{0})};
}

}  // namespace tavrin::bench
