#pragma once

// The alert server's side of the protocol: devices and pairing codes, collection runs and their
// rounds, reports. Knows nothing of sockets; one mutex guards all of it.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sandbox_server/sandbox_server.hpp"

namespace sandbox_server::detail {

// A reply of the protocol: a status and a JSON body, sent compact.
struct Answer
{
    int status = 200;
    Json body = Json::object();
};

class Alert
{
public:
    // Raises std::invalid_argument for a code that is not eight ASCII digits.
    explicit Alert(const Options& options);

    // The whole handling of one request: method, path, headers, authorisation, body checks, state.
    Answer answer(const std::string& method, const std::string& path, const Headers& headers, const std::string& body);

    // A scripted "done" or "gone" reached /agent/v1/next: the run of the device that the request's
    // token names, if any, ends with that outcome.
    void end_run_by_script(const Headers& headers, const std::string& outcome, const Json& reply);

    std::string code() const;
    std::string refresh_code();
    PairedDevice pair_device(std::string label);
    std::vector<PairedDevice> devices() const;
    std::vector<RunRecord> runs() const;
    std::vector<Json> reports() const;

private:
    struct Run
    {
        RunRecord record;
        int current_round = 0; // the round handed out last
        Json current_reply;    // the reply that handed it out
    };

    Answer _pair(const Json& body, std::vector<std::string>& events);
    Answer _hello(const PairedDevice& device, const Json& body);
    Answer _forget(const PairedDevice& device, const Json& body, std::vector<std::string>& events);
    Answer _next(PairedDevice& device, const Headers& headers, const Json& body, std::vector<std::string>& events);
    Answer _start(PairedDevice& device, const Headers& headers, const Json& body, std::vector<std::string>& events);
    Answer _upload(PairedDevice& device, const Json& body, std::vector<std::string>& events);
    Answer _abort(const PairedDevice& device, const Json& body, std::vector<std::string>& events);
    Answer _report(const Json& body, std::vector<std::string>& events);

    Json _round_reply(Run& run, int round);
    Json _finish(Run& run, PairedDevice& device, std::vector<std::string>& events);
    Run* _find_run(const std::string& run_id, const std::string& device_id);
    Run* _running_run(const std::string& device_id);
    PairedDevice* _device_for(const Headers& headers);
    int _total_rounds() const;
    Json _tasks_of(int round) const;
    PairedDevice _new_device(std::string label);

    Options options_;
    mutable std::mutex mutex_;
    std::string code_;
    int device_counter_ = 0;
    std::map<std::string, PairedDevice> devices_; // by token
    std::vector<Run> runs_;
    std::vector<Json> reports_;
    Json last_run_;
};

// Fresh random values from OpenSSL's generator.
std::string random_token(); // 43 characters of [A-Za-z0-9_-] (32 bytes)
std::string random_digits(std::size_t count);
std::string random_hex(std::size_t bytes);

// "YYYY-MM-DDTHH:MM:SS.mmm+00:00" of now.
std::string utc_stamp();

} // namespace sandbox_server::detail
